/*
 * Checks the JSON form of property lists in both directions: values are written and read back for
 * equality, and exact texts pin down the format. Types that JSON lacks travel as a dictionary with
 * a single tag key such as "$data" or "$date", so much of the checking concerns when a tag is used
 * and when a key only looks like one. Malformed or oversized input must be refused with a message.
 * The last test takes another path, from binary bytes through a walk into a streaming writer, and
 * requires the same text as the direct write.
 */
#include "PropertyListJSON.h"
#include "PropertyListJSONWriter.h"

#include "foundation/BinaryPropertyList.h"

#include "foundation/NSString.h"

#include "PropertyListSamples.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using PL = NSPropertyList;

// Counts from 1970, unlike the reference date calls in these tests, which count from 2001. The two
// differ by 978307200 seconds.
NSDate at(double t) { return NSDate::dateWithTimeIntervalSince1970(t); }

TEST(PropertyListJSONTest, EveryTypeSurvivesARoundTrip)
{
    const PL value = everyPropertyListType();
    std::string error;
    // The added white space of the pretty form must not change what is read, so both forms are
    // compared with the same value.
    for (bool pretty : {true, false}) {
        auto back = PropertyListJSON::read(PropertyListJSON::write(value, pretty), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, value);
    }
    // A document's top level may be a bare scalar as well as an array or dictionary.
    for (const PL& scalar : {PL::integer(6), PL::real(6.0), PL::string("six"), PL::boolean(true), PL::data({0, 1, 255}),
                             PL::date(at(1'700'000'000)), PL::array({PL::integer(6), PL::real(6.0)})}) {
        auto back = PropertyListJSON::read(PropertyListJSON::write(scalar));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, scalar);
    }
}

TEST(PropertyListJSONTest, SixAndSixPointZeroStayApart)
{
    const PL value = PL::array({PL::integer(6), PL::real(6.0)});
    EXPECT_EQ(PropertyListJSON::write(value, false), "[6,6.0]");
    // The spelling decides the type: a point or an exponent makes a real, so 6e0 is one although
    // its value is whole, and -0 stays an integer.
    auto parsed = PropertyListJSON::read("[6, 6.0, 6e0, -0]");
    ASSERT_TRUE(parsed);
    const auto& items = *parsed->arrayValue();
    EXPECT_TRUE(items[0].isInteger());
    EXPECT_TRUE(items[1].isReal());
    EXPECT_TRUE(items[2].isReal());
    EXPECT_TRUE(items[3].isInteger());
    // Equality tells the two types apart, which is what lets the round trip checks notice a real
    // that came back as an integer.
    EXPECT_NE(items[0], items[1]);
}

TEST(PropertyListJSONTest, IntegersHoldTheRangeFromMinus2To63To2To64Minus1)
{
    // The upper half of this range fits only an unsigned 64-bit integer and the negative half only
    // a signed one, so neither type alone could carry the list.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const PL value = PL::array({PL::unsignedInteger(top), PL::unsignedInteger(std::uint64_t(1) << 63), PL::integer(-1),
                                PL::integer(std::numeric_limits<std::int64_t>::min())});
    EXPECT_EQ(PropertyListJSON::write(value, false), "[18446744073709551615,9223372036854775808,-1,-9223372036854775808]");
    EXPECT_EQ(PropertyListJSON::read("[18446744073709551615, 9223372036854775808, -1, -9223372036854775808]"), value);
}

// Dates are the stored double of seconds since 2001, bit for bit, wherever JSON has a form for them.
TEST(PropertyListJSONTest, DatesKeepTheStoredDoubleBitForBit)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Compared as bits because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    auto bits = [](const PL& date) { return std::bit_cast<std::uint64_t>(*date.dateTimeIntervalSinceReferenceDate()); };
    for (double seconds : {0.1, -0.0, 819'279'000.123456, std::nextafter(819'279'000.0, 0.0), 5e-324, 1e300, -1e300, inf, -inf}) {
        const PL date = PL::dateWithTimeIntervalSinceReferenceDate(seconds);
        std::string error;
        auto viaJSON = PropertyListJSON::read(PropertyListJSON::write(date), &error);
        ASSERT_TRUE(viaJSON && viaJSON->isDate()) << seconds << ": " << error;
        EXPECT_EQ(bits(*viaJSON), std::bit_cast<std::uint64_t>(seconds)) << seconds;
    }
}

TEST(PropertyListJSONTest, DatesAreISOTextWhereItHoldsThemAndSecondsSince2001Otherwise)
{
    auto json = [](double seconds) { return PropertyListJSON::write(PL::dateWithTimeIntervalSinceReferenceDate(seconds), false); };
    EXPECT_EQ(json(819'279'000), R"({"$date":"2026-12-18T09:30:00Z"})");
    EXPECT_EQ(json(0.1), R"({"$date":"2001-01-01T00:00:00.1Z"})");
    // Doubles of this size lie about 0.00000012 apart, so seven nines are enough to name the one
    // just below 819279000 and not that number itself.
    EXPECT_EQ(json(std::nextafter(819'279'000.0, 0.0)), R"({"$date":"2026-12-18T09:29:59.9999999Z"})");
    // A calendar text for this moment would have no place for the sign of zero, so the number is
    // written instead.
    EXPECT_EQ(json(-0.0), R"({"$date":-0.0})");
    EXPECT_EQ(json(1e300), R"({"$date":1e+300})");
    // JSON has no literal for NaN or the infinities, so they go as strings inside the tag.
    EXPECT_EQ(json(std::numeric_limits<double>::quiet_NaN()), R"({"$date":"nan"})");
    EXPECT_EQ(json(-std::numeric_limits<double>::infinity()), R"({"$date":"-inf"})");
    // What earlier versions wrote still reads, and so does a whole number of seconds.
    EXPECT_EQ(PropertyListJSON::read(R"([{"$date": "2026-12-18T10:30:00.123456+01:00"}, {"$date": 60}])"),
              PL::array({PL::dateWithTimeIntervalSinceReferenceDate(819'279'000.123456), PL::dateWithTimeIntervalSinceReferenceDate(60)}));
}

TEST(PropertyListJSONTest, NonFiniteRealsSurviveAsTags)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string json = PropertyListJSON::write(PL::array({PL::real(nan), PL::real(inf), PL::real(-inf)}), false);
    EXPECT_EQ(json, R"([{"$real":"nan"},{"$real":"inf"},{"$real":"-inf"}])");
    auto back = PropertyListJSON::read(json);
    ASSERT_TRUE(back);
    // NaN is unequal to itself, so this item is tested with isnan while the infinities are
    // compared directly.
    EXPECT_TRUE(std::isnan(*(*back->arrayValue())[0].realValue()));
    EXPECT_EQ((*back->arrayValue())[1], PL::real(inf));
    EXPECT_EQ((*back->arrayValue())[2], PL::real(-inf));
}

TEST(PropertyListJSONTest, TagsForDataAndDatesAndDictionariesThatLookLikeTags)
{
    // Three bytes make exactly four base64 characters, so no padding appears.
    EXPECT_EQ(PropertyListJSON::write(PL::data({'h', 'i', '!'}), false), R"({"$data":"aGkh"})");
    EXPECT_EQ(PropertyListJSON::write(PL::date(at(1'797'000'000.25)), false), R"({"$date":"2026-12-11T14:40:00.25Z"})");

    // Written plainly, this one-key dictionary would be read back as a data tag. The extra "$dict"
    // layer marks its content as an ordinary dictionary.
    const PL lookalike = PL::dictionary({{"$data", PL::string("not base64 at all")}});
    const std::string json = PropertyListJSON::write(lookalike, false);
    EXPECT_EQ(json, R"({"$dict":{"$data":"not base64 at all"}})");
    auto back = PropertyListJSON::read(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, lookalike);

    // A tag key beside other keys is an ordinary key.
    auto plain = PropertyListJSON::read(R"({"$data": "x", "other": 1})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain->objectForKey("$data"), PL::string("x"));
}

TEST(PropertyListJSONTest, BadJSONIsRefusedWithAReason)
{
    // null is valid JSON but has no property list type. 18446744073709551616 is 2^64, one past the
    // largest integer. Among the strings, one holds a raw control character, one a byte that is
    // not UTF-8, and one the three raw bytes of a surrogate.
    for (const char* bad : {"", "{", "null", "[1, null]", "18446744073709551616", R"({"$data": "@@@"})", R"({"$data": 12})",
                            R"({"$date": "yesterday"})", R"({"$real": "big"})", R"({"$dict": []})", "[1,]",
                            // not JSON
                            "01", "1.", ".5", "-", "+1", "[1 2]", R"({"a" 1})", R"({a: 1})", R"("\x")", R"("\u12")", "\"a\x01\"",
                            "\"\xff\"", "\"\xED\xA0\x80\"", "tru", "[] []", "\"open", "1e400",
                            // beyond 64 bits, which must not turn into reals
                            "-9223372036854775809", "[99999999999999999999]", R"({"a": 123456789012345678901234567890})"}) {
        // Declared inside the loop so that each input has to supply its own message.
        std::string error;
        EXPECT_FALSE(PropertyListJSON::read(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    std::string error;
    EXPECT_FALSE(PropertyListJSON::read("[1, -99999999999999999999]", &error));
    EXPECT_EQ(error, "integer -99999999999999999999 does not fit in 64 bits");
    EXPECT_FALSE(PropertyListJSON::read("{\n  \"a\": [1,\n  2,]}", &error));
    EXPECT_EQ(error, "malformed JSON: expected a value (line 3)");
    // Escapes, and numbers too small for a double, which are zero with their sign.
    EXPECT_EQ(PropertyListJSON::read(R"( ["\"\\\/\b\f\n\r\t\u00e9", 1e-400, -1e-400, 0.5E+1] )"),
              PL::array({PL::string("\"\\/\b\f\n\r\t\u00e9"), PL::real(0.0), PL::real(-0.0), PL::real(5.0)}));
    // A UTF-8 byte order mark at the start is skipped.
    EXPECT_EQ(PropertyListJSON::read("\xEF\xBB\xBF[6]"), PL::array({PL::integer(6)}));
    // The edges still fit, and digits inside strings are only text.
    EXPECT_EQ(PropertyListJSON::read(R"([-9223372036854775808, 9223372036854775807, "99999999999999999999", 1e30])"),
              PL::array({PL::integer(std::numeric_limits<std::int64_t>::min()), PL::integer(std::numeric_limits<std::int64_t>::max()),
                         PL::string("99999999999999999999"), PL::real(1e30)}));
}

TEST(PropertyListJSONTest, DeepNestingIsRefusedNotRecursedInto)
{
    // The brackets balance, so depth is the one thing wrong with this text.
    std::string json(100'000, '[');
    json += std::string(100'000, ']');
    std::string error;
    EXPECT_FALSE(PropertyListJSON::read(json, &error));
    EXPECT_EQ(error, "JSON nested too deeply");
}

// A string with surrogates that pair with nothing, as the store may hold it from the phone.
TEST(PropertyListJSONTest, UnpairedSurrogatesGoAsEscapesAndComeBackUnitForUnit)
{
    // Generalized UTF-8 encodes a lone surrogate in three bytes like any other unit of its size,
    // so D83D becomes ED A0 BD, where strict UTF-8 has no form for it.
    auto text = [](std::u16string_view units) { return PL::string(NSString::toGeneralizedUTF8(units)); };
    // The literal is split before "A" because a hex escape takes in every hex digit that follows
    // it. In the third string the low surrogate comes first, so the two do not pair.
    const PL list = PL::array({text(u"\xD83D" u"A"), text(u"\xDE00"), text(u"\xDC00\xD800"), text(u"A\xD83D"), text(u"\xD83D\xDE00")});
    const PL value = PL::dictionary({{NSString::toGeneralizedUTF8(u"k\xD800"), list}});
    std::string error;
    const std::string json = PropertyListJSON::write(value, false);
    // Only the lone surrogates are escaped; the proper pair is written as the character itself.
    EXPECT_EQ(json, "{\"k\\ud800\":[\"\\ud83dA\",\"\\ude00\",\"\\udc00\\ud800\",\"A\\ud83d\",\"\U0001F600\"]}");
    EXPECT_EQ(PropertyListJSON::read(json, &error), value) << error;
    // Escapes are read in either letter case. In the second string the unit after the high
    // surrogate is a plain "A", so that surrogate stays alone.
    EXPECT_EQ(PropertyListJSON::read(R"(["\ud83d\ude00", "\uD83D\u0041"])"),
              PL::array({PL::string("\U0001F600"), PL::string(NSString::toGeneralizedUTF8(u"\xD83D" u"A"))}));
}

// A stored list walked where it lies writes the very text its decoded value writes, through a
// buffer small enough that every piece crosses its edge.
TEST(PropertyListJSONTest, AWalkedListWritesWhatItsDecodedValueWrites)
{
    class Collected final : public ByteOutput {
    public:
        Collected() : ByteOutput(61) {}
        std::string text;

    private:
        // Gathers the pieces in the order they arrive, so the pieces joined together can be
        // compared with the text written in one go.
        bool drain(std::string_view bytes) override
        {
            text += bytes;
            return true;
        }
    };
    PL::Array sizes;
    // Base64 works in groups of three bytes, and these sizes leave each remainder: 30 leaves none,
    // 31 leaves one and 70001 leaves two. The largest also needs many buffers, at over 93000
    // characters.
    for (std::size_t size : {0, 1, 2, 3, 4, 30, 31, 70'001})
        sizes.push_back(PL::data(PL::Data(size, 0xA5)));
    // Besides the samples, these cover tag keys inside tag keys, empty containers within an array,
    // and a string mixing a lone surrogate with characters that need escaping.
    const PL values[] = {
        everyPropertyListType(),
        PL::array(sizes),
        PL::dictionary({{"$data", PL::dictionary({{"$dict", PL::real(std::nan(""))}})}, }),
        PL::array({PL::dictionary({{"$date", PL::dateWithTimeIntervalSinceReferenceDate(-0.0)}}), PL::dictionary({}), PL::array({})}),
        PL::string("A\xED\xA0\xBD \"\\\x01"),
    };
    for (const PL& value : values) {
        const auto bytes = BinaryPropertyList::write(value);
        for (bool pretty : {true, false}) {
            Collected out;
            PropertyListJSONWriter writer(out, pretty);
            std::string error;
            ASSERT_TRUE(BinaryPropertyList::walk(std::make_shared<BinaryPropertyListMemorySource>(bytes), writer, &error)) << error;
            // The last piece may not fill the buffer; without the flush it would be absent from
            // the collected text.
            out.flush();
            EXPECT_EQ(out.text, PropertyListJSON::write(value, pretty));
        }
    }
}

} // namespace
