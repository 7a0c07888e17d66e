/*
 * Converts bytes to base64 text and back. Encoding turns each whole group of three bytes into four
 * characters through a table of character pairs, then pads the one or two bytes left over.
 * Decoding gathers six bits per symbol in an accumulator, emits a byte whenever eight are ready,
 * and checks the symbol count, padding and leftover bits at the end.
 */
#include "foundation/Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by twelve bits: "Man" is 0x4D616E, whose halves 0x4D6 and 0x16E give "TW" and "Fu".
struct PairTable {
    std::array<std::array<char, 2>, 4096> pairs;
    constexpr PairTable() : pairs()
    {
        for (std::size_t i = 0; i < pairs.size(); ++i)
            pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
};
constexpr PairTable kPairs;

} // namespace

std::string Base64::encode(std::span<const std::uint8_t> data)
{
    std::string out(encodedSize(data.size()), '=');
    encodeInto(data, out.data());
    return out;
}

char* Base64::encodeInto(std::span<const std::uint8_t> data, char* o)
{
    // Two characters at a time from twelve bits: a table of 4,096 pairs fits in the cache and
    // halves the lookups, which a 20 MB value feels.
    const std::uint8_t* p = data.data();
    const std::uint8_t* const whole = p + data.size() / 3 * 3;
    for (; p != whole; p += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        std::memcpy(o, kPairs.pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs.pairs[v & 0xFFF].data(), 2);
    }
    // One byte left, 'M' (0x4D), gives 19 and 16, so "TQ==".
    if (const std::size_t rest = data.size() % 3) {
        std::uint32_t v = std::uint32_t(p[0]) << 16;
        if (rest == 2)
            v |= std::uint32_t(p[1]) << 8;
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    return o;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        } else
            return std::nullopt;
        if (padding)
            return std::nullopt; // data after padding
        ++symbols;
        // Older bits fall off the top harmlessly: fewer than eight are still unread after each
        // step.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xFF));
        }
    }
    if (symbols % 4 != 0 || padding > 2 || (padding && bits == 0))
        return std::nullopt;
    // "TQ==" leaves four zero bits and passes; "TR==" leaves 0001 and is refused, so no two
    // unwrapped spellings decode to the same bytes.
    if ((acc & ((1u << bits) - 1)) != 0)
        return std::nullopt; // non-canonical trailing bits
    return out;
}
