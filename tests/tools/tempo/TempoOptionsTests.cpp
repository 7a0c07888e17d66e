/*
 * Checks how command line text becomes durations, dates and a full set of options. The parsers for
 * single values are driven by tables in which an empty optional means the text must be refused.
 * Dates are read against a fixed present moment and a fixed time zone, so relative times such as a
 * bare hour have one right answer. Whole argument lists are then parsed for their values or for
 * the error they leave.
 */
#include "TempoOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(TempoOptions, Durations)
{
    // The first field may be large, the later ones must stay below 60: "100:00:00" is 360000
    // seconds, but "1:75" is refused. A fraction is accepted in the seconds alone, and needs a
    // digit after its point.
    struct Case {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"90", 90}, {"1.5", 1.5}, {"0", 0}, {"1:30", 90}, {"1:00:00", 3600}, {"100:00:00", 360000}, {"0:59.5", 59.5},
        {"-3", std::nullopt}, {"1:75", std::nullopt}, {"1:60:00", std::nullopt}, {"", std::nullopt}, {"1e3", std::nullopt},
        {"abc", std::nullopt}, {"1:2:3:4", std::nullopt}, {"1:2.5:30", std::nullopt}, {"1:30.", std::nullopt},
        {"1:", std::nullopt}, {":30", std::nullopt}, {"1:30:", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;

    // Digits past what a double holds are refused, not thrown out of the parser; a page of them
    // is read without recursion, so it is refused rather than overflowing the stack.
    for (std::size_t length : {400, 40'000}) {
        // Even 400 nines are past the largest double, about 1.8e308.
        const std::string huge(length, '9');
        for (const std::string& text : {huge, huge + ":00", "1:" + huge + ":00", huge + ":00:00", "0:" + huge, "1:00:" + huge})
            EXPECT_EQ(parseDuration(text), std::nullopt) << text.size();
    }
}

// Local times are read in the zone of the process; UTC here keeps the expectations fixed.
struct UtcZone {
    UtcZone()
    {
        // Copied into a string before the variable is changed, because setenv may invalidate the
        // pointer getenv returned.
        const char* tz = std::getenv("TZ");
        saved = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Puts the zone back for tests that run later in the process; tzset makes the C library read
    // the variable again.
    ~UtcZone()
    {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Empty when TZ was not set at all, which is restored by unsetting it rather than by storing
    // an empty value.
    std::optional<std::string> saved;
};

TEST(TempoOptions, Dates)
{
    // Must exist before the first parse and last to the end of the test, as the forms without a
    // zone depend on it.
    UtcZone utc;
    const NSDate now = NSDate::dateWithTimeIntervalSince1970(1'766'052'000); // 2025-12-18 10:00:00 UTC
    // A bare time means its next occurrence after 10:00: "10:30" is 1800 s ahead, while "7:05" has
    // passed and lands 21 h 5 min ahead. The forms with offsets name one moment, as 19:00+01:00
    // and 13:00-0500 are both 18:00 UTC.
    struct Case {
        const char* text;
        std::optional<double> at;
    } cases[] = {
        {"@1766052090.5", 1'766'052'090.5},
        {"10:30", 1'766'053'800},          // later today
        {"09:00:15", 1'766'052'000 + 23 * 3600 + 15}, // passed: tomorrow
        {"2025-12-24T18:00:00Z", 1'766'599'200},
        {"2025-12-24 19:00+01:00", 1'766'599'200},
        {"2025-12-24T13:00:00-0500", 1'766'599'200},
        {"2025-12-24T18:00", 1'766'599'200}, // local, which is UTC here
        {"2025-02-30T10:00", std::nullopt}, {"25:00", std::nullopt}, {"tomorrow", std::nullopt},
        {"2025-12-24T18:00+19:00", std::nullopt}, {"@", std::nullopt}, {"@-90", -90}, {"@1.", std::nullopt},
        {"7:05", 1'766'127'900}, {"123:45", std::nullopt}, {"10:3", std::nullopt}, {"10:30:", std::nullopt},
        {"2025-12-24T18:00:00Zx", std::nullopt}, {"2025-12-24T18:00+0100:", std::nullopt}, {"2025-12-24t18:00", std::nullopt},
        {"2025-00-24T18:00", std::nullopt},
    };
    for (std::size_t length : {400, 40'000}) {
        const std::string huge(length, '9');
        for (const std::string& text : {"@" + huge, "@-" + huge, "@1." + huge + "x", huge + ":00", "10:" + huge,
                                        "2025-12-24T18:00:" + huge, "2025-12-24T18:00+" + huge, huge})
            EXPECT_EQ(parseDate(text, now), std::nullopt) << text.substr(0, 20);
    }
    for (const Case& c : cases) {
        auto got = parseDate(c.text, now);
        // Both must have a value or both lack one; past this check, a parsed date guarantees that
        // the expected number can be dereferenced.
        ASSERT_EQ(got.has_value(), c.at.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->timeIntervalSince1970(), *c.at) << c.text;
        }
    }
}

TEST(TempoOptions, ArgumentsAndTheirErrors)
{
    std::string error;
    auto ok = TempoOptions::parse({"--countdown", "1:30", "--format", "mm:ss.SS", "--beyond-24", "--template", "Ends in 00:00 ⏱",
                                   "--range", "8,5", "--highlight", "--reset-after-finish"},
                                  error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->countdown, 90);
    EXPECT_EQ(ok->format, u"mm:ss.SS");
    EXPECT_TRUE(ok->beyond24 && ok->highlight && ok->resetAfterFinish);
    // "Ends in " is 8 characters and the time "00:00" is 5.
    EXPECT_EQ(ok->range, NSMakeRange(8, 5));
    // The largest accepted hour count is 2^31 - 1; one more hour is in the refused list below.
    EXPECT_TRUE(TempoOptions::parse({"--countdown", "2147483647:00:00"}, error)) << error;
    EXPECT_TRUE(TempoOptions::parse({"--to", "2080-01-01T00:00Z"}, error)) << error;

    // Ranges must be non-empty and lie inside the template: "1,2" would end at 3 in the two
    // characters of "ab". Other entries lack a value, combine two targets, or give an option
    // without the one it depends on.
    const std::vector<std::vector<std::string>> bad = {
        {"--countdown"}, {"--countdown", "soon"}, {"--countdown", "5", "--to", "10:00"}, {"--template", "x"},
        {"--range", "0,1"}, {"--template", "ab", "--range", "1,2"}, {"--template", "ab", "--range", "0,0"},
        {"--template", "ab", "--range", "1;1"}, {"--highlight"}, {"--format", "HH:jj"}, {"--frobnicate"},
        // past what the label can show or count down to
        {"--countdown", "2147483648:00:00"}, {"--countdown", "99999999999999999999999"}, {"--to", "@99999999999"},
        {"--to", "2100-01-01T00:00Z"},
    };
    for (const auto& args : bad) {
        // Cleared each time, so a message left by the previous list cannot satisfy the check that
        // this one set its own.
        error.clear();
        EXPECT_FALSE(TempoOptions::parse(args, error)) << args[0];
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

} // namespace
