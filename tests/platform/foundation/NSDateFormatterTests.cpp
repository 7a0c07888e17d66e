#include "foundation/NSDateFormatter.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::shared_ptr<NSDateFormatter> gmtFormatter(const char* pattern)
{
    auto f = NSDateFormatter::init();
    f->setLocale(NSLocale::localeWithLocaleIdentifier("en_GB"));
    f->setTimeZone(NSTimeZone::timeZoneWithName("GMT"));
    f->setDateFormat(NSString::fromUTF8(pattern));
    return f;
}

std::string format(const char* pattern, double seconds)
{
    return NSString::toUTF8(gmtFormatter(pattern)->stringFromDate(NSDate::dateWithTimeIntervalSince1970(seconds)));
}

TEST(NSDateFormatter, FieldsAreTruncatedNeverRounded)
{
    struct Case {
        const char* pattern;
        double seconds;
        const char* expected;
    } cases[] = {
        {"ss.SS", 0.999, "00.99"},
        {"ss.SSS", 0.9999, "00.999"},
        {"ss.S", 0.96, "00.9"},
        {"ss", 49.75, "49"},
        {"ss", 59.9999999, "59"},
        {"HH:mm:ss.SS", 3725.5, "01:02:05.50"},
        {"H:mm:ss", 3725.5, "1:02:05"},
        {"HH:mm:ss", 90061, "01:01:01"},
        {"HH:mm:ss", 360000, "04:00:00"},
        {"mm:ss", 3725.5, "02:05"},
        {"HH:mm:ss.SS", 7.655, "00:00:07.65"},
        // Before the epoch the fields are those of the earlier instant, as a date.
        {"HH:mm:ss.SS", -0.25, "23:59:59.75"},
        {"yyyy-MM-dd HH:mm", 0, "1970-01-01 00:00"},
        {"'at' HH 'o''clock'", 7200, "at 02 o'clock"},
        {"!!!*:mm:ss", 3725.5, "!!!*:02:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.pattern, c.seconds), c.expected) << c.pattern << " at " << c.seconds;
}

TEST(NSDateFormatter, ExtremeInstantsClampAndNaNGivesNoText)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(format("HH:mm:ss", 1e300), format("HH:mm:ss", inf));
    EXPECT_EQ(format("HH:mm:ss", -1e300), format("HH:mm:ss", -inf));
    EXPECT_FALSE(format("HH:mm:ss", inf).empty());
    EXPECT_EQ(format("HH:mm:ss", std::nan("")), "");
    // Large but representable instants still format exactly.
    EXPECT_EQ(format("HH:mm:ss", 1e12 + 3725), "02:48:45");
}

TEST(NSDateFormatter, PatternLocaleAndZoneChangesTakeEffect)
{
    auto f = gmtFormatter("HH:mm");
    const auto date = NSDate::dateWithTimeIntervalSince1970(3600);
    EXPECT_EQ(f->stringFromDate(date), u"01:00");
    f->setDateFormat(u"mm:ss");
    EXPECT_EQ(f->dateFormat(), u"mm:ss");
    EXPECT_EQ(f->stringFromDate(date), u"00:00");
    f->setDateFormat(u"HH:mm");
    f->setTimeZone(NSTimeZone::timeZoneForSecondsFromGMT(-5400));
    EXPECT_EQ(f->stringFromDate(date), u"23:30");
    f->setTimeZone(NSTimeZone::timeZoneWithName("Asia/Kolkata"));
    EXPECT_EQ(f->stringFromDate(date), u"06:30");
    f->setDateFormat(u"EEEE d MMMM");
    f->setLocale(NSLocale::localeWithLocaleIdentifier("de_DE"));
    EXPECT_EQ(f->stringFromDate(date), u"Donnerstag 1 Januar");
}

TEST(NSDateFormatter, UnknownZoneIsRefusedAndRejectedPatternGivesNoText)
{
    EXPECT_EQ(NSTimeZone::timeZoneWithName("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(NSTimeZone::timeZoneWithName(""), nullptr);
    ASSERT_NE(NSTimeZone::timeZoneWithName("GMT"), nullptr);
    EXPECT_EQ(NSTimeZone::timeZoneWithName("GMT")->secondsFromGMT(), 0);
    EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(19 * 3600), nullptr);
    EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(3600 + 1800)->secondsFromGMT(), 5400);
    EXPECT_EQ(format("HH:jj", 0), "");
}

} // namespace
