#pragma once

#include <optional>
#include <string>
#include <string_view>

// Property-list dates (seconds since 2001-01-01 00:00:00 UTC, a double) as ISO 8601 text, read
// and written exactly: no rounding to microseconds on the way in or out.
class ISO8601Date {
public:
    // "2026-12-18T09:30:00Z" in UTC, with the fewest fraction digits that read back as the very
    // same double. nullopt when no ISO text holds it: not finite, -0.0, or kLimit seconds or more
    // from 2001.
    static std::optional<std::string> stringFromReferenceDateInterval(double seconds);
    // Also accepts a "+hh:mm" / "-hh:mm" offset and signed years of more than four digits; a
    // fraction of any length is read exactly.
    static std::optional<double> referenceDateIntervalFromString(std::string_view text);

    // Some 300 million years either side of 2001: the years the reader takes.
    static constexpr double kLimit = 1e16;
};
