/*
 * Reads ISO 8601 text into a double, writes doubles back as text, and demands the exact value
 * rather than a near one. Fixed pairs pin each direction, awkward doubles then make the whole
 * round trip, and malformed text or a double without a text must give an empty result.
 */
#include "foundation/ISO8601Date.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(ISO8601DateTest, ReadsAndWritesTheStoredDoubleExactly)
{
    // Seconds since 2001-01-01, the stored form.
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00Z", -978'307'200},
        {"2026-12-18T09:30:00Z", 819'279'000},
        {"2026-12-18T10:30:00+01:00", 819'279'000},
        {"2026-12-18T04:00:00-0530", 819'279'000},
        {"2000-02-29T00:00:00.5Z", -26'524'799.5},
        {"2000-12-31T23:59:59.999999Z", -0.000001},
        {"2001-01-01T00:00:00.1Z", 0.1},
        {"1901-12-13T20:45:52Z", -3'125'790'848},
        // Every digit counts: the nearest double, not a rounding to microseconds first.
        {"2026-12-18T09:30:00.12345678901234567890Z", 819'279'000.12345678901234567890},
        {"2026-12-18T09:30:00.0000001Z", 819'279'000.0000001},
    };
    // Three rows name one instant: 10:30 at +01:00 and 04:00 at -0530 are both 09:30 UTC once the
    // offset is subtracted, so all give 819279000.
    for (const auto& c : cases) {
        auto seconds = ISO8601Date::referenceDateIntervalFromString(c.text);
        ASSERT_TRUE(seconds) << c.text;
        EXPECT_EQ(*seconds, c.seconds) << c.text;
    }
    // A zone is required, a point needs digits after it, hour 24 is out of range, and 2026 has no
    // 29 February.
    for (const char* bad : {"", "2026-12-18", "2026-12-18T09:30:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                            "2026-12-18T24:00:00Z", "2026-12-18T09:30:00.Z", "2026-12-18T09:30:00Zjunk", "26-12-18T09:30:00Z"})
        EXPECT_FALSE(ISO8601Date::referenceDateIntervalFromString(bad)) << bad;

    EXPECT_EQ(ISO8601Date::stringFromReferenceDateInterval(819'279'000), "2026-12-18T09:30:00Z");
    EXPECT_EQ(ISO8601Date::stringFromReferenceDateInterval(0.1), "2001-01-01T00:00:00.1Z");
    EXPECT_EQ(ISO8601Date::stringFromReferenceDateInterval(-0.000001), "2000-12-31T23:59:59.999999Z");
    EXPECT_EQ(ISO8601Date::stringFromReferenceDateInterval(-1e12), "-29688-04-06T22:13:20Z");
    // The text carries as many digits as the double needs, and no more.
    for (double seconds : {std::nextafter(819'279'000.0, 1e10), 819'279'000.1, -3'125'790'848.75, -0.1, 5e-324, 9.99e15, -9.99e15,
                           std::nextafter(-86'400.0, 0.0)}) {
        auto text = ISO8601Date::stringFromReferenceDateInterval(seconds);
        ASSERT_TRUE(text) << seconds;
        auto back = ISO8601Date::referenceDateIntervalFromString(*text);
        ASSERT_TRUE(back) << *text;
        // Bits are compared because == would take -0.0 for 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(seconds)) << *text;
    }
    // -0.0 is refused although it equals 0, and 1e16 lies just beyond 9.99e15, which makes the
    // round trip above.
    for (double none : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -0.0, 1e16, -1e300})
        EXPECT_FALSE(ISO8601Date::stringFromReferenceDateInterval(none)) << none;
}

} // namespace
