/*
 * Checks that property lists survive the binary and XML formats, and that damaged or
 * hostile-looking input is refused with an exact reason. Values are built with PL, encoded and
 * read back, or else hand-made object tables go through binaryPlist and hand-written text through
 * fromXML. Whole reads return a complete value or nothing; reads in place go through readArray,
 * which yields a LazyPropertyListArray that fetches one element at a time from a byte source. The
 * sources defined in these tests count or bound the reads, so what is cached and what is shared
 * can be seen from outside. Error strings are compared literally and belong to the contract.
 */
#include "foundation/BinaryPropertyList.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"

#include "PropertyListSamples.h"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Format = NSPropertyListSerialization::Format;
using PL = NSPropertyList;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Counts from 1970, whereas dateWithTimeIntervalSinceReferenceDate, used further down, counts from
// 2001; the two differ by 978,307,200 seconds.
NSDate at(double t) { return NSDate::dateWithTimeIntervalSince1970(t); }

TEST(NSPropertyListSerializationTest, EveryTypeSurvivesBinaryAndXML)
{
    const PL value = everyPropertyListType();
    for (Format format : {Format::Binary, Format::XML}) {
        std::string error;
        auto back = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, format), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, value) << (format == Format::Binary ? "binary" : "XML");
    }
}

TEST(NSPropertyListSerializationTest, ScalarsAtTheTopLevelRoundTrip)
{
    // Scalars stand without a container around them. Integer 6 and real 6.0 appear both alone and
    // side by side, because a format that lost the distinction would still give back the right
    // number.
    for (const PL& value : {PL::integer(6), PL::real(6.0), PL::string("six"), PL::boolean(true), PL::data({0, 1, 255}),
                            PL::date(at(1'700'000'000)), PL::array({PL::integer(6), PL::real(6.0)}),
                            PL::real(std::numeric_limits<double>::infinity()), PL::real(-std::numeric_limits<double>::infinity())}) {
        for (Format format : {Format::Binary, Format::XML}) {
            auto back = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, format));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, value);
            // Compared beside the value, so that a loose equality between kinds could not hide a
            // change of type.
            EXPECT_EQ(back->type(), value.type());
        }
    }
}

// One integer type covers both the signed and the unsigned range. The two constructors meet where
// the ranges overlap, so 5 is equal either way, while values with the same 64 bits but different
// signs, such as 2^64-1 and -1, must differ.
TEST(NSPropertyListSerializationTest, IntegersHoldTheRangeFromMinus2To63To2To64Minus1)
{
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const PL twoTo63 = PL::unsignedInteger(std::uint64_t(1) << 63);
    EXPECT_EQ(PL::unsignedInteger(5), PL::integer(5));
    EXPECT_NE(twoTo63, PL::integer(std::numeric_limits<std::int64_t>::min())); // the same 64 bits
    EXPECT_NE(PL::unsignedInteger(top), PL::integer(-1));
    // The literal cannot be held exactly by a double and rounds to 2^64; an integer and a real are
    // unequal in any case.
    EXPECT_NE(PL::unsignedInteger(top), PL::real(18446744073709551615.0));
    // The signed getter is empty from 2^63 up, one past the largest int64, and the unsigned getter
    // is empty for negatives. Callers have to test the result before using it.
    EXPECT_FALSE(twoTo63.integerValue());
    EXPECT_EQ(twoTo63.unsignedIntegerValue(), std::uint64_t(1) << 63);
    EXPECT_FALSE(PL::integer(-1).unsignedIntegerValue());
    EXPECT_EQ(PL::integer(7).unsignedIntegerValue(), 7u);

    const PL value = PL::array({PL::unsignedInteger(top), twoTo63, PL::integer(-1), PL::integer(std::numeric_limits<std::int64_t>::min())});
    const auto xml = NSPropertyListSerialization::dataWithPropertyList(value, Format::XML);
    EXPECT_NE(std::string(xml.begin(), xml.end()).find("<integer>18446744073709551615</integer>"), std::string::npos);
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(xml), value);
    // XML text may have spaces around the number and a leading plus. integerWithString, tested
    // below, takes the plus but refuses " 1", so trimming has to happen before it is called.
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(bytes("<integer> +18446744073709551615 </integer>")), PL::unsignedInteger(top));
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(bytes("<integer>-0</integer>")), PL::integer(0));

    // The first and third texts are the two ends of the range. The refused list starts with the
    // numbers one step beyond each end, which would wrap if overflow went unnoticed.
    for (const char* text : {"18446744073709551615", "+18446744073709551615", "-9223372036854775808", "0"})
        EXPECT_TRUE(NSPropertyListSerialization::integerWithString(text)) << text;
    for (const char* text : {"18446744073709551616", "-9223372036854775809", "", "-", "+", "1.0", "1e3", " 1", "0x1", "--1"})
        EXPECT_FALSE(NSPropertyListSerialization::integerWithString(text)) << text;
}

// Dates are the stored double of seconds since 2001: through 1970, 0.1 would come back as
// 0.10000002384185791.
TEST(NSPropertyListSerializationTest, DatesKeepTheStoredDoubleBitForBit)
{
    // A NaN with extra bits set, so that replacing it with a standard NaN would be noticed.
    const double nan = std::bit_cast<double>(std::uint64_t(0x7FF8'0000'0000'1234));
    const double inf = std::numeric_limits<double>::infinity();
    // Compares bit patterns because ordinary comparison fails here in both directions: a NaN is
    // unequal to itself, and -0.0 equals 0.0.
    auto bits = [](const PL& date) { return std::bit_cast<std::uint64_t>(*date.dateTimeIntervalSinceReferenceDate()); };
    // Covers a fraction without an exact binary form, both zeros' sign problem, the neighbour just
    // below a whole second, the smallest subnormal, and magnitudes no calendar can express.
    for (double seconds : {0.1, -0.0, 819'279'000.123456, std::nextafter(819'279'000.0, 0.0), 5e-324, 1e300, -1e300, inf, -inf, nan}) {
        const PL date = PL::dateWithTimeIntervalSinceReferenceDate(seconds);
        const auto binary = NSPropertyListSerialization::dataWithPropertyList(date, Format::Binary);
        auto back = NSPropertyListSerialization::propertyListWithData(binary);
        ASSERT_TRUE(back && back->isDate()) << seconds;
        EXPECT_EQ(bits(*back), std::bit_cast<std::uint64_t>(seconds)) << seconds;
        // Encoding what was read must give the same bytes, so repeated load and save cannot drift.
        EXPECT_EQ(NSPropertyListSerialization::dataWithPropertyList(*back, Format::Binary), binary) << seconds;
    }
    EXPECT_EQ(PL::dateWithTimeIntervalSinceReferenceDate(0.1).dateValue()->timeIntervalSince1970(), 978'307'200.1);
    // 0.5 is exact in binary even on top of 978,307,200, so this conversion loses nothing and the
    // two dates can be compared for equality.
    EXPECT_EQ(PL::date(NSDate::dateWithTimeIntervalSince1970(978'307'200.5)), PL::dateWithTimeIntervalSinceReferenceDate(0.5));
    EXPECT_NE(PL::dateWithTimeIntervalSinceReferenceDate(0), PL::real(0));
}

TEST(NSPropertyListSerializationTest, XMLDatesKeepWholeSecondsAndRefuseWhatISOTextCannotHold)
{
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{819'279'000.999, "2026-12-18T09:30:00Z"}, {-0.5, "2000-12-31T23:59:59Z"}, {-0.0, "2001-01-01T00:00:00Z"}};
    for (const auto& c : cases) {
        const auto xml = NSPropertyListSerialization::XMLDataWithPropertyList(PL::dateWithTimeIntervalSinceReferenceDate(c.seconds));
        ASSERT_TRUE(xml) << c.seconds;
        EXPECT_NE(std::string(xml->begin(), xml->end()).find(std::string("<date>") + c.text + "</date>"), std::string::npos) << c.seconds;
        EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(*xml), PL::dateWithTimeIntervalSinceReferenceDate(std::floor(c.seconds)));
    }
    std::string error;
    // The empty dictionary in front puts the bad date at index 1, so the path in the message has
    // to combine keys and array positions: "UpNextList[1].added".
    const PL list = PL::dictionary({{"UpNextList", PL::array({PL::dictionary({}), PL::dictionary({{"added", PL::dateWithTimeIntervalSinceReferenceDate(1e300)}})})}});
    EXPECT_FALSE(NSPropertyListSerialization::XMLDataWithPropertyList(list, &error));
    EXPECT_EQ(error, "\"UpNextList[1].added\" is a date that XML cannot hold (1e+300 s from 2001)");
    // A bad value at the very top has no path, and the message says "the value" in its place.
    EXPECT_FALSE(NSPropertyListSerialization::XMLDataWithPropertyList(PL::dateWithTimeIntervalSinceReferenceDate(std::nan("")), &error));
    EXPECT_EQ(error, "the value is a date that XML cannot hold (nan s from 2001)");
}

TEST(NSPropertyListSerializationTest, BadBytesAreRefusedWithAReason)
{
    const auto good = NSPropertyListSerialization::dataWithPropertyList(everyPropertyListType(), Format::Binary);
    // Cutting the file in half removes the trailer at its end, without which a binary list has no
    // way to find its objects.
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        bytes("hello"),
        bytes("bplist00"),
        truncated,
        bytes("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
        bytes("<plist><integer>12</string></plist>"),
    };
    // Runs through empty input, text in neither format, a binary header with nothing after it,
    // half a file, XML that stops early and XML with a mismatched end tag. A fresh error string
    // per case proves that each one gets a reason of its own.
    for (const auto& input : cases) {
        std::string error;
        EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(input, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(NSPropertyListSerializationTest, DeepNestingIsRefusedNotRecursedInto)
{
    std::string error;
    // 2000 levels exceed the limit modestly; 300,000 would be likely to exhaust the stack if the
    // parser recursed before checking the depth.
    for (int levels : {2000, 300'000}) {
        std::string xml = "<plist>";
        for (int i = 0; i < levels; ++i)
            xml += "<array>";
        for (int i = 0; i < levels; ++i)
            xml += "</array>";
        xml += "</plist>";
        EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(bytes(xml), &error));
        EXPECT_EQ(error, "property list nested too deeply");
    }
    // Empty elements and the declaration do not count as nesting.
    std::string flat = "<?xml version=\"1.0\"?><!DOCTYPE plist><plist><array>";
    // Adds 4000 elements at a single depth. A counter that went up on an empty element and never
    // came down would refuse this list.
    for (int i = 0; i < 2000; ++i)
        flat += "<true/><dict/>";
    flat += "</array></plist>";
    auto value = NSPropertyListSerialization::propertyListWithData(bytes(flat), &error);
    ASSERT_TRUE(value) << error;
    EXPECT_EQ(value->arrayValue()->size(), 4000u);
}

} // namespace

namespace {

// Encodings that a reader has to accept even where BinaryPropertyList::write picks another, for
// example a small number stored in sixteen bytes.
TEST(BinaryPropertyListTest, ReadsWhatOtherWritersUse)
{
    // `objects` is the object table in order, with entry 0 at the top, and containers refer to
    // others by their position in it. In the shared key case, object 0 lists object 1 twice, and
    // object 1 takes its key from object 2 and its value from object 3. Integers change meaning
    // with width: four bytes of 0xFF read as 4294967295, while sixteen of them read as -1.
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> objects;
        PL expected;
    } cases[] = {
        {"single-precision real", {{0x22, 0x40, 0xC0, 0x00, 0x00}}, PL::real(6.0)},
        {"128-bit integer that fits", {{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42}}, PL::integer(42)},
        {"128-bit minus one", {{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, PL::integer(-1)},
        {"128-bit 2^64-1", {{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         PL::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
        {"128-bit -2^63", {{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
         PL::integer(std::numeric_limits<std::int64_t>::min())},
        {"eight bytes are signed", {{0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}}, PL::integer(std::numeric_limits<std::int64_t>::min())},
        {"four-byte integer is unsigned", {{0x12, 0xFF, 0xFF, 0xFF, 0xFF}}, PL::integer(4294967295)},
        {"UTF-16 with a surrogate pair", {{0x63, 0x00, 0x41, 0xD8, 0x3C, 0xDF, 0xB5}}, PL::string("A\U0001F3B5")},
        {"long length after the marker", {{0x4F, 0x10, 0x02, 0xAB, 0xCD}}, PL::data({0xAB, 0xCD})},
        {"a key shared by two dictionaries",
         {{0xA2, 1, 1}, {0xD1, 2, 3}, {0x51, 'k'}, {0x09}},
         PL::array({PL::dictionary({{"k", PL::boolean(true)}}), PL::dictionary({{"k", PL::boolean(true)}})})},
        {"2200-01-01, beyond 32-bit seconds", {{0x33, 0x41, 0xF7, 0x64, 0xE5, 0x08, 0x00, 0x00, 0x00}}, PL::date(at(7'258'118'400.0))},
    };
    for (const auto& c : cases) {
        std::string error;
        auto value = NSPropertyListSerialization::propertyListWithData(binaryPlist(c.objects), &error);
        ASSERT_TRUE(value) << c.name << ": " << error;
        EXPECT_EQ(*value, c.expected) << c.name;
    }
}

// Expects the exact reason per kind of damage, which also pins the order of the checks: input that
// is wrong in two ways must keep reporting the same one.
TEST(BinaryPropertyListTest, RefusesDamageWithAReason)
{
    // Several entries carry lengths close to the top of 64 bits, such as 2^63-1 for a collection.
    // Adding or multiplying such a length before comparing it with the file's size could wrap
    // around, so the bounds check must avoid that. In the first entry, object 0 is an array whose
    // one element is object 0.
    struct Case {
        std::vector<std::vector<std::uint8_t>> objects;
        const char* reason;
    } cases[] = {
        {{{0xA1, 0}}, "binary property list refers to itself"},
        {{{0xA1, 7}}, "binary property list refers to a missing object"},
        {{{0x48, 1, 2}}, "binary property list has data outside its bounds"},
        {{{0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "binary property list has a string outside its bounds"},
        {{{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "binary property list has a collection outside its bounds"},
        {{{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}, "binary property list has an integer beyond 64 bits"},
        {{{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "binary property list has an integer beyond 64 bits"},
        {{{0x15, 0, 0}}, "binary property list has an integer of unknown size"},
        {{{0xD1, 1, 1}, {0x10, 1}}, "binary property list has a dictionary key that is not a string"},
        {{{0x00}}, "property list holds a null, which is not a property-list value"},
        {{{0x80, 1}}, "property list holds a keyed-archive reference, which is not a property-list value"},
        {{{0xC0}}, "binary property list holds a set, which is not a property-list value"},
        {{{0x21, 0, 0}}, "binary property list has a real of unknown size"},
        {{{0x34, 0, 0, 0, 0, 0, 0, 0, 0}}, "binary property list has a damaged date"},
        {{{0x33, 0, 0}}, "binary property list has a damaged date"},
        {{{0x52, 'a', 0xE9}}, "binary property list has an ASCII string with other bytes in it"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(binaryPlist(c.objects), &error)) << c.reason;
        EXPECT_EQ(error, c.reason);
    }
    // A trailer that points outside the file.
    auto damaged = binaryPlist({{0x09}});
    // The last byte is the low end of the big-endian position of the offset table. The table here
    // starts at 9, and 0xF0 moves it to 240, far past the end of a file with one object.
    damaged[damaged.size() - 1] = 0xF0;
    std::string error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(damaged, &error));
    EXPECT_EQ(error, "binary property list has a damaged trailer");
}

TEST(BinaryPropertyListTest, SharedObjectsAreReadOnceAndMayNotMultiplyWithoutBound)
{
    // A dictionary shared by a list, as careful writers emit it: read once, compared in full.
    std::vector<std::vector<std::uint8_t>> objects = {{0xA3, 1, 1, 1}, {0xD1, 2, 3}, {0x51, 'k'}, {0x10, 6}};
    // Sharing exists in the file alone: the value read must equal a list with three separate
    // copies.
    const PL entry = PL::dictionary({{"k", PL::integer(6)}});
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(binaryPlist(objects)), PL::array({entry, entry, entry}));

    // Forty arrays, each holding the next one twice: forty objects standing for 2^40 values.
    objects.clear();
    // Object i refers twice to object i + 1, so the count of values doubles at each level while
    // the file grows by one small object. The bound must therefore count uses, since neither the
    // file's size nor its depth of 40 looks unusual.
    for (std::uint8_t i = 0; i < 40; ++i)
        objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    objects.push_back({0x10, 6});
    std::string error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(binaryPlist(objects), &error));
    EXPECT_EQ(error, "binary property list repeats shared objects beyond any real list's size");

    // Deep but plain nesting is fine up to the limit.
    objects.clear();
    // Each array holds the next one once, so there is no doubling and depth alone is tested. With
    // 250 levels the references still fit in one byte.
    for (std::uint8_t i = 0; i < 250; ++i)
        objects.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
    objects.push_back({0x09});
    EXPECT_TRUE(NSPropertyListSerialization::propertyListWithData(binaryPlist(objects), &error)) << error;
}

// Opens hand-made bytes as a lazy array. The source's shared pointer is not kept here, so the
// returned array has to keep the bytes alive by itself. The result is empty when the bytes are
// damaged or the top value is not an array.
std::optional<LazyPropertyListArray> inPlace(std::vector<std::uint8_t> bytes, std::string* error = nullptr)
{
    return BinaryPropertyList::readArray(std::make_shared<BinaryPropertyListMemorySource>(std::move(bytes)), error);
}

// A shared object stands at every place it is used: used once near the top and again beyond the
// depth limit, it is refused there, in a whole read and in place alike.
TEST(BinaryPropertyListTest, ASharedObjectIsAsDeepAsItsDeepestUse)
{
    // Wraps the string in kMaximumDepth arrays, then puts that beside the bare string in one more
    // array. The same string thus stands once just below the top and once past the limit.
    PL nested = PL::string("shared");
    for (int i = 0; i < NSPropertyListSerialization::kMaximumDepth; ++i)
        nested = PL::array({nested});
    const auto deep = BinaryPropertyList::write(PL::array({PL::string("shared"), nested}));
    std::string error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(deep, &error));
    EXPECT_EQ(error, "property list nested too deeply");
    // Opening in place succeeds, since the elements are not looked at until asked for. The nesting
    // error appears when the deep element is fetched.
    auto lazy = inPlace(deep, &error);
    ASSERT_TRUE(lazy) << error;
    // Reads the shallow use first, so the shared string may already be cached when the deep
    // element is read. A cached object must still be measured at its new depth.
    EXPECT_EQ(lazy->at(0), PL::string("shared"));
    EXPECT_FALSE(lazy->at(1, &error));
    EXPECT_EQ(error, "property list nested too deeply");
}

TEST(BinaryPropertyListTest, AnArrayReadInPlaceGivesEachElementAsAWholeReadWould)
{
    // The string's last three bytes encode the lone surrogate U+D83D, which strict UTF-8 does not
    // allow. It is included to show that in-place reads keep it too.
    const PL list = PL::array({everyPropertyListType(), PL::string("A\xED\xA0\xBD"), PL::array({}), everyPropertyListType()});
    // Bytes handed out only through reads, as the store's blob reads hand them out.
    class Scattered final : public BinaryPropertyListSource {
    public:
        explicit Scattered(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
        std::uint64_t size() const override { return bytes_.size(); }
        bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
        {
            // Catches a reader that asks for bytes past the end, which copy_n would otherwise
            // fetch from outside the vector.
            EXPECT_LE(offset + out.size(), bytes_.size());
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
            return true;
        }

    private:
        std::vector<std::uint8_t> bytes_;
    };
    const auto bytes = BinaryPropertyList::write(list);
    const std::shared_ptr<const BinaryPropertyListSource> sources[] = {std::make_shared<BinaryPropertyListMemorySource>(bytes),
                                                                       std::make_shared<Scattered>(bytes)};
    std::string error;
    for (const auto& source : sources) {
        auto lazy = BinaryPropertyList::readArray(source, &error);
        ASSERT_TRUE(lazy) << error;
        ASSERT_EQ(lazy->size(), list.arrayValue()->size());
        // Goes out of order and asks for the last element twice, so results may depend neither on
        // reading from the front nor on an element being fetched a single time.
        for (std::size_t i : {3, 0, 1, 2, 3})
            EXPECT_EQ(lazy->at(i, &error), (*list.arrayValue())[i]) << "element " << i << ", bit for bit: " << error;
        // Index 4 is the first one past an array of four. It gives an empty result and a reason,
        // not undefined behaviour as with operator[] on a vector.
        EXPECT_FALSE(lazy->at(4, &error));
        EXPECT_EQ(error, "no element 4 in an array of 4");
    }

    // Sound data whose top value is not an array is not damage: the result is empty and the error
    // is cleared. A caller can so tell "read it whole instead" from "it is broken" by the empty
    // text, and the stale word proves the clearing.
    error = "stale";
    EXPECT_FALSE(inPlace(BinaryPropertyList::write(PL::dictionary({})), &error)) << "no array at the top";
    EXPECT_EQ(error, "");
    auto damaged = binaryPlist({{0xA1, 1}, {0x09}});
    damaged[damaged.size() - 1] = 0xF0;
    EXPECT_FALSE(inPlace(damaged, &error));
    EXPECT_EQ(error, "binary property list has a damaged trailer");
    EXPECT_FALSE(inPlace(binaryPlist({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), &error));
    EXPECT_EQ(error, "binary property list has a collection outside its bounds");
}

// An element's large data is not kept once the element is handed out: the caller holds what it
// uses, and a second read reads it again. Within one element a shared value is still read once;
// small elements stay kept.
TEST(BinaryPropertyListTest, AnElementReadInPlaceKeepsNoLargeDataOnceHandedOut)
{
    class Counting final : public BinaryPropertyListSource {
    public:
        explicit Counting(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
        std::uint64_t size() const override { return bytes_.size(); }
        bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
        {
            // Counts the bytes handed out, so the tests can tell a cached element from one read
            // again. The counter is mutable because read is const.
            delivered += out.size();
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
            return true;
        }
        mutable std::uint64_t delivered = 0;

    private:
        std::vector<std::uint8_t> bytes_;
    };
    // The first element holds one artwork object twice; the second is small.
    std::vector<std::uint8_t> artworkObject = {0x4F, 0x11, 0x4E, 0x20}; // 20,000 bytes
    // The marker bytes above announce 0x4E20, or 20,000, bytes, so the filler must have exactly
    // that length.
    artworkObject.resize(artworkObject.size() + 20000, 7);
    // Object 0 is the list of objects 1 and 5. Object 1 maps "front" and "back" (2 and 3) both to
    // object 6, the artwork; object 5 maps "back" to the short string in object 4. The key "back"
    // is therefore shared between the two elements, and the artwork is shared within one.
    auto source = std::make_shared<Counting>(binaryPlist({{0xA2, 1, 5},
                                                          {0xD2, 2, 3, 6, 6},
                                                          {0x55, 'f', 'r', 'o', 'n', 't'},
                                                          {0x54, 'b', 'a', 'c', 'k'},
                                                          {0x51, 'b'},
                                                          {0xD1, 3, 4},
                                                          artworkObject}));
    const PL artwork = PL::data(PL::Data(20000, 7));
    const PL expected[] = {PL::dictionary({{"front", artwork}, {"back", artwork}}), PL::dictionary({{"back", PL::string("b")}})};
    std::string error;
    auto lazy = BinaryPropertyList::readArray(source, &error);
    ASSERT_TRUE(lazy) << error;
    // Returns how many bytes the source delivered for one fetch, taking the difference since the
    // counter keeps running across calls.
    const auto bytesRead = [&](std::size_t i) {
        const std::uint64_t before = source->delivered;
        EXPECT_EQ(lazy->at(i, &error), expected[i]) << "element " << i << ": " << error;
        return source->delivered - before;
    };
    // In both rounds the cost must lie from 20,000 up to but not including 40,000. Less would mean
    // that the artwork was kept from before, and double would mean that it was read once for each
    // key.
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t read = bytesRead(0);
        EXPECT_GE(read, 20000u) << "round " << round << ": read again, not kept";
        EXPECT_LT(read, 40000u) << "round " << round << ": what the element holds twice is read once";
    }
    // This first fetch may read from the source and fill the cache, so its cost is ignored; the
    // next one must cost nothing.
    bytesRead(1);
    EXPECT_EQ(bytesRead(1), 0u) << "a small element is kept";
}

// A list read whole from bytes in memory hands out its data as views of those bytes, each keeping
// them alive; bytes only lent for the call are copied.
TEST(BinaryPropertyListTest, DataReadWholeFromBytesInMemorySharesThemAndKeepsThemAlive)
{
    const PL artwork = PL::data(PL::Data(5000, 7));
    // Data stands directly in the array, inside a dictionary, and with no bytes at all, so sharing
    // has to work at any level and for an empty range.
    const PL list = PL::array({PL::data({1, 2, 3}), PL::dictionary({{"art", artwork}}), PL::data({})});
    const auto encoded = BinaryPropertyList::write(list);
    auto source = std::make_shared<BinaryPropertyListMemorySource>(encoded);
    // True when the value's bytes lie wholly inside the given buffer, that is, when it is a view
    // and not a copy.
    const auto within = [&](const PL& value, std::span<const std::uint8_t> bytes) {
        const auto* data = value.dataValue();
        return data->data() >= bytes.data() && data->data() + data->size() <= bytes.data() + bytes.size();
    };
    std::string error;
    // The shared pointer lets the values hold on to the source. The overload further down takes a
    // span, which owns nothing, and so must copy.
    auto whole = BinaryPropertyList::read(std::shared_ptr<const BinaryPropertyListSource>(source), &error);
    ASSERT_TRUE(whole) << error;
    EXPECT_EQ(*whole, list);
    const PL art = *(*whole->arrayValue())[1].objectForKey("art");
    EXPECT_TRUE(within(art, source->contiguous()));
    // Drops the test's own source and the list, leaving `art` as the remaining holder. The
    // comparison after it reads the artwork through that value alone.
    source.reset();
    whole.reset();
    EXPECT_EQ(art, artwork);

    auto borrowed = BinaryPropertyList::read(std::span(encoded), &error);
    ASSERT_TRUE(borrowed) << error;
    // Were this a view, it would dangle as soon as the caller's buffer went away.
    EXPECT_FALSE(within(*(*borrowed->arrayValue())[1].objectForKey("art"), encoded));
}

// Damage is confined to the element that contains it: opening succeeds, the count is right, and
// each bad element reports its own reason when fetched.
TEST(BinaryPropertyListTest, AnElementDamagedInPlaceIsAbsentAndTheOthersStayReadable)
{
    // Object 0 is the list, and its element i is object i + 1. Element 1 leads back to object 0,
    // so a cycle through the list itself has to be noticed although the element is read on its
    // own.
    std::vector<std::vector<std::uint8_t>> objects = {
        {0xA6, 1, 2, 3, 4, 5, 6},
        {0x09},
        {0xA1, 0},    // holds the list itself
        {0xA1, 3},    // holds itself
        {0x4F, 0x11, 0xFF, 0xFF}, // data longer than the list
        {0xA1, 99},   // a missing object
        {0xA2, 7, 7}, // forty arrays, each holding the next twice: 2^40 values
    };
    // Fills objects 7 to 46 with arrays that hold the next object twice; object 47 is the integer
    // that ends the chain. Element 5 starts it through object 6.
    for (std::uint8_t i = 7; i < 47; ++i)
        objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    objects.push_back({0x10, 6});
    auto lazy = inPlace(binaryPlist(objects));
    ASSERT_TRUE(lazy);
    ASSERT_EQ(lazy->size(), 6u);
    // A null reason marks the one element that must read correctly.
    const char* reasons[] = {nullptr,
                             "binary property list refers to itself",
                             "binary property list refers to itself",
                             "binary property list has data outside its bounds",
                             "binary property list refers to a missing object",
                             "binary property list repeats shared objects beyond any real list's size"};
    // The second round repeats each fetch, because a failed read must not leave anything behind
    // that would change the answer or the reason next time.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 6; ++i) {
            std::string error;
            auto element = lazy->at(i, &error);
            if (!reasons[i]) {
                EXPECT_EQ(element, PL::boolean(true)) << "round " << round;
                continue;
            }
            EXPECT_FALSE(element) << i;
            EXPECT_EQ(error, reasons[i]) << "element " << i << ", round " << round;
        }
    }
}

// UTF-16 from the phone may hold surrogates that pair with nothing. They come back unit for unit;
// only a drawn title shows them as U+FFFD.
TEST(BinaryPropertyListTest, UnpairedSurrogatesComeBackUnitForUnit)
{
    // The first literal is split in two because the A would otherwise be taken as another hex
    // digit of the escape. The values are a high unit before a letter, a lone low unit, a pair in
    // the wrong order, a high unit at the end, and one proper pair.
    const std::vector<std::u16string> values = {u"\xD83D" u"A", u"\xDE00", u"\xDC00\xD800", u"A\xD83D", u"\xD83D\xDE00"};
    const std::u16string key = u"k\xD800";
    // Builds a UTF-16 string object with its length in the low four bits of the marker and each
    // unit high byte first. That holds up to 14 units, since 15 announces a separate length; the
    // strings here have one or two.
    auto utf16Object = [](const std::u16string& units) {
        std::vector<std::uint8_t> object = {static_cast<std::uint8_t>(0x60 | units.size())};
        for (char16_t u : units) {
            object.push_back(static_cast<std::uint8_t>(u >> 8));
            object.push_back(static_cast<std::uint8_t>(u));
        }
        return object;
    };
    // Object 0 is a dictionary with object 1 as key and object 2 as value. Object 2 lists objects
    // 3 to 7, which the loop below appends in the order of `values`, so that order must not
    // change.
    std::vector<std::vector<std::uint8_t>> objects = {{0xD1, 1, 2}, utf16Object(key), {0xA5, 3, 4, 5, 6, 7}};
    for (const auto& units : values)
        objects.push_back(utf16Object(units));
    std::string error;
    auto value = NSPropertyListSerialization::propertyListWithData(binaryPlist(objects), &error);
    ASSERT_TRUE(value) << error;
    ASSERT_EQ(value->dictionaryValue()->size(), 1u);
    // Both names refer into `value`, which must stay alive and unchanged for the rest of the test.
    const auto& [readKey, list] = *value->dictionaryValue()->begin();
    // Going through NSString::fromUTF8 turns the stored text back into units, where a lone
    // surrogate survives as itself.
    EXPECT_EQ(NSString::fromUTF8(readKey), key);
    ASSERT_TRUE(list.arrayValue());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(NSString::fromUTF8(*(*list.arrayValue())[i].stringValue()), values[i]) << i;
    EXPECT_EQ(*(*list.arrayValue())[4].stringValue(), "\U0001F600"); // a real pair is plain UTF-8

    // Written again, the very units go out.
    const auto again = NSPropertyListSerialization::dataWithPropertyList(*value, Format::Binary);
    // Looks for the encoded object in the raw output, since reading it back with the same code
    // could not show a mistake made alike in both directions.
    for (const auto& units : values) {
        const auto object = utf16Object(units);
        EXPECT_NE(std::search(again.begin(), again.end(), object.begin(), object.end()), again.end());
    }
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(again), value);

    // XML has no form for them at all: refused, naming where, or written as U+FFFD when asked to.
    EXPECT_FALSE(NSPropertyListSerialization::XMLDataWithPropertyList(PL::dictionary({{"list", list}}), &error));
    EXPECT_EQ(error, "\"list[0]\" holds an unpaired UTF-16 surrogate (U+D83D), which XML cannot hold");
    // Here the key itself holds the lone unit, so it cannot be quoted in a path, and the message
    // speaks of "a key in the value". Above, the list was put under a plain key so that the path
    // could be tested.
    EXPECT_FALSE(NSPropertyListSerialization::XMLDataWithPropertyList(*value, &error));
    EXPECT_EQ(error, "a key in the value holds an unpaired UTF-16 surrogate (U+D800), which XML cannot hold");
    // dataWithPropertyList replaces where XMLDataWithPropertyList refuses. The value is a low unit
    // followed by a high one; they form no pair, so each becomes a U+FFFD of its own.
    const auto lenient = NSPropertyListSerialization::dataWithPropertyList((*list.arrayValue())[2], Format::XML);
    EXPECT_NE(std::string(lenient.begin(), lenient.end()).find("<string>\uFFFD\uFFFD</string>"), std::string::npos);
    // toUTF8 is the step that replaces lone units; the string read from the list still had them.
    EXPECT_EQ(NSString::toUTF8(NSString::fromUTF8(*(*list.arrayValue())[0].stringValue())), "\uFFFDA");
}

// The smallest form that reads back as the value: negatives in eight bytes, and from 2^63 up in
// sixteen with a zero high half, which eight would read back as negative.
TEST(BinaryPropertyListTest, IntegersTakeTheFormsOtherReadersExpect)
{
    // Pairs sit on both sides of each change of width: 255 fits one byte and 256 needs two,
    // 4294967295 fits four and 4294967296 needs eight. The narrow forms are read as unsigned, so
    // -1 cannot be written as a single 0xFF, which would come back as 255.
    struct Case {
        PL value;
        std::vector<std::uint8_t> object;
    } cases[] = {
        {PL::integer(0), {0x10, 0}},
        {PL::integer(255), {0x10, 0xFF}},
        {PL::integer(256), {0x11, 1, 0}},
        {PL::integer(4294967295), {0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
        {PL::integer(4294967296), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        {PL::integer(-1), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {PL::integer(std::numeric_limits<std::int64_t>::min()), {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {PL::integer(std::numeric_limits<std::int64_t>::max()), {0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {PL::unsignedInteger(std::uint64_t(1) << 63), {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {PL::unsignedInteger(std::numeric_limits<std::uint64_t>::max()),
         {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        const auto encoded = NSPropertyListSerialization::dataWithPropertyList(c.value, Format::Binary);
        // The header takes eight bytes and the only object follows directly, so the comparison
        // starts at offset 8 and ignores the offset table and trailer.
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + 8, encoded.begin() + 8 + static_cast<std::ptrdiff_t>(c.object.size())), c.object);
        EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(encoded), c.value);
    }
}

} // namespace

#include <plist/plist.h>

namespace {

// Takes a view, so the text ends at the first NUL when a plain literal is passed.
std::optional<PL> fromXML(std::string_view xml, std::string* error = nullptr)
{
    return NSPropertyListSerialization::propertyListWithData(bytes(xml), error);
}

TEST(XMLPropertyListTest, ReadsTheFormsOtherWritersUse)
{
    // Packs many permitted variations into one document: a byte order mark, CRLF line ends, a
    // comment, entities and character references, CDATA, empty elements in both spellings, and
    // base64 broken across indented lines.
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/PropertyList-1.0.dtd\">\r\n"
        "<!-- written by hand -->\r\n"
        "<plist version=\"1.0\">\r\n<dict>\r\n"
        "\t<key>text</key><string>a &lt;b&gt; &amp; &quot;c&quot; &#x1F3B5; &#233;\r\nline</string>\r\n"
        "\t<key>cdata</key><string><![CDATA[<not an element> & so on]]></string>\r\n"
        "\t<key>empty</key><string/>\r\n"
        "\t<key>real</key><real>6</real>\r\n"
        "\t<key>integer</key><integer> +5 </integer>\r\n"
        "\t<key>negative</key><integer>-9223372036854775808</integer>\r\n"
        "\t<key>infinity</key><real>+infinity</real>\r\n"
        "\t<key>exponent</key><real>1.5E-3</real>\r\n"
        "\t<key>underflow</key><real>-0.0000001e-400</real>\r\n"
        "\t<key>date</key><date>1925-06-01T12:00:00Z</date>\r\n"
        "\t<key>data</key><data>\r\n\t\taGVs\r\n\t\tbG8=\r\n\t</data>\r\n"
        "\t<key>flags</key><array><true/><false></false><dict/><array/></array>\r\n"
        "</dict>\r\n</plist>\r\n";
    std::string error;
    auto value = fromXML(text, &error);
    ASSERT_TRUE(value) << error;
    // The CRLF inside the string is expected as a single newline, as XML asks of parsers, and
    // "aGVs" with "bG8=" joins to "hello" once the whitespace is dropped. The signs and spaces
    // allowed around +5 leave a plain 5.
    EXPECT_EQ(*value, PL::dictionary({
                          {"text", PL::string("a <b> & \"c\" \U0001F3B5 \u00e9\nline")},
                          {"cdata", PL::string("<not an element> & so on")},
                          {"empty", PL::string("")},
                          {"real", PL::real(6.0)},
                          {"integer", PL::integer(5)},
                          {"negative", PL::integer(std::numeric_limits<std::int64_t>::min())},
                          {"infinity", PL::real(std::numeric_limits<double>::infinity())},
                          {"exponent", PL::real(0.0015)},
                          {"underflow", PL::real(-0.0)},
                          {"date", PL::date(at(-1'406'980'800))},
                          {"data", PL::data({'h', 'e', 'l', 'l', 'o'})},
                          {"flags", PL::array({PL::boolean(true), PL::boolean(false), PL::dictionary({}), PL::array({})})},
                      }));
    // Equality cannot tell -0.0 from 0.0, so the sign is checked separately. A real too small for
    // a double becomes a signed zero, while one too large is refused in the malformed cases below.
    EXPECT_TRUE(std::signbit(*value->objectForKey("underflow")->realValue()));
    // A bare value without <plist> around it.
    EXPECT_EQ(fromXML("<integer>6</integer>"), PL::integer(6));
}

TEST(XMLPropertyListTest, WritesWhatReadersExpect)
{
    // Integer 6 and real 6.0 both print as 6, so the element name is all that keeps them apart
    // when the text is read again.
    const PL value = PL::dictionary({{"a", PL::array({PL::integer(6), PL::real(6.0), PL::real(0.1)})}, {"e", PL::dictionary({})}});
    const auto xml = NSPropertyListSerialization::dataWithPropertyList(value, Format::XML);
    // Compares the whole text, so indentation, key order and the short form of an empty dictionary
    // are fixed too; changing the layout means changing this string.
    EXPECT_EQ(std::string(xml.begin(), xml.end()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>a</key>\n\t<array>\n\t\t<integer>6</integer>\n\t\t<real>6</real>\n\t\t<real>0.1</real>\n\t</array>\n"
              "\t<key>e</key>\n\t<dict/>\n</dict>\n</plist>\n");

    // Dates far from 2001, control characters, carriage returns and bad UTF-8 all come back.
    const PL awkward = PL::array({PL::date(at(-1'406'980'800)), PL::date(at(7'258'118'400)), PL::string("tab\tbell\x07 cr\r\nend"),
                                  PL::string("bad \xff byte"), PL::string(std::string("nul\0inside", 10))});
    std::string error;
    auto back = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(awkward, Format::XML), &error);
    ASSERT_TRUE(back) << error;
    const auto& items = *back->arrayValue();
    // Compared item by item, since the fourth is meant to differ: the byte 0xFF is not UTF-8 and
    // comes back as U+FFFD. The others, the control character, carriage return and NUL among them,
    // must be unchanged.
    EXPECT_EQ(items[0], (*awkward.arrayValue())[0]);
    EXPECT_EQ(items[1], (*awkward.arrayValue())[1]);
    EXPECT_EQ(items[2], (*awkward.arrayValue())[2]);
    EXPECT_EQ(items[3], PL::string("bad \uFFFD byte"));
    EXPECT_EQ(items[4], (*awkward.arrayValue())[4]);
}

TEST(XMLPropertyListTest, RefusesMalformedXMLNamingTheProblemAndLine)
{
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<plist><dict><key>a</key></dict></plist>", "malformed XML property list: unexpected </dict> (line 1)"},
        {"<plist>\n<dict>\n<string>x</string>\n</dict></plist>", "malformed XML property list: expected <key> in <dict> (line 3)"},
        {"<plist><array><integer>1</array></plist>", "malformed XML property list: expected </integer> (line 1)"},
        {"<plist><key>a</key></plist>", "malformed XML property list: <key> outside a <dict> (line 1)"},
        {"<plist><set/></plist>", "malformed XML property list: unknown element <set> (line 1)"},
        {"<plist><integer>18446744073709551616</integer></plist>", "malformed XML property list: <integer> beyond 64 bits: 18446744073709551616 (line 1)"},
        {"<plist><integer>-9223372036854775809</integer></plist>", "malformed XML property list: <integer> beyond 64 bits: -9223372036854775809 (line 1)"},
        {"<plist><integer>0x10</integer></plist>", "malformed XML property list: <integer> is not a whole number: \"0x10\" (line 1)"},
        {"<plist><integer>+-1</integer></plist>", "malformed XML property list: <integer> is not a whole number: \"+-1\" (line 1)"},
        {"<plist><integer>6.0</integer></plist>", "malformed XML property list: <integer> is not a whole number: \"6.0\" (line 1)"},
        {"<plist><real>six</real></plist>", "malformed XML property list: <real> is not a number: \"six\" (line 1)"},
        {"<plist><real>1e400</real></plist>", "malformed XML property list: <real> beyond the range of a double: 1e400 (line 1)"},
        {"<plist><real>-123456789e301</real></plist>", "malformed XML property list: <real> beyond the range of a double: -123456789e301 (line 1)"},
        {"<plist><date>yesterday</date></plist>", "malformed XML property list: <date> is not an ISO 8601 date and time: \"yesterday\" (line 1)"},
        {"<plist><data>@@</data></plist>", "malformed XML property list: <data> is not base64 (line 1)"},
        {"<plist><true>yes</true></plist>", "malformed XML property list: <true> holds text (line 1)"},
        {"<plist><string>a &bogus; b</string></plist>", "malformed XML property list: unknown entity (line 1)"},
        {"<plist><string>a &#xD800; b</string></plist>", "malformed XML property list: malformed character reference (line 1)"},
        {"<plist><string>\xff</string></plist>", "malformed XML property list: <string> is not UTF-8 (line 1)"},
        {"<plist><dict><key>a\xff</key><true/></dict></plist>", "malformed XML property list: <key> is not UTF-8 (line 1)"},
        {"<plist><string><b>x</b></string></plist>", "malformed XML property list: unexpected element inside <string> (line 1)"},
        {"<plist><string>x</string></plist><more/>", "malformed XML property list: unexpected content after the property list (line 1)"},
        {"<plist><string>x", "malformed XML property list: unexpected end (line 1)"},
        {"<plist/>", "malformed XML property list: <plist> holds no value (line 1)"},
    };
    for (const auto& c : cases) {
        std::string error;
        // `error` starts empty for each case, so a message cannot be carried over from the one
        // before.
        EXPECT_FALSE(fromXML(c.xml, &error)) << c.xml;
        EXPECT_EQ(error, c.error) << c.xml;
    }
}

// libplist, an independent implementation of both formats, reads what we write and we read what
// it writes.
TEST(XMLPropertyListTest, AnotherImplementationAgreesInBothFormats)
{
    const PL value = everyPropertyListType();
    for (Format format : {Format::XML, Format::Binary}) {
        const auto ours = NSPropertyListSerialization::dataWithPropertyList(value, format);
        // Starts as null so that a parse that produces nothing is caught by the assertion instead
        // of being passed on to the exporter.
        plist_t theirs = nullptr;
        plist_from_memory(reinterpret_cast<const char*>(ours.data()), static_cast<std::uint32_t>(ours.size()), &theirs);
        ASSERT_TRUE(theirs);
        char* out = nullptr;
        std::uint32_t length = 0;
        // Exports in the format that was read, so both directions of both formats are covered by
        // the two rounds.
        if (format == Format::XML)
            plist_to_xml(theirs, &out, &length);
        else
            plist_to_bin(theirs, &out, &length);
        // The exported buffer is separate from the tree, so the tree can go before the buffer is
        // parsed.
        plist_free(theirs);
        std::string error;
        auto back = NSPropertyListSerialization::propertyListWithData(std::span(reinterpret_cast<const std::uint8_t*>(out), length), &error);
        // The buffer is freed before `back` is examined. That relies on reads from a span copying
        // their data, as the test of borrowed bytes above checks.
        std::free(out);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, value) << (format == Format::XML ? "XML" : "binary");
    }
}

} // namespace
