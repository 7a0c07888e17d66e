/*
 * Turns the command line into a TempoOptions or a one-line error. parse() gives the option parser
 * one callback per option; a callback checks its own value and throws UsageError, while rules that
 * join several options wait until all arguments are read, so the order on the command line does
 * not matter. Durations and dates are cut into fields by Scanner, and small helpers then convert
 * the fields and check their ranges. The date forms all end as an NSDate counted from 1970.
 */
#include "TempoOptions.h"

#include "OptionParser.h"

#include "TempoLabel/TempoLabel.h"
#include "foundation/NSDateFormatter.h"
#include "foundation/NSString.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// Reads a text left to right, one field after another. Every form tempo accepts is a fixed
// sequence of fields, so nothing is ever tried twice: the time taken grows with the length of
// the text and the stack not at all, whatever the user typed.
class Scanner {
public:
    // Keeps a view, not a copy: the text must outlive the scanner and the fields it hands out.
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    bool skip(char c)
    {
        if (atEnd() || text_[at_] != c)
            return false;
        ++at_;
        return true;
    }
    // The next character if it is one of `set`, taken; otherwise 0 and nothing taken.
    char skipOneOf(std::string_view set)
    {
        if (atEnd() || set.find(text_[at_]) == std::string_view::npos)
            return 0;
        return text_[at_++];
    }
    // A run of `least` to `most` digits; nullopt (and nothing taken) for a shorter run. A longer
    // run is cut at `most`, which leaves a digit for the next field to refuse.
    std::optional<std::string_view> digits(std::size_t least = 1, std::size_t most = std::string_view::npos)
    {
        std::size_t end = at_;
        // For example, digits(2, 2) on "123" returns "12" and stays before the "3", so a following
        // skip(':') fails.
        while (end < text_.size() && end - at_ < most && text_[end] >= '0' && text_[end] <= '9')
            ++end;
        if (end - at_ < least)
            return std::nullopt;
        const std::string_view run = text_.substr(at_, end - at_);
        at_ = end;
        return run;
    }
    // DIGITS[.DIGITS]
    std::optional<std::string_view> decimal()
    {
        const std::size_t start = at_;
        if (!digits())
            return std::nullopt;
        // A dot needs a digit after it. "1.5" is taken whole; for "1." the digit and the dot are
        // already consumed, so the position goes back to the start and nothing counts as taken.
        if (skip('.') && !digits()) {
            at_ = start;
            return std::nullopt;
        }
        return text_.substr(start, at_ - start);
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A decimal that a double holds; nullopt when malformed or out of range.
std::optional<double> toDouble(std::string_view text)
{
    // strtod turns an empty string into 0 with no error and an end pointer at the NUL, so the
    // checks below would let it through as a zero.
    if (text.empty())
        return std::nullopt;
    const std::string copy(text); // strtod needs the terminating NUL
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // The end pointer shows how much strtod used: "1.2.3" stops at the second dot and a lone "."
    // is not converted at all, so both are refused. errno catches a value out of range.
    if (errno != 0 || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const std::string& text)
{
    // Keeps out what strtod would accept by itself: signs, exponents, hexadecimal, "inf" and
    // leading spaces. Looser than Scanner::decimal(), as "5." and ".5" both pass here.
    if (text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return toDouble(text);
}

std::optional<std::uint64_t> parseUnsigned(const std::string& text)
{
    // Eighteen digits reach at most 999999999999999999, well inside 64 bits, so stoull cannot
    // throw for the range; the other two tests rule out its throw for text without a number.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// A run of at most a few digits, as the date fields are.
int smallNumber(std::string_view digits)
{
    // Checks neither the characters nor overflow. Callers pass runs of two to four digits, or one
    // for an hour, that Scanner::digits() has already matched.
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// An argument as an error line repeats it: a pasted page of digits is not echoed whole.
std::string shown(const std::string& text)
{
    constexpr std::size_t kMost = 40;
    if (text.size() <= kMost)
        return text;
    std::size_t cut = kMost;
    // text[cut] is the first byte left out. In UTF-8 the later bytes of a character have the top
    // bits 10, so the cut moves back to a first byte: with a three-byte character at 39 to 41, it
    // goes from 40 to 39 and the character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) // not inside a character
        --cut;
    return text.substr(0, cut) + "… (" + std::to_string(text.size()) + " bytes)";
}

} // namespace

std::optional<double> parseDuration(const std::string& text)
{
    // [HOURS:]MINUTES:SECONDS[.FRACTION]
    Scanner scan(text);
    const auto first = scan.digits();
    // Without digits and a colon at the front this is a plain count of seconds, and parseNumber
    // starts again from the whole text, whatever the scanner has taken.
    if (!first || !scan.skip(':'))
        return parseNumber(text);
    std::optional<std::string_view> hours, minutes, seconds;
    const auto second = scan.decimal();
    // Only a second colon tells what the first field was. "1:30" is minutes and seconds, 90 in
    // all; "1:02:03" has hours in front, 3600 + 120 + 3 = 3723.
    if (second && scan.skip(':')) {
        hours = first;
        minutes = second;
        seconds = scan.decimal();
    } else {
        minutes = first;
        seconds = second;
    }
    // The middle field was read as a decimal before its role was known, so "1:2.5:3" gets this far
    // and its fractional minutes are refused here. Both branches set minutes, so it can be
    // dereferenced.
    if (!seconds || !scan.atEnd() || minutes->find('.') != std::string_view::npos)
        return std::nullopt;
    const auto h = hours ? toDouble(*hours) : 0.0;
    const auto m = toDouble(*minutes);
    const auto s = toDouble(*seconds);
    if (!h || !m || !s)
        return std::nullopt;
    // Minutes stop at 59 only when hours stand before them: "90:00" is 5400 seconds, but "1:90:00"
    // is refused.
    if ((*m >= 60 && hours) || *s >= 60)
        return std::nullopt;
    const double total = *h * 3600 + *m * 60 + *s;
    // Each field is finite by now, yet a huge hour count times 3600 can still overflow to
    // infinity.
    return std::isfinite(total) ? std::optional(total) : std::nullopt;
}

namespace {

// @[-]SECONDS[.FRACTION]
std::optional<NSDate> parseEpoch(const std::string& text)
{
    Scanner scan(text);
    if (!scan.skip('@'))
        return std::nullopt;
    // decimal() takes no sign, so the minus is remembered here and applied at the end: "@-1.5" is
    // a second and a half before 1970.
    const bool negative = scan.skip('-');
    const auto number = scan.decimal();
    if (!number || !scan.atEnd())
        return std::nullopt;
    const auto seconds = toDouble(*number);
    if (!seconds)
        return std::nullopt;
    return NSDate::dateWithTimeIntervalSince1970(negative ? -*seconds : *seconds);
}

// H[H]:MM[:SS], the next such time of day (local) after `now`.
std::optional<NSDate> parseTimeOfDay(const std::string& text, NSDate now)
{
    Scanner scan(text);
    const auto hours = scan.digits(1, 2);
    if (!hours || !scan.skip(':'))
        return std::nullopt;
    const auto minutes = scan.digits(2, 2);
    std::optional<std::string_view> seconds;
    // The seconds are read only after a second colon, so "12:30" passes without them while
    // "12:30:" is refused.
    if (minutes && scan.skip(':') && !(seconds = scan.digits(2, 2)))
        return std::nullopt;
    if (!minutes || !scan.atEnd())
        return std::nullopt;
    const int h = smallNumber(*hours), min = smallNumber(*minutes), s = seconds ? smallNumber(*seconds) : 0;
    if (h > 23 || min > 59 || s > 59)
        return std::nullopt;
    // floor, because a cast alone would round a time before 1970 towards zero, to a later second.
    const std::time_t nowSeconds = static_cast<std::time_t>(std::floor(now.timeIntervalSince1970()));
    std::tm local{};
    // Starting from today's local date leaves just the time of day to replace.
    localtime_r(&nowSeconds, &local);
    local.tm_hour = h;
    local.tm_min = min;
    local.tm_sec = s;
    // The flag from localtime_r describes the present moment; -1 makes mktime work out whether
    // summer time holds at the requested time.
    local.tm_isdst = -1;
    std::time_t at = std::mktime(&local);
    if (at == -1)
        return std::nullopt;
    // Compared with the unrounded time, and equality counts as passed: at 12:30:00.4, "12:30"
    // means tomorrow.
    if (static_cast<double>(at) <= now.timeIntervalSince1970()) { // already passed today: tomorrow
        // mktime carries a day past the month's end into the next month. Moving the calendar day
        // instead of adding 86400 seconds keeps the wall-clock time when a clock change falls in
        // between, and the flag is reset because the first mktime filled it in.
        local.tm_mday += 1;
        local.tm_isdst = -1;
        at = std::mktime(&local);
    }
    return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(at));
}

// YYYY-MM-DD(T| )HH:MM[:SS][Z|(+|-)HH[:]MM], local time when no zone is given.
std::optional<NSDate> parseCalendarDate(const std::string& text)
{
    Scanner scan(text);
    std::optional<std::string_view> year, month, day, hour, minute, second;
    // The || chain stops at the first field that fails, so the fields are read strictly in order,
    // each at its exact width; the inner parentheses make each assignment happen before its test.
    if (!(year = scan.digits(4, 4)) || !scan.skip('-') || !(month = scan.digits(2, 2)) || !scan.skip('-') ||
        !(day = scan.digits(2, 2)) || !scan.skipOneOf("T ") || !(hour = scan.digits(2, 2)) || !scan.skip(':') ||
        !(minute = scan.digits(2, 2)))
        return std::nullopt;
    if (scan.skip(':') && !(second = scan.digits(2, 2)))
        return std::nullopt;
    bool zoned = false;
    int offset = 0;
    if (scan.skip('Z')) {
        zoned = true;
    } else if (const char sign = scan.skipOneOf("+-")) {
        const auto offsetHours = scan.digits(2, 2);
        // The result is ignored because the colon is optional: "+05:30" and "+0530" both give
        // 19800 seconds.
        scan.skip(':');
        const auto offsetMinutes = scan.digits(2, 2);
        if (!offsetHours || !offsetMinutes || smallNumber(*offsetHours) > 18 || smallNumber(*offsetMinutes) > 59)
            return std::nullopt;
        zoned = true;
        offset = (smallNumber(*offsetHours) * 3600 + smallNumber(*offsetMinutes) * 60) * (sign == '+' ? 1 : -1);
    }
    if (!scan.atEnd())
        return std::nullopt;
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so the range test below expects months 0
    // to 11.
    t.tm_year = smallNumber(*year) - 1900;
    t.tm_mon = smallNumber(*month) - 1;
    t.tm_mday = smallNumber(*day);
    t.tm_hour = smallNumber(*hour);
    t.tm_min = smallNumber(*minute);
    t.tm_sec = second ? smallNumber(*second) : 0;
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
        return std::nullopt;
    // Both conversions rewrite t in place, so the fields as typed are kept for the comparison
    // after them.
    const std::tm asGiven = t;
    std::time_t at;
    if (zoned) {
        // Reads the fields as if they were UTC, then takes the offset away: 12:00+02:00 becomes
        // 12:00 less 7200 seconds, which is 10:00 UTC.
        at = timegm(&t);
        if (at != -1)
            at -= offset;
    } else {
        t.tm_isdst = -1;
        at = std::mktime(&t);
    }
    // mktime and timegm normalise 31 February into March; a date that moved was not a date.
    if (at == -1 || t.tm_mday != asGiven.tm_mday || t.tm_mon != asGiven.tm_mon)
        return std::nullopt;
    return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(at));
}

// The label shows whole hours up to the largest 32-bit count, and counts down to a date at most
// that many seconds ahead; past those it would show or end at another time than the one asked for.
constexpr double kLongestCountdown = 2147483647.0 * 3600;
constexpr double kLongestCountdownToDate = 2147483647.0;

} // namespace

std::optional<NSDate> parseDate(const std::string& text, NSDate now)
{
    // The forms cannot be confused, so the order of trying them does not change the result: '@'
    // marks an epoch, a time of day has its colon after one or two digits, and a calendar date
    // opens with four digits.
    if (!text.empty() && text[0] == '@')
        return parseEpoch(text);
    if (auto date = parseTimeOfDay(text, now))
        return date;
    return parseCalendarDate(text);
}

// The text is a raw literal, printed with the spacing it has here. It restates by hand the options
// and forms accepted by the parsers in this file, so a change to them needs one here too.
const char* TempoOptions::usage()
{
    return R"(usage: tempo [OPTIONS]
A stopwatch (the default) or a countdown in the terminal, drawn by a TempoLabel.

  --countdown SECONDS   count down from SECONDS (90, 1.5, 1:30 or 1:00:00)
  --to DATE             count down to DATE: HH:MM[:SS] (the next such time today or
                        tomorrow), YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM] or @EPOCH-SECONDS;
                        the count is taken when it first starts
  --format PATTERN      time pattern, Unicode date fields (default HH:mm:ss;
                        HH:mm:ss.SS shows hundredths and ticks a hundred times a second)
  --beyond-24           let the hours run past 24
  --template TEXT --range LOC,LEN
                        show the time inside TEXT, replacing LEN UTF-16 code units at LOC
                        (give LEN the length of the formatted time)
  --highlight           with --template: show the time in bold
  --reset-after-finish  when a countdown ends, go back to its full total
  --stats               on exit, print tick and CPU figures as one JSON line on stderr
  -h, --help            this text
  --version             the version

Keys: space start/pause, r reset, + / - add or take ten seconds, q quit.
On a terminal the time is redrawn on one line and counting waits for space. Otherwise each new
text is printed on its own line, counting starts at once, and a countdown exits when it ends.

Exit status:
    0  success
   64  a bad option or argument
   70  a fault of tempo's own
   71  no file descriptor or memory to spare
   74  standard output cannot be written (full, closed)
  128+N  ended by signal N (130 for ^C); 141 when the output's reader went away
)";
}

std::optional<TempoOptions> TempoOptions::parse(const std::vector<std::string>& args, std::string& error)
{
    TempoOptions options;
    // The callbacks below hold references to options, and two of them to parser; both are locals,
    // so the callbacks must not run after this function returns.
    OptionParser parser("tempo");
    parser.flag({"--help", "-h"}, [&] { options.help = true; })
        .flag({"--version"}, [&] { options.version = true; })
        .value({"--countdown"}, [&](const std::string& v) {
            options.countdown = parseDuration(v);
            if (!options.countdown)
                throw UsageError("--countdown: not a time in seconds: " + shown(v));
            if (*options.countdown > kLongestCountdown)
                throw UsageError("--countdown: longer than the label shows (at most 2147483647 hours): " + shown(v));
        })
        .value({"--to"}, [&](const std::string& v) {
            options.countdownTo = parseDate(v, NSDate::date());
            if (!options.countdownTo)
                throw UsageError("--to: not a date (HH:MM, YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM] or @SECONDS): " + shown(v));
            // Only the far end is limited. A date already past, such as @0, gives a negative
            // interval and is accepted.
            if (options.countdownTo->timeIntervalSinceNow() > kLongestCountdownToDate)
                throw UsageError("--to: further ahead than the label counts down to a date (2147483647 seconds, about 68 years): " +
                                 shown(v));
        })
        .value({"--format"}, [&](const std::string& v) {
            options.format = NSString::fromUTF8(v);
            // Tried on the formatter the label itself builds, in its locale and zone.
            auto probe = TempoLabel::initWithTimerType(TempoLabelTypeStopWatch)->dateFormatter();
            probe->setDateFormat(options.format);
            // An empty format stands for the label's default in TempoOptions, so one given
            // explicitly has to be refused here or it would be silently ignored.
            if (options.format.empty() || probe->stringFromDate(NSDate::dateWithTimeIntervalSince1970(0)).empty())
                throw UsageError("--format: not a usable time pattern: " + shown(v));
        })
        .flag({"--beyond-24"}, [&] { options.beyond24 = true; })
        .value({"--template"}, [&](const std::string& v) { options.templateText = NSString::fromUTF8(v); })
        .value({"--range"}, [&](const std::string& v) {
            const auto comma = v.find(',');
            // Without a comma neither half is parsed; otherwise comma + 1 would wrap to 0 and the
            // whole text would be read as LEN. The split is at the first comma, so "1,2,3" leaves
            // "2,3", which parseUnsigned refuses.
            auto loc = comma == std::string::npos ? std::nullopt : parseUnsigned(v.substr(0, comma));
            auto len = comma == std::string::npos ? std::nullopt : parseUnsigned(v.substr(comma + 1));
            if (!loc || !len)
                throw UsageError("--range: expected LOC,LEN (two whole numbers): " + shown(v));
            options.range = NSMakeRange(*loc, *len);
        })
        .flag({"--highlight"}, [&] { options.highlight = true; })
        .flag({"--reset-after-finish"}, [&] { options.resetAfterFinish = true; })
        .flag({"--stats"}, [&] { options.stats = true; })
        .unknownOption([&](const std::string& option) { throw UsageError("unknown option " + shown(option) + parser.seeHelp()); })
        .arguments([&](const std::string& word) { throw UsageError("unexpected argument " + shown(word) + parser.seeHelp()); });
    try {
        parser.parse(args);
    } catch (const UsageError& e) {
        error = e.what();
        return std::nullopt;
    }
    // Help and version skip the joint checks, so they still work beside options that contradict
    // each other.
    if (options.help || options.version)
        return options;
    if (options.countdown && options.countdownTo) {
        error = "--countdown and --to cannot be used together";
        return std::nullopt;
    }
    // Both or neither: after this test a range implies a template, which is why the next check may
    // dereference templateText.
    if (options.templateText.has_value() != options.range.has_value()) {
        error = "--template and --range go together";
        return std::nullopt;
    }
    // Checked here and not in the --range callback because --template may come later on the
    // command line. size() counts UTF-16 units, the same unit as LOC and LEN.
    if (options.range && !NSRangeFitsLength(*options.range, options.templateText->size())) {
        error = "--range: lies outside the template (" + std::to_string(options.templateText->size()) + " UTF-16 code units)";
        return std::nullopt;
    }
    if (options.range && options.range->length == 0) {
        error = "--range: LEN must be above 0";
        return std::nullopt;
    }
    // Testing the template alone is enough, since the pairing check above has already tied the
    // range to it.
    if (options.highlight && !options.templateText) {
        error = "--highlight needs --template and --range";
        return std::nullopt;
    }
    return options;
}
