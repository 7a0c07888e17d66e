#include "foundation/BinaryPropertyList.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/XMLPropertyList.h"
#include "foundation/XMLPropertyListWriter.h"

#include "PropertyListSamples.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using PL = NSPropertyList;
using Unwritable = XMLPropertyListWriter::Unwritable;

// Bytes handed out only through reads, as the store's blob reads hand them out; reads past
// `failFrom` fail, as a page gone bad would.
class Scattered final : public BinaryPropertyListSource {
public:
    explicit Scattered(std::vector<std::uint8_t> bytes, std::uint64_t failFrom = UINT64_MAX) : bytes_(std::move(bytes)), failFrom_(failFrom) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        EXPECT_LE(offset + out.size(), bytes_.size());
        bytesRead += out.size();
        if (offset + out.size() > failFrom_)
            return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }
    mutable std::uint64_t bytesRead = 0;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t failFrom_;
};

// A small buffer, so that every piece of the document crosses its edge somewhere; it may fail
// once `limit` bytes have gone out.
class Collected final : public ByteOutput {
public:
    explicit Collected(std::size_t limit = SIZE_MAX) : ByteOutput(97), limit_(limit) {}
    std::string text;

private:
    bool drain(std::string_view bytes) override
    {
        if (text.size() + bytes.size() > limit_)
            return false;
        text += bytes;
        return true;
    }
    std::size_t limit_;
};

struct Walked {
    bool ok;
    std::string error;
    std::string xml;
    std::string refusal;
};

Walked walkToXML(std::shared_ptr<const BinaryPropertyListSource> source, Unwritable unwritable)
{
    Collected out;
    XMLPropertyListWriter writer(out, unwritable);
    Walked walked;
    walked.ok = BinaryPropertyList::walk(std::move(source), writer, &walked.error);
    writer.finish();
    out.flush();
    walked.xml = out.text;
    walked.refusal = writer.refusal();
    return walked;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

PL::Data pattern(std::size_t size)
{
    PL::Data data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = std::uint8_t(i * 31 + size);
    return data;
}

// Walked where it lies, a list writes exactly the document its decoded value writes, from memory
// and from a source read piece by piece alike.
TEST(BinaryPropertyListWalkTest, WritesWhatTheDecodedValueWrites)
{
    std::vector<std::vector<std::uint8_t>> lists = {
        BinaryPropertyList::write(everyPropertyListType()),
        BinaryPropertyList::write(PL::array({PL::string("A\xED\xA0\xBD"), PL::dictionary({{"k\xED\xB0\x80", PL::integer(1)}})})),
        // Keys out of order, one given twice (the last counts), and a dictionary shared three times.
        binaryPlist({{0xA4, 1, 1, 1, 2}, {0xD3, 3, 4, 3, 5, 6, 7}, {0xD0}, {0x51, 'b'}, {0x51, 'a'}, {0x10, 1}, {0x10, 2}, {0x10, 3}}),
        // Strings as another writer puts them: UTF-16, a pair among them.
        binaryPlist({{0xD1, 1, 2}, {0x63, 0x00, 0x41, 0xD8, 0x3C, 0xDF, 0xB5}, {0x62, 0x00, 0x3C, 0x00, 0x26}}),
        BinaryPropertyList::write(PL::string("only a string")),
    };
    PL::Array sizes;
    for (std::size_t size : {0, 1, 2, 3, 50, 51, 52, 102, 103, 70'000, 200'001})
        sizes.push_back(PL::data(pattern(size)));
    lists.push_back(BinaryPropertyList::write(PL::array(sizes)));

    for (std::size_t n = 0; n < lists.size(); ++n) {
        const auto& bytes = lists[n];
        std::string error;
        const auto decoded = BinaryPropertyList::read(bytes, &error);
        ASSERT_TRUE(decoded) << n << ": " << error;
        std::string refusal;
        const auto strict = XMLPropertyList::writeStrictly(*decoded, &refusal);
        const std::string lenient = text(XMLPropertyList::write(*decoded));
        for (const std::shared_ptr<const BinaryPropertyListSource>& source :
             {std::shared_ptr<const BinaryPropertyListSource>(std::make_shared<BinaryPropertyListMemorySource>(bytes)),
              std::shared_ptr<const BinaryPropertyListSource>(std::make_shared<Scattered>(bytes))}) {
            const Walked walkedStrictly = walkToXML(source, Unwritable::Refuse);
            ASSERT_TRUE(walkedStrictly.ok) << n << ": " << walkedStrictly.error;
            EXPECT_EQ(walkedStrictly.refusal, refusal) << n;
            if (strict) {
                EXPECT_EQ(walkedStrictly.xml, text(*strict)) << n;
            }
            EXPECT_EQ(walkToXML(source, Unwritable::Approximate).xml, lenient) << n;
        }
    }
}

// What a decode refuses, a walk refuses for the same reason: the guards hold as the list is
// walked, before any of a damaged collection's values goes out.
TEST(BinaryPropertyListWalkTest, RefusesWhatADecodeRefuses)
{
    std::vector<std::vector<std::uint8_t>> lists = {
        binaryPlist({{0xA1, 0}}),
        binaryPlist({{0xA2, 1, 2}, {0xA1, 1}, {0x09}}),
        binaryPlist({{0xA1, 7}}),
        binaryPlist({{0x48, 1, 2}}),
        binaryPlist({{0xD1, 1, 1}, {0x10, 1}}),
        binaryPlist({{0xD1, 0, 1}, {0x10, 1}}),
        binaryPlist({{0x52, 'a', 0xE9}}),
        binaryPlist({{0xA1, 1}, {0x00}}),
        binaryPlist({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
        {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1},
        {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'},
        {},
    };
    // Forty arrays, each holding the next one twice: forty objects standing for 2^40 values.
    std::vector<std::vector<std::uint8_t>> bomb;
    for (std::uint8_t i = 0; i < 40; ++i)
        bomb.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    bomb.push_back({0x10, 6});
    lists.push_back(binaryPlist(bomb));
    for (const auto& bytes : lists) {
        std::string expected;
        ASSERT_FALSE(BinaryPropertyList::read(bytes, &expected));
        const Walked walked = walkToXML(std::make_shared<Scattered>(bytes), Unwritable::Refuse);
        EXPECT_FALSE(walked.ok);
        EXPECT_EQ(walked.error, expected);
    }
}

// A source that cannot be read part way stops the walk with the reason, and an output that fails
// stops it too (without a reason: the output has its own), long before the list's end.
TEST(BinaryPropertyListWalkTest, StopsWhereItsSourceOrItsOutputFails)
{
    PL::Array artworks;
    for (int i = 0; i < 40; ++i)
        artworks.push_back(PL::dictionary({{"art", PL::data(pattern(20'000 + std::size_t(i)))}, {"title", PL::string("song")}}));
    const auto bytes = BinaryPropertyList::write(PL::array(artworks));

    Walked walked = walkToXML(std::make_shared<Scattered>(bytes, bytes.size() / 2), Unwritable::Refuse);
    EXPECT_FALSE(walked.ok);
    EXPECT_EQ(walked.error, "binary property list cannot be read");
    EXPECT_LT(walked.xml.size(), bytes.size()) << "written up to the damage, not beyond";

    auto source = std::make_shared<Scattered>(bytes);
    Collected out(50'000);
    XMLPropertyListWriter writer(out, Unwritable::Refuse);
    std::string error = "stale";
    EXPECT_FALSE(BinaryPropertyList::walk(source, writer, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(out.failed());
    EXPECT_LT(source->bytesRead, bytes.size() / 4);
}

} // namespace
