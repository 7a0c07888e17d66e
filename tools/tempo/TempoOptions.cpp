#include "TempoOptions.h"

#include "foundation/NSDateFormatter.h"
#include "foundation/NSString.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

// A decimal that a double holds; nullopt when malformed or out of range.
std::optional<double> toDouble(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const std::string& text)
{
    if (text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return toDouble(text);
}

std::optional<std::uint64_t> parseUnsigned(const std::string& text)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

} // namespace

std::optional<double> parseDuration(const std::string& text)
{
    static const std::regex clock(R"((?:(\d+):)?(\d+):(\d+(?:\.\d+)?))");
    std::smatch m;
    if (std::regex_match(text, m, clock)) {
        const auto hours = m[1].matched ? toDouble(m[1]) : 0.0;
        const auto minutes = toDouble(m[2]);
        const auto seconds = toDouble(m[3]);
        if (!hours || !minutes || !seconds)
            return std::nullopt;
        if (*minutes >= 60 && m[1].matched)
            return std::nullopt;
        if (*seconds >= 60)
            return std::nullopt;
        const double total = *hours * 3600 + *minutes * 60 + *seconds;
        return std::isfinite(total) ? std::optional(total) : std::nullopt;
    }
    return parseNumber(text);
}

std::optional<NSDate> parseDate(const std::string& text, NSDate now)
{
    std::smatch m;
    if (!text.empty() && text[0] == '@') {
        static const std::regex epoch(R"(@(-?\d+(?:\.\d+)?))");
        if (!std::regex_match(text, m, epoch))
            return std::nullopt;
        const auto seconds = toDouble(m[1]);
        if (!seconds)
            return std::nullopt;
        return NSDate::dateWithTimeIntervalSince1970(*seconds);
    }
    static const std::regex timeOfDay(R"((\d{1,2}):(\d{2})(?::(\d{2}))?)");
    if (std::regex_match(text, m, timeOfDay)) {
        const int h = std::stoi(m[1]), min = std::stoi(m[2]), s = m[3].matched ? std::stoi(m[3]) : 0;
        if (h > 23 || min > 59 || s > 59)
            return std::nullopt;
        const std::time_t nowSeconds = static_cast<std::time_t>(std::floor(now.timeIntervalSince1970()));
        std::tm local{};
        localtime_r(&nowSeconds, &local);
        local.tm_hour = h;
        local.tm_min = min;
        local.tm_sec = s;
        local.tm_isdst = -1;
        std::time_t at = std::mktime(&local);
        if (at == -1)
            return std::nullopt;
        if (static_cast<double>(at) <= now.timeIntervalSince1970()) { // already passed today: tomorrow
            local.tm_mday += 1;
            local.tm_isdst = -1;
            at = std::mktime(&local);
        }
        return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(at));
    }
    static const std::regex full(R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(Z|[+-]\d{2}:?\d{2})?)");
    if (!std::regex_match(text, m, full))
        return std::nullopt;
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
    if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
        return std::nullopt;
    const std::tm asGiven = t;
    std::time_t at;
    if (!m[7].matched) {
        t.tm_isdst = -1;
        at = std::mktime(&t);
    } else {
        at = timegm(&t);
        const std::string zone = m[7];
        if (zone != "Z") {
            const std::string digits = std::regex_replace(zone.substr(1), std::regex(":"), "");
            const int offset = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
            if (std::stoi(digits.substr(0, 2)) > 18 || std::stoi(digits.substr(2, 2)) > 59)
                return std::nullopt;
            at -= zone[0] == '+' ? offset : -offset;
        }
    }
    // mktime and timegm normalise 31 February into March; a date that moved was not a date.
    if (at == -1 || t.tm_mday != asGiven.tm_mday || t.tm_mon != asGiven.tm_mon)
        return std::nullopt;
    return NSDate::dateWithTimeIntervalSince1970(static_cast<double>(at));
}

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
  --help                this text
  --version             the version

Keys: space start/pause, r reset, + / - add or take ten seconds, q quit.
On a terminal the time is redrawn on one line and counting waits for space. Otherwise each new
text is printed on its own line, counting starts at once, and a countdown exits when it ends.

Exit status: 0; 2 for a bad argument; 128+N when ended by signal N; 141 when the output was closed.
)";
}

std::optional<TempoOptions> TempoOptions::parse(const std::vector<std::string>& args, std::string& error)
{
    TempoOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--countdown") {
            if (!value(v))
                return std::nullopt;
            options.countdown = parseDuration(v);
            if (!options.countdown) {
                error = "--countdown: not a time in seconds: " + v;
                return std::nullopt;
            }
        } else if (arg == "--to") {
            if (!value(v))
                return std::nullopt;
            options.countdownTo = parseDate(v, NSDate::date());
            if (!options.countdownTo) {
                error = "--to: not a date (HH:MM, YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM] or @SECONDS): " + v;
                return std::nullopt;
            }
        } else if (arg == "--format") {
            if (!value(v))
                return std::nullopt;
            options.format = NSString::fromUTF8(v);
            auto probe = NSDateFormatter::init();
            probe->setDateFormat(options.format);
            if (options.format.empty() || probe->stringFromDate(NSDate::dateWithTimeIntervalSince1970(0)).empty()) {
                error = "--format: not a usable time pattern: " + v;
                return std::nullopt;
            }
        } else if (arg == "--beyond-24") {
            options.beyond24 = true;
        } else if (arg == "--template") {
            if (!value(v))
                return std::nullopt;
            options.templateText = NSString::fromUTF8(v);
        } else if (arg == "--range") {
            if (!value(v))
                return std::nullopt;
            const auto comma = v.find(',');
            auto loc = comma == std::string::npos ? std::nullopt : parseUnsigned(v.substr(0, comma));
            auto len = comma == std::string::npos ? std::nullopt : parseUnsigned(v.substr(comma + 1));
            if (!loc || !len) {
                error = "--range: expected LOC,LEN (two whole numbers): " + v;
                return std::nullopt;
            }
            options.range = NSMakeRange(*loc, *len);
        } else if (arg == "--highlight") {
            options.highlight = true;
        } else if (arg == "--reset-after-finish") {
            options.resetAfterFinish = true;
        } else if (arg == "--stats") {
            options.stats = true;
        } else {
            error = "unknown argument: " + arg + " (see tempo --help)";
            return std::nullopt;
        }
    }
    if (options.help || options.version)
        return options;
    if (options.countdown && options.countdownTo) {
        error = "--countdown and --to cannot be used together";
        return std::nullopt;
    }
    if (options.templateText.has_value() != options.range.has_value()) {
        error = "--template and --range go together";
        return std::nullopt;
    }
    if (options.range && !NSRangeFitsLength(*options.range, options.templateText->size())) {
        error = "--range: lies outside the template (" + std::to_string(options.templateText->size()) + " UTF-16 code units)";
        return std::nullopt;
    }
    if (options.range && options.range->length == 0) {
        error = "--range: LEN must be above 0";
        return std::nullopt;
    }
    if (options.highlight && !options.templateText) {
        error = "--highlight needs --template and --range";
        return std::nullopt;
    }
    return options;
}
