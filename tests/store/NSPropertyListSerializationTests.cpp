/*
 * Checks that property lists survive encoding and decoding in binary, XML and JSON, and that bad
 * input is refused. Values built in memory go through a writer and straight back through the
 * matching reader, then are compared with the original. The binary and XML reader is never told
 * which format it gets, so it has to work that out from the bytes. JSON has no dates, data or
 * non-finite numbers, so several tests pin the exact one-key tag objects that stand for them. The
 * refusal tests check for an empty result, and nearly all of them check the error text too.
 */
#include "foundation/NSPropertyListSerialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Format = NSPropertyListSerialization::Format;
using PL = NSPropertyList;

// Copies the characters without a terminating zero, so the parser sees exactly the text of the
// literal.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

NSDate at(double t) { return NSDate::dateWithTimeIntervalSince1970(t); }

// One value of every type, at the edges that matter. Dates are whole seconds so XML keeps them.
PL everyType()
{
    // 7 is odd, so the pattern passes through all 256 byte values before it repeats; the cast
    // wraps, for example i = 37 gives 262, stored as 6. A codec that mishandles particular bytes
    // or long lengths will show up here.
    PL::Data artwork(20'000);
    for (std::size_t i = 0; i < artwork.size(); ++i)
        artwork[i] = std::uint8_t(i * 7 + 3);
    // The integer 6 and the real 6.0 sit side by side because the number type has to survive as
    // well as the value. The string holds two-, three- and four-byte UTF-8 characters plus the
    // characters XML and JSON must escape. 5e-324 is the smallest positive double, so it is lost
    // if too few digits are written.
    return PL::dictionary({
        {"string", PL::string("Caf\u00e9 \u266b \U0001F3B5 <&>\"'")},
        {"empty string", PL::string("")},
        {"integer", PL::integer(6)},
        {"real", PL::real(6.0)},
        {"negative", PL::integer(-42)},
        {"int min", PL::integer(std::numeric_limits<std::int64_t>::min())},
        {"int max", PL::integer(std::numeric_limits<std::int64_t>::max())},
        {"fraction", PL::real(0.1)},
        {"tiny", PL::real(5e-324)},
        {"huge", PL::real(-1.7976931348623157e308)},
        {"negative zero", PL::real(-0.0)},
        {"true", PL::boolean(true)},
        {"false", PL::boolean(false)},
        {"data", PL::data(artwork)},
        {"empty data", PL::data({})},
        {"date", PL::date(at(1'797'000'000))},
        {"old date", PL::date(at(-1'000'000'000))},
        {"empty array", PL::array({})},
        {"empty dict", PL::dictionary({})},
        {"nested", PL::array({PL::array({PL::dictionary({{"k", PL::integer(1)}})}), PL::string("x")})},
        {"", PL::string("empty key")},
    });
}

TEST(NSPropertyListSerializationTest, EveryTypeSurvivesBinaryXMLAndJSON)
{
    const PL value = everyType();
    for (Format format : {Format::Binary, Format::XML}) {
        std::string error;
        // No format is passed to the reader, so both rounds also exercise detection from the
        // leading bytes.
        auto back = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, format), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, value) << (format == Format::Binary ? "binary" : "XML");
    }
    std::string error;
    // Indented and compact JSON must parse to the same value; the whitespace carries no meaning.
    for (bool pretty : {true, false}) {
        auto back = NSPropertyListSerialization::propertyListWithJSON(NSPropertyListSerialization::JSONWithPropertyList(value, pretty), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, value);
    }
}

TEST(NSPropertyListSerializationTest, ScalarsAtTheTopLevelRoundTrip)
{
    // A bare scalar has no enclosing container to lean on, so each writer must accept any type as
    // the root.
    for (const PL& value : {PL::integer(6), PL::real(6.0), PL::string("six"), PL::boolean(true), PL::data({0, 1, 255}),
                            PL::date(at(1'700'000'000)), PL::array({PL::integer(6), PL::real(6.0)})}) {
        for (Format format : {Format::Binary, Format::XML}) {
            auto back = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, format));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, value);
            // Checked apart from equality so that a real 6.0 that returns as the integer 6 is
            // caught whatever the comparison operator accepts.
            EXPECT_EQ(back->type(), value.type());
        }
        auto back = NSPropertyListSerialization::propertyListWithJSON(NSPropertyListSerialization::JSONWithPropertyList(value));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, value);
    }
}

TEST(NSPropertyListSerializationTest, SixAndSixPointZeroStayApartInJSON)
{
    const PL value = PL::array({PL::integer(6), PL::real(6.0)});
    EXPECT_EQ(NSPropertyListSerialization::JSONWithPropertyList(value, false), "[6,6.0]");
    // A decimal point or an exponent makes a number real, so 6e0 is real although its value is
    // whole. -0 has neither and is read as an integer.
    auto parsed = NSPropertyListSerialization::propertyListWithJSON("[6, 6.0, 6e0, -0]");
    ASSERT_TRUE(parsed);
    const auto& items = *parsed->arrayValue();
    EXPECT_TRUE(items[0].isInteger());
    EXPECT_TRUE(items[1].isReal());
    EXPECT_TRUE(items[2].isReal());
    EXPECT_TRUE(items[3].isInteger());
    EXPECT_NE(items[0], items[1]);
}

TEST(NSPropertyListSerializationTest, BinaryDatesKeepMicrosecondsAndXMLKeepsWholeSeconds)
{
    // One half is exact in binary floating point, so the equality below cannot fail through
    // rounding of the input itself.
    const PL value = PL::date(at(1'797'000'000.5));
    auto binary = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, Format::Binary));
    ASSERT_TRUE(binary);
    EXPECT_EQ(*binary, value);
    auto xml = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(value, Format::XML));
    ASSERT_TRUE(xml);
    // The XML form has no fraction, so the half second is dropped and .5 does not round up to the
    // next second.
    EXPECT_EQ(xml->dateValue()->timeIntervalSince1970(), 1'797'000'000.0);
}

TEST(NSPropertyListSerializationTest, NonFiniteRealsSurviveJSONAsTags)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no literal for NaN or the infinities, so each becomes an object with the single key
    // $real and a string value.
    const std::string json = NSPropertyListSerialization::JSONWithPropertyList(PL::array({PL::real(nan), PL::real(inf), PL::real(-inf)}), false);
    EXPECT_EQ(json, R"([{"$real":"nan"},{"$real":"inf"},{"$real":"-inf"}])");
    auto back = NSPropertyListSerialization::propertyListWithJSON(json);
    ASSERT_TRUE(back);
    // NaN is unequal to itself, so it needs isnan where the infinities can use plain equality.
    EXPECT_TRUE(std::isnan(*(*back->arrayValue())[0].realValue()));
    EXPECT_EQ((*back->arrayValue())[1], PL::real(inf));
    EXPECT_EQ((*back->arrayValue())[2], PL::real(-inf));
    for (Format format : {Format::Binary, Format::XML}) {
        auto viaPlist = NSPropertyListSerialization::propertyListWithData(NSPropertyListSerialization::dataWithPropertyList(PL::real(inf), format));
        ASSERT_TRUE(viaPlist);
        EXPECT_EQ(*viaPlist, PL::real(inf));
    }
}

TEST(NSPropertyListSerializationTest, JSONTagsForDataAndDatesAndDictionariesThatLookLikeTags)
{
    // Three bytes fill four base64 characters exactly, so no padding appears in the expected text.
    EXPECT_EQ(NSPropertyListSerialization::JSONWithPropertyList(PL::data({'h', 'i', '!'}), false), R"({"$data":"aGkh"})");
    EXPECT_EQ(NSPropertyListSerialization::JSONWithPropertyList(PL::date(at(1'797'000'000.25)), false), R"({"$date":"2026-12-11T14:40:00.25Z"})");

    // A real dictionary whose only key is a tag name would be read back as data, and this string
    // would then fail as base64. The writer wraps it in $dict to tell the reader to take the inner
    // object literally.
    const PL lookalike = PL::dictionary({{"$data", PL::string("not base64 at all")}});
    const std::string json = NSPropertyListSerialization::JSONWithPropertyList(lookalike, false);
    EXPECT_EQ(json, R"({"$dict":{"$data":"not base64 at all"}})");
    auto back = NSPropertyListSerialization::propertyListWithJSON(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, lookalike);

    // A tag key beside other keys is an ordinary key.
    auto plain = NSPropertyListSerialization::propertyListWithJSON(R"({"$data": "x", "other": 1})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain->objectForKey("$data"), PL::string("x"));
}

TEST(NSPropertyListSerializationTest, ISO8601)
{
    // The three middle spellings name one instant: 10:30 less one hour and 04:00 plus five and a
    // half hours are both 09:30 UTC. The offset is accepted with or without a colon. The last case
    // is the lowest second a signed 32-bit count can hold.
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-18T09:30:00Z", 1'797'586'200},
        {"2026-12-18T10:30:00+01:00", 1'797'586'200},
        {"2026-12-18T04:00:00-0530", 1'797'586'200},
        {"2000-02-29T00:00:00.5Z", 951'782'400.5},
        {"1969-12-31T23:59:59.999999Z", -0.000001},
        {"1901-12-13T20:45:52Z", -2'147'483'648.0},
    };
    for (const auto& c : cases) {
        auto date = NSPropertyListSerialization::dateFromISO8601String(c.text);
        ASSERT_TRUE(date) << c.text;
        // The comparison is exact. For the case just before 1970, adding 0.999999 to -1 in doubles
        // misses -0.000001 slightly, so seconds and fraction have to be combined without that
        // rounding.
        EXPECT_EQ(date->timeIntervalSince1970(), c.seconds) << c.text;
    }
    // Before 1970 the whole second rounds down, not towards zero: -0.000001 becomes second -1 with
    // a fraction of .999999.
    EXPECT_EQ(NSPropertyListSerialization::ISO8601StringFromDate(at(-0.000001)), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(NSPropertyListSerialization::ISO8601StringFromDate(at(1'797'586'200)), "2026-12-18T09:30:00Z");

    // Each string breaks one rule, such as a missing zone, month 13, 29 February in a common year,
    // hour 24, a point without digits, or text after the zone.
    for (const char* bad : {"", "2026-12-18", "2026-12-18T09:30:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                            "2026-12-18T24:00:00Z", "2026-12-18T09:30:00.Z", "2026-12-18T09:30:00Zjunk", "26-12-18T09:30:00Z"})
        EXPECT_FALSE(NSPropertyListSerialization::dateFromISO8601String(bad)) << bad;
}

TEST(NSPropertyListSerializationTest, BadBytesAreRefusedWithAReason)
{
    const auto good = NSPropertyListSerialization::dataWithPropertyList(everyType(), Format::Binary);
    // Half of the encoding still holds thousands of bytes and a good header, but the binary format
    // keeps its trailer at the end, and that is gone.
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        bytes("hello"),
        bytes("bplist00"),
        truncated,
        bytes("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
        bytes("<plist><integer>12</string></plist>"),
    };
    for (const auto& input : cases) {
        // Declared inside the loop so that a message from an earlier case cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(input, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(NSPropertyListSerializationTest, BadJSONIsRefusedWithAReason)
{
    // Property lists have no null, so it is refused even inside an array. 18446744073709551615 is
    // above the signed 64-bit maximum and must not quietly turn into a real. A lone tag key
    // commits the reader to that tag, so a wrong payload is an error and not an ordinary
    // dictionary.
    for (const char* bad : {"", "{", "null", "[1, null]", "18446744073709551615", R"({"$data": "@@@"})", R"({"$data": 12})",
                            R"({"$date": "yesterday"})", R"({"$real": "big"})", R"({"$dict": []})", "[1,]"}) {
        std::string error;
        EXPECT_FALSE(NSPropertyListSerialization::propertyListWithJSON(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(NSPropertyListSerializationTest, DeepNestingIsRefusedNotRecursedInto)
{
    // The brackets balance, so depth is the only thing wrong. A parser that recursed once per
    // bracket without a limit could exhaust the stack and crash the test program.
    std::string json(100'000, '[');
    json += std::string(100'000, ']');
    std::string error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithJSON(json, &error));
    EXPECT_EQ(error, "JSON nested too deeply");

    std::string xml = "<plist>";
    for (int i = 0; i < 2000; ++i)
        xml += "<array>";
    for (int i = 0; i < 2000; ++i)
        xml += "</array>";
    xml += "</plist>";
    // The XML reader needs its own depth limit; 2000 balanced levels are already too many.
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(bytes(xml), &error));
}

} // namespace
