#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 in the standard alphabet, padded with '='.
class Base64 {
public:
    static std::string encode(std::span<const std::uint8_t> bytes);
    static constexpr std::size_t encodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
    // Writes the encodedSize(bytes.size()) characters of `bytes` at `out`, padded, and returns
    // their end: for output that is written through a buffer rather than held whole.
    static char* encodeInto(std::span<const std::uint8_t> bytes, char* out);
    // Strict apart from whitespace, which wrapped base64 commonly carries: nullopt on any other
    // character, missing or misplaced padding, or trailing bits that are not zero.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};
