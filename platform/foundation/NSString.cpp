/*
 * Converts text between UTF-8 and UTF-16 in both directions. One strict decoder serves both
 * fromUTF8() and isValidUTF8(); what it refuses, fromUTF8() tries as a surrogate's three-byte form
 * before writing U+FFFD. Both conversions to UTF-8 share one loop and differ only in what a lone
 * surrogate becomes. Nothing here keeps state between calls.
 */
#include "foundation/NSString.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

void appendUTF16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
        // 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at in[i]: its code point and length, or a length of 0 when it is ill-formed.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view in, std::size_t i)
{
    const auto b0 = static_cast<std::uint8_t>(in[i]);
    // The lead byte's high bits give the length; a stray continuation byte (0x80 to 0xBF) fits no
    // pattern and gives 0.
    const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > in.size())
        return {0, 0};
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(in[i + k]);
        if ((b & 0xC0) != 0x80)
            return {0, 0};
        // E2 82 AC builds up 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each length, which refuses overlong forms: C0 80 decodes to 0, below
    // the 0x80 that two bytes need.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, len};
}

// The surrogate whose three-byte form stands at in[i], or 0.
char16_t surrogateAt(std::string_view in, std::size_t i)
{
    if (i + 3 > in.size() || static_cast<std::uint8_t>(in[i]) != 0xED)
        return 0;
    const auto b1 = static_cast<std::uint8_t>(in[i + 1]);
    const auto b2 = static_cast<std::uint8_t>(in[i + 2]);
    // After ED, a second byte from A0 to BF means D800 to DFFF: ED A0 80 gives 0xD800.
    if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80)
        return 0;
    return static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

std::string utf16ToUTF8(std::u16string_view in, bool keepSurrogates)
{
    if (std::all_of(in.begin(), in.end(), [](char16_t cu) { return cu < 0x80; })) {
        std::string ascii(in.size(), '\0'); // most text, a byte a unit
        std::transform(in.begin(), in.end(), ascii.begin(), [](char16_t cu) { return static_cast<char>(cu); });
        return ascii;
    }
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cu = in[i];
        if (cu >= 0xD800 && cu <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            NSString::appendUTF8(out, 0x10000 + ((cu - 0xD800) << 10) + (in[i + 1] - 0xDC00));
            // The low half is consumed with the high one; D83D DE00 has given 0x1F600.
            ++i;
        } else if (cu >= 0xD800 && cu <= 0xDFFF) {
            NSString::appendUTF8(out, keepSurrogates ? cu : kReplacement);
        } else {
            NSString::appendUTF8(out, cu);
        }
    }
    return out;
}

} // namespace

std::u16string NSString::fromUTF8(std::string_view in)
{
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto [cp, len] = decodeUTF8(in, i);
        if (len == 0) {
            if (char16_t surrogate = surrogateAt(in, i)) {
                out.push_back(surrogate);
                i += 3;
                continue;
            }
            // One replacement for each refused byte, so a truncated E2 82 becomes two U+FFFD and a
            // valid character right after it is still read.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        appendUTF16(out, cp);
        i += len;
    }
    return out;
}

bool NSString::isValidUTF8(std::string_view in)
{
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t len = decodeUTF8(in, i).second;
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void NSString::appendUTF8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string NSString::toUTF8(std::u16string_view in) { return utf16ToUTF8(in, false); }

std::string NSString::toGeneralizedUTF8(std::u16string_view in) { return utf16ToUTF8(in, true); }

char16_t NSString::unpairedSurrogate(std::string_view in)
{
    // Stepping byte by byte cannot match inside another character, since 0xED is never a
    // continuation byte.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (char16_t surrogate = surrogateAt(in, i))
            return surrogate;
    return 0;
}
