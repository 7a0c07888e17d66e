/*
 * Formats instants with NSDateFormatter and compares the text with literals or with ICU run by
 * itself. The formatter has two paths, time fields it writes directly and everything it passes to
 * ICU, and formatsTimeFieldsDirectly tells which one a setting takes. Both must give the same
 * text, so engineText supplies ICU's answer for the comparisons. Some tests change one formatter
 * between calls, where text from an earlier pattern, locale or zone would show.
 */
#include "foundation/NSDateFormatter.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Locale, zone and pattern are all set explicitly, so the expected texts do not depend on the
// machine's own settings.
std::shared_ptr<NSDateFormatter> gmtFormatter(const char* pattern)
{
    auto f = NSDateFormatter::init();
    f->setLocale(NSLocale::localeWithLocaleIdentifier("en_GB"));
    f->setTimeZone(NSTimeZone::timeZoneWithName("GMT"));
    f->setDateFormat(NSString::fromUTF8(pattern));
    return f;
}

// Makes a new formatter for every call, so no case sees what another one set.
std::string format(const char* pattern, double seconds)
{
    return NSString::toUTF8(gmtFormatter(pattern)->stringFromDate(NSDate::dateWithTimeIntervalSince1970(seconds)));
}

TEST(NSDateFormatter, FieldsAreTruncatedNeverRounded)
{
    // Hours are those of the day, not a running total: 90061 seconds is one day, 1 hour, 1 minute
    // and 1 second, hence 01:01:01, and 360000 is 100 hours, 4 past the fourth midnight.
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
    // The two comparisons above would also hold between empty texts; this rules that out for the
    // upper end.
    EXPECT_FALSE(format("HH:mm:ss", inf).empty());
    EXPECT_EQ(format("HH:mm:ss", std::nan("")), "");
    // Large but representable instants still format exactly.
    EXPECT_EQ(format("HH:mm:ss", 1e12 + 3725), "02:48:45");
}

TEST(NSDateFormatter, PatternLocaleAndZoneChangesTakeEffect)
{
    // One formatter is kept throughout, so each setter has to show in the next stringFromDate.
    auto f = gmtFormatter("HH:mm");
    const auto date = NSDate::dateWithTimeIntervalSince1970(3600);
    EXPECT_EQ(f->stringFromDate(date), u"01:00");
    f->setDateFormat(u"mm:ss");
    EXPECT_EQ(f->dateFormat(), u"mm:ss");
    EXPECT_EQ(f->stringFromDate(date), u"00:00");
    f->setDateFormat(u"HH:mm");
    // 3600 - 5400 is -1800, half an hour before midnight on the previous day. Kolkata, at +5:30,
    // then turns 01:00 GMT into 06:30.
    f->setTimeZone(NSTimeZone::timeZoneForSecondsFromGMT(-5400));
    EXPECT_EQ(f->stringFromDate(date), u"23:30");
    f->setTimeZone(NSTimeZone::timeZoneWithName("Asia/Kolkata"));
    EXPECT_EQ(f->stringFromDate(date), u"06:30");
    f->setDateFormat(u"EEEE d MMMM");
    // Only the locale changes after the pattern is set, and the day and month names must follow
    // it.
    f->setLocale(NSLocale::localeWithLocaleIdentifier("de_DE"));
    EXPECT_EQ(f->stringFromDate(date), u"Donnerstag 1 Januar");
}

TEST(NSDateFormatter, UnknownZoneIsRefusedAndRejectedPatternGivesNoText)
{
    EXPECT_EQ(NSTimeZone::timeZoneWithName("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(NSTimeZone::timeZoneWithName(""), nullptr);
    for (const char* fixed : {"GMT", "UTC", "Etc/GMT", "Etc/UTC"}) { // known without asking ICU: ICU knows them
        ASSERT_NE(NSTimeZone::timeZoneWithName(fixed), nullptr) << fixed;
        EXPECT_EQ(NSTimeZone::timeZoneWithName(fixed)->secondsFromGMT(), 0) << fixed;
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fixed));
        // For an unknown name createTimeZone returns its unknown zone, not null, so the result is
        // compared with that.
        EXPECT_NE(*zone, icu::TimeZone::getUnknown()) << fixed;
    }
    EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(19 * 3600), nullptr);
    EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(3600 + 1800)->secondsFromGMT(), 5400);
    // ICU does not accept j in a pattern, and the whole text is then empty, without even the hour
    // before it.
    EXPECT_EQ(format("HH:jj", 0), "");
}

// ICU by itself, as the formatter sets it up: the text every other path must give.
std::u16string engineText(const char* locale, const char* zone, const std::u16string& pattern, double seconds)
{
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone passed to it.
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(zone), icu::Locale(locale), status);
    calendar.setLenient(true);
    icu::SimpleDateFormat format(icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())),
                                 icu::Locale(locale), status);
    // setCalendar copies the calendar, so the time set on it afterwards counts only because format
    // is handed this same calendar below.
    format.setCalendar(calendar);
    // ICU counts in milliseconds, so the limits of the clamp are milliseconds too.
    calendar.setTime(std::clamp(seconds * 1000.0, -183'882'168'921'600'000.0, 183'882'168'921'600'000.0), status);
    icu::UnicodeString out;
    format.format(calendar, out, nullptr, status);
    // ICU calls do nothing once status holds a failure, so this one check covers all the steps
    // above.
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return std::u16string(out.getBuffer(), out.getBuffer() + out.length());
}

// Hour, minute, second and fraction fields with literals in GMT are written without ICU where
// its digits are ASCII; the text must be ICU's own, character for character.
TEST(NSDateFormatter, TimeFieldsWrittenDirectlyAreTheEnginesText)
{
    // Long runs of a letter test padding, and the quotes test literals: 'H:mm' is plain text, a
    // doubled quote is one quote, and 'a''b'ss is a'b followed by the seconds.
    const std::u16string patterns[] = {
        u"HH:mm:ss",     u"HH:mm:ss.SS",   u"H:m:s.S",        u"mm:ss.SSS",      u"ss.SSSS",
        u"HHHHHHHHHHHH", u"SSSSSSSSSSSS",  u"!!!*:mm:ss",     u"'at' HH 'o''clock'", u"''HH''",
        u"'H:mm' ss",    u"HH-mm_ss/SS",   u"'\u00e9t\u00e9 ' HH", u"",                u"'a''b'ss",
    };
    // Many lie just under a full second, minute, hour or day, where rounding would carry. Those
    // below zero must go down to the earlier second: -0.25 is 23:59:59, not 00:00:00.
    const double instants[] = {0,       0.0004, 0.999,     0.9999999, 1,           59.9999999, 3599.999,  3725.5,
                               86399.99, 86400,  90061.25, 7.655,     -0.25,       -0.0000001, -86400.5, 1e9 + 0.123,
                               1e12 + 3725, -1e12 - 0.001, 1.1e12 + 0.0625};
    for (const char* locale : {"en_GB", "de_DE", "ja_JP@calendar=japanese", "th_TH", "he_IL", "ar", "ar_MA", "ur_PK", "bn_BD",
                               "my_MM", "fr_FR@numbers=fullwide", "", "en", "en_US", "en_US_POSIX"}) {
        auto formatter = NSDateFormatter::init();
        formatter->setLocale(NSLocale::localeWithLocaleIdentifier(locale));
        formatter->setTimeZone(NSTimeZone::timeZoneWithName("GMT"));
        for (const std::u16string& pattern : patterns) {
            // The formatter stays the same for all patterns of a locale, so replacing a pattern is
            // tested along the way.
            formatter->setDateFormat(pattern);
            for (double seconds : instants)
                EXPECT_EQ(NSString::toUTF8(formatter->stringFromDate(NSDate::dateWithTimeIntervalSince1970(seconds))),
                          NSString::toUTF8(engineText(locale, "GMT", pattern, seconds)))
                    << NSString::toUTF8(pattern) << " in " << locale << " at " << seconds;
        }
    }
    // The comparisons above would pass even if ICU wrote every text; these two show that the
    // direct path is really taken.
    EXPECT_TRUE(gmtFormatter("HH:mm:ss.SS")->formatsTimeFieldsDirectly());
    EXPECT_TRUE(gmtFormatter("!!!*:mm:ss 'o''clock'")->formatsTimeFieldsDirectly());
}

// Everything else stays with ICU: other fields, other zones, digits other than ASCII, and
// patterns whose reading is ICU's business (an unclosed quote, letters beyond ASCII).
TEST(NSDateFormatter, EverythingElseIsLeftToTheEngine)
{
    struct Case {
        const char* locale;
        const char* zone;
        const char16_t* pattern;
    } cases[] = {
        {"en_GB", "GMT", u"hh:mm a"},
        {"en_GB", "GMT", u"yyyy HH:mm"},
        {"en_GB", "GMT", u"HH:mm 'open"},
        {"en_GB", "GMT", u"HH\u00e9mm"},
        {"en_GB", "Europe/London", u"HH:mm:ss"},
        {"ar_EG", "GMT", u"HH:mm:ss.SS"},
        {"fa_IR", "GMT", u"HH:mm:ss"},
        {"hi_IN@numbers=deva", "GMT", u"HH:mm:ss"},
        {"th_TH@numbers=thai", "GMT", u"HH:mm:ss"},
        {"zh@numbers=hanidec", "GMT", u"HH:mm:ss.SS"},
        {"en_GB@numbers=arab", "GMT", u"HH:mm:ss"},
    };
    for (const Case& c : cases) {
        auto formatter = NSDateFormatter::init();
        formatter->setLocale(NSLocale::localeWithLocaleIdentifier(c.locale));
        formatter->setTimeZone(NSTimeZone::timeZoneWithName(c.zone));
        formatter->setDateFormat(c.pattern);
        // The path is checked first, then the text, since a setting left to ICU must still give
        // ICU's result.
        EXPECT_FALSE(formatter->formatsTimeFieldsDirectly()) << c.locale << " " << NSString::toUTF8(c.pattern);
        for (double seconds : {3725.5, 1e12 + 0.25, -0.25})
            EXPECT_EQ(NSString::toUTF8(formatter->stringFromDate(NSDate::dateWithTimeIntervalSince1970(seconds))),
                      NSString::toUTF8(engineText(c.locale, c.zone, c.pattern, seconds)))
                << c.locale << " " << NSString::toUTF8(c.pattern);
    }
}

// Swapping between a direct pattern and one ICU must read hands ICU the pattern of the moment.
TEST(NSDateFormatter, SwappedPatternsReachTheEngine)
{
    // 3725.5 is 01:02:05. A direct pattern sits between two for ICU, so an ICU still holding the
    // first would answer "1970 01" where "01 02" is due.
    auto f = gmtFormatter("yyyy HH");
    const auto date = NSDate::dateWithTimeIntervalSince1970(3725.5);
    EXPECT_EQ(f->stringFromDate(date), u"1970 01");
    f->setDateFormat(u"mm:ss");
    EXPECT_EQ(f->stringFromDate(date), u"02:05");
    f->setDateFormat(u"MM mm");
    EXPECT_EQ(f->stringFromDate(date), u"01 02");
    f->setDateFormat(u"ss");
    // The pattern stays "ss" and the locale alone moves it from the direct path to ICU, which
    // writes 05 in Arabic-Indic digits.
    f->setLocale(NSLocale::localeWithLocaleIdentifier("ar_EG"));
    EXPECT_EQ(f->stringFromDate(date), u"\u0660\u0665");
}

} // namespace
