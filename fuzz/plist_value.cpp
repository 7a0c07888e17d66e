// A value read from the store: arbitrary bytes decoded as a stored row is decoded. Whatever decodes
// must encode again to bytes that decode to the very same encoding, convert to JSON that reads back
// as the same JSON, and convert to XML.

#include "foundation/NSPropertyListSerialization.h"

#include "PropertyListJSON.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Format = NSPropertyListSerialization::Format;
    std::string error;
    auto value = NSPropertyListSerialization::propertyListWithBinaryData(std::span(data, size), &error);
    if (!value) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    const auto encoded = NSPropertyListSerialization::dataWithPropertyList(*value, Format::Binary);
    auto again = NSPropertyListSerialization::propertyListWithBinaryData(encoded, &error);
    if (!again || NSPropertyListSerialization::dataWithPropertyList(*again, Format::Binary) != encoded)
        std::abort();
    const std::string json = PropertyListJSON::write(*value);
    auto viaJSON = PropertyListJSON::read(json, &error);
    if (!viaJSON || PropertyListJSON::write(*viaJSON) != json)
        std::abort();
    (void)NSPropertyListSerialization::dataWithPropertyList(*value, Format::XML);
    return 0;
}
