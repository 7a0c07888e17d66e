/*
 * Builds inputs for property list tests. One function returns a dictionary whose values cover the
 * types and their limits, so a test can send it through a format and compare the whole result with
 * one equality check. The other lays out raw bytes, which lets a test choose object bytes that a
 * writer might not produce.
 */
#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <limits>
#include <vector>

// One value of every type, at the edges that matter. Dates are whole seconds so XML keeps them.
inline NSPropertyList everyPropertyListType()
{
    using PL = NSPropertyList;
    // The bytes repeat with a period of 256, because 7 is odd and the cast keeps the low eight
    // bits: index 36 gives 255 and index 37 gives 262, stored as 6.
    PL::Data artwork(20'000);
    for (std::size_t i = 0; i < artwork.size(); ++i)
        artwork[i] = std::uint8_t(i * 7 + 3);
    return PL::dictionary({
        {"string", PL::string("Caf\u00e9 \u266b \U0001F3B5 <&>\"'")},
        {"empty string", PL::string("")},
        {"integer", PL::integer(6)},
        {"real", PL::real(6.0)},
        {"negative", PL::integer(-42)},
        {"int min", PL::integer(std::numeric_limits<std::int64_t>::min())},
        {"int max", PL::integer(std::numeric_limits<std::int64_t>::max())},
        {"2^63", PL::unsignedInteger(std::uint64_t(1) << 63)},
        {"unsigned max", PL::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
        {"fraction", PL::real(0.1)},
        {"tiny", PL::real(5e-324)},
        {"huge", PL::real(-1.7976931348623157e308)},
        {"negative zero", PL::real(-0.0)},
        {"true", PL::boolean(true)},
        {"false", PL::boolean(false)},
        {"data", PL::data(artwork)},
        {"empty data", PL::data({})},
        {"date", PL::date(NSDate::dateWithTimeIntervalSince1970(1'797'000'000))},
        {"old date", PL::date(NSDate::dateWithTimeIntervalSince1970(-1'000'000'000))},
        {"empty array", PL::array({})},
        {"empty dict", PL::dictionary({})},
        {"nested", PL::array({PL::array({PL::dictionary({{"k", PL::integer(1)}})}), PL::string("x")})},
        {"", PL::string("empty key")},
    });
}

// A binary property list put together by hand: objects in order, references one byte wide.
inline std::vector<std::uint8_t> binaryPlist(const std::vector<std::vector<std::uint8_t>>& objects, std::uint8_t top = 0)
{
    std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint8_t> offsets;
    for (const auto& object : objects) {
        // High byte first, and counted from the start of the header, so the first object is at 8.
        // Two bytes hold offsets up to 65535, which bounds the total size of the objects.
        offsets.push_back(static_cast<std::uint8_t>(out.size() >> 8));
        offsets.push_back(static_cast<std::uint8_t>(out.size()));
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    std::vector<std::uint8_t> trailer(32, 0);
    trailer[6] = 2; // offsets two bytes wide
    trailer[7] = 1; // references one byte wide
    // The trailer's numbers are eight bytes wide, high byte first, and this is the lowest byte of
    // the count, so at most 255 objects fit. With objects of 2 and 3 bytes the offsets are 8 and
    // 10, and the table starts at 13.
    trailer[15] = static_cast<std::uint8_t>(objects.size());
    trailer[23] = top;
    trailer[30] = static_cast<std::uint8_t>(table >> 8);
    trailer[31] = static_cast<std::uint8_t>(table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}
