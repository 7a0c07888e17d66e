#pragma once

#include <cstdint>

// A span of UTF-16 code units.
struct NSRange {
    std::uint64_t location = 0;
    std::uint64_t length = 0;

    friend constexpr bool operator==(const NSRange&, const NSRange&) = default;
};

constexpr NSRange NSMakeRange(std::uint64_t location, std::uint64_t length)
{
    return NSRange{location, length};
}

// True when the whole range lies inside a text of `textLength` code units (no overflow).
constexpr bool NSRangeFitsLength(NSRange range, std::uint64_t textLength)
{
    return range.location <= textLength && range.length <= textLength - range.location;
}
