/*
 * Converts between a double counting seconds and ISO text through decimal strings, so the fraction
 * is never scaled or rounded as a number. Writing splits the double's shortest decimal at the
 * point, turns a negative value into a lower whole second plus a forward fraction, and does the
 * calendar work in 64-bit integers. Reading moves one cursor through the text, rebuilds the whole
 * seconds, and joins the fraction digits back on for a single conversion at the end.
 */
#include "foundation/ISO8601Date.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kReferenceDate1970 = 978'307'200;

// 1 - 0.F in decimal, for the digits F of a fraction whose last digit is not 0.
std::string complementOfFraction(std::string_view digits)
{
    std::string out(digits);
    for (char& c : out)
        c = static_cast<char>('9' - (c - '0'));
    // Nines' complement plus one in the last place: "25" becomes "74", then "75". A last digit
    // other than 0 complements to at most 8, so the increment never carries. The digits must not
    // be empty.
    out.back() = static_cast<char>(out.back() + 1);
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
    // and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here, and (153 * month + 2) / 5 is the number of days before it: April
    // gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes
    // 145999 and yields year 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table directly.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

} // namespace

std::optional<std::string> ISO8601Date::stringFromReferenceDateInterval(double interval)
{
    if (!std::isfinite(interval) || std::abs(interval) >= kLimit || (interval == 0 && std::signbit(interval)))
        return std::nullopt;
    // The shortest decimal that reads back as this double gives the whole seconds and the fraction.
    char buffer[400];
    // Fixed notation keeps exponents out, which the split at the point relies on. A tiny value
    // such as 5e-324 prints 323 zeros after the point and still fits.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, interval, std::chars_format::fixed);
    if (ec != std::errc())
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.starts_with('-');
    if (negative)
        text.remove_prefix(1);
    const std::size_t point = text.find('.');
    std::int64_t whole = 0;
    std::from_chars(text.data(), text.data() + std::min(point, text.size()), whole);
    std::string fraction(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
    if (negative) {
        // Calendar fractions run forward, so a second is borrowed: -1.25 becomes whole -2 with
        // fraction "75".
        whole = -whole;
        if (!fraction.empty()) {
            --whole;
            fraction = complementOfFraction(fraction);
        }
    }
    const std::int64_t seconds = whole + kReferenceDate1970;
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // The remainder takes the sign of the seconds; -1 must become second 86399 of day -1, which is
    // 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);

    char date[64];
    int n;
    if (year >= 0 && year <= 9999)
        n = std::snprintf(date, sizeof date, "%04lld", static_cast<long long>(year));
    else
        n = std::snprintf(date, sizeof date, "%+05lld", static_cast<long long>(year));
    n += std::snprintf(date + n, sizeof date - n, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                       static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                       static_cast<long long>(secondOfDay % 60));
    std::string out(date, static_cast<std::size_t>(n));
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

std::optional<double> ISO8601Date::referenceDateIntervalFromString(std::string_view s)
{
    std::size_t i = 0;
    // Reads exactly `count` digits; the cursor moves only on success.
    auto digits = [&](std::size_t count, std::int64_t& value) {
        if (i + count > s.size())
            return false;
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        i += count;
        return true;
    };
    auto literal = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };

    std::int64_t sign = 1;
    std::int64_t year = 0;
    if (literal('+') || (s.starts_with('-') && (sign = -1, ++i, true))) {
        // Expanded years carry a sign and at least four digits.
        std::size_t start = i;
        // Nine digits at most keep the later seconds arithmetic within 64 bits. A tenth stays
        // unread and fails the '-' check below.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9)
            year = year * 10 + (s[i++] - '0');
        if (i - start < 4)
            return std::nullopt;
        year *= sign;
    } else if (!digits(4, year)) {
        return std::nullopt;
    }
    std::int64_t month, day, hour, minute, second;
    if (!literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) || !literal('T') || !digits(2, hour) ||
        !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return std::nullopt;
    // The month is tested before daysInMonth uses it as an index. Second 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, unsigned(month)) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::string_view fraction;
    if (literal('.')) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == start)
            return std::nullopt;
        fraction = s.substr(start, i - start);
        // Drops trailing zeros, as complementOfFraction needs: "500" becomes "5", and "000"
        // becomes empty because npos + 1 is 0.
        fraction.remove_suffix(fraction.size() - (fraction.find_last_not_of('0') + 1));
    }

    std::int64_t offsetSeconds = 0;
    if (literal('Z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        std::int64_t offsetSign = s[i] == '-' ? -1 : 1;
        ++i;
        std::int64_t oh, om;
        if (!digits(2, oh))
            return std::nullopt;
        // The result is ignored, so the colon is optional: "+0530" reads like "+05:30".
        literal(':');
        if (!digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = offsetSign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    const std::int64_t whole = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second -
                               offsetSeconds - kReferenceDate1970;
    // The fraction read exactly: the nearest double to whole + 0.fraction, however many digits.
    std::string decimal;
    // Undoes the writer's borrow: whole -2 with fraction "75" becomes "-1.25", and whole -1
    // becomes "-0.25".
    if (whole < 0 && !fraction.empty())
        decimal = "-" + std::to_string(-(whole + 1)) + "." + complementOfFraction(fraction);
    else
        decimal = std::to_string(whole) + (fraction.empty() ? "" : ".") + std::string(fraction);
    double interval = 0;
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), interval);
    return interval;
}
