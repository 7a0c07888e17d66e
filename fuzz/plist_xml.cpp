// An XML property list from a file (vexo-defaults write --plist, import): whatever parses must write
// back out as XML that parses to the same value.

#include "foundation/NSPropertyListSerialization.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Format = NSPropertyListSerialization::Format;
    std::string error;
    auto value = NSPropertyListSerialization::propertyListWithData(std::span(data, size), &error);
    if (!value) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    // Dates lose their fraction in XML, so compare the second writing with the first.
    const auto xml = NSPropertyListSerialization::dataWithPropertyList(*value, Format::XML);
    auto again = NSPropertyListSerialization::propertyListWithData(xml, &error);
    if (!again || NSPropertyListSerialization::dataWithPropertyList(*again, Format::XML) != xml)
        std::abort();
    return 0;
}
