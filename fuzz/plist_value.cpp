// A value read from the store: arbitrary bytes decoded as a stored row is decoded. Whatever decodes
// must encode again to bytes that decode to the very same encoding, convert to JSON that reads back
// as the same JSON, and convert to XML. Read in place, element by element, each element of an array
// must be what the whole decode gives, and a refusal must say why. Walked in place, it must write
// the XML and JSON of the whole decode, and be refused where the decode is.

#include "foundation/BinaryPropertyList.h"
#include "foundation/NSPropertyListSerialization.h"

#include "PropertyListJSON.h"
#include "PropertyListJSONWriter.h"

#include "foundation/XMLPropertyListWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

// Bytes handed out only through read(), as the store's blob reads hand them out.
class OutOfMemorySource final : public BinaryPropertyListSource {
public:
    explicit OutOfMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
            std::abort(); // the reader asked for bytes outside the list
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

void checkInPlace(std::span<const std::uint8_t> bytes, const std::optional<NSPropertyList>& whole)
{
    std::string error;
    auto lazy = BinaryPropertyList::readArray(std::make_shared<OutOfMemorySource>(bytes), &error);
    if (whole && whole->isArray() != lazy.has_value())
        std::abort();
    if (!lazy) {
        if (whole && !error.empty())
            std::abort();
        return;
    }
    const std::size_t count = std::min<std::size_t>(lazy->size(), 64);
    for (std::size_t i = 0; i < count; ++i) {
        auto element = lazy->at(i, &error);
        if (!element ? whole || error.empty()
                     : whole && BinaryPropertyList::write(*element) != BinaryPropertyList::write((*whole->arrayValue())[i]))
            std::abort(); // compared by encoding: a NaN equals no value, itself included
    }
}

class Collected final : public ByteOutput {
public:
    Collected() : ByteOutput(509) {}
    std::string text;

private:
    bool drain(std::string_view bytes) override
    {
        text += bytes;
        return true;
    }
};

// A walk checks a shared object's depth at each use, where a decode checks it once: it may refuse
// a list that shares objects deeper than the limit, and that alone.
void checkWalk(std::span<const std::uint8_t> bytes, const std::optional<NSPropertyList>& whole)
{
    Collected xml;
    XMLPropertyListWriter xmlWriter(xml, XMLPropertyListWriter::Unwritable::Refuse);
    std::string error;
    const bool walked = BinaryPropertyList::walk(std::make_shared<OutOfMemorySource>(bytes), xmlWriter, &error);
    if (walked != whole.has_value() && !(whole && error == "property list nested too deeply"))
        std::abort();
    if (!walked) {
        if (error.empty())
            std::abort();
        return;
    }
    xmlWriter.finish();
    xml.flush();
    std::string refusal;
    auto expected = NSPropertyListSerialization::XMLDataWithPropertyList(*whole, &refusal);
    if (xmlWriter.refusal() != refusal || (expected && xml.text != std::string(expected->begin(), expected->end())))
        std::abort();
    Collected json;
    PropertyListJSONWriter jsonWriter(json, true);
    if (!BinaryPropertyList::walk(std::make_shared<OutOfMemorySource>(bytes), jsonWriter, &error))
        std::abort();
    json.flush();
    if (json.text != PropertyListJSON::write(*whole))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Format = NSPropertyListSerialization::Format;
    std::string error;
    auto value = NSPropertyListSerialization::propertyListWithBinaryData(std::span(data, size), &error);
    if (BinaryPropertyList::hasSignature(std::span(data, size))) {
        checkInPlace(std::span(data, size), value);
        checkWalk(std::span(data, size), value);
    }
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
