/*
 * Sends property-list bytes to the binary or the XML codec and turns decimal text into integers
 * and reals. Input is told apart by its first bytes: a binary signature is looked for first, then
 * a '<' after blanks. The number readers separate text that is not a number from a number out of
 * range, and report the latter through a flag.
 */
#include "foundation/NSPropertyListSerialization.h"

#include "foundation/BinaryPropertyList.h"
#include "foundation/XMLPropertyList.h"

#include <algorithm>
#include <charconv>

namespace {

// For a decimal number that a double cannot hold: whether it is too small (rather than too large),
// judged by the power of ten of its first significant digit.
bool isBelowDoubleRange(std::string_view s)
{
    std::size_t i = s.starts_with('-') ? 1 : 0;
    // For 123e400 the digits give 2 and the sum is 402, too large. For 0.00012e-400 they give -4
    // and the sum is -404, too small.
    std::int64_t power = 0;
    bool significant = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (significant)
            ++power;
        else if (s[i] != '0')
            significant = true;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Later digits no longer move the first significant one, but must still be passed over
            // to reach the exponent.
            if (significant)
                continue;
            --power;
            significant = s[i] != '0';
        }
    }
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        // The cap keeps a long exponent from overflowing the integer, while the loop still
        // consumes its digits.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
    }
    // The sign alone is enough, because the caller asks only about numbers already found to be out
    // of range, which lie far from 1.
    return power + exponent < 0;
}

} // namespace

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithData(std::span<const std::uint8_t> data, std::string* error)
{
    if (BinaryPropertyList::hasSignature(data))
        return BinaryPropertyList::read(data, error);
    // The byte order mark and blanks are skipped only to look for the '<'; the XML reader is given
    // the data from its first byte.
    std::size_t i = 0;
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3;
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i >= data.size() || data[i] != '<') {
        if (error)
            *error = data.empty() ? "empty input is not a property list" : "neither an XML nor a binary property list";
        return std::nullopt;
    }
    return XMLPropertyList::read(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), error);
}

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithBinaryData(std::span<const std::uint8_t> data, std::string* error)
{
    return BinaryPropertyList::read(data, error);
}

std::vector<std::uint8_t> NSPropertyListSerialization::dataWithPropertyList(const NSPropertyList& value, Format format)
{
    return format == Format::Binary ? BinaryPropertyList::write(value) : XMLPropertyList::write(value);
}

std::optional<std::vector<std::uint8_t>> NSPropertyListSerialization::XMLDataWithPropertyList(const NSPropertyList& value, std::string* error)
{
    return XMLPropertyList::writeStrictly(value, error);
}

std::optional<NSPropertyList> NSPropertyListSerialization::integerWithString(std::string_view text, bool* beyond)
{
    const bool negative = text.starts_with('-');
    std::string_view digits = text.starts_with('+') || negative ? text.substr(1) : text;
    // Refuses an empty text, a lone sign and a second sign: "+-5" leaves "-5", whose '-' is not a
    // digit.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::errc ec;
    std::optional<NSPropertyList> value;
    if (negative) {
        std::int64_t n = 0;
        // Parsed together with its sign, so that -2^63 is accepted: its digits alone would not fit
        // a signed integer.
        ec = std::from_chars(text.data(), text.data() + text.size(), n).ec;
        value = NSPropertyList::integer(n);
    } else {
        std::uint64_t n = 0;
        // from_chars takes no leading '+', so it is given the digits without the sign.
        ec = std::from_chars(digits.data(), digits.data() + digits.size(), n).ec;
        value = NSPropertyList::unsignedInteger(n);
    }
    if (ec == std::errc())
        return value;
    // The text is known to be all digits by now, so the failure can only be one of range. The flag
    // is only ever set, so a caller must clear it beforehand.
    if (beyond)
        *beyond = true;
    return std::nullopt;
}

std::optional<double> NSPropertyListSerialization::realWithString(std::string_view text, bool* beyond)
{
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars stops at the first character that does not fit, so the end must be reached:
    // "1.5x" is refused. An out-of-range number passes, to be sorted out below.
    if (text.empty() || ptr != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec != std::errc::result_out_of_range)
        return d;
    // The value is left unset then: a number too small for a double is zero (keeping its sign),
    // one too large has no double to stand for it.
    if (isBelowDoubleRange(text))
        return text.starts_with('-') ? -0.0 : 0.0;
    if (beyond)
        *beyond = true;
    return std::nullopt;
}
