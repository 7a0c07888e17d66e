#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <limits>

// One value of every type, at the edges that matter. Dates are whole seconds so XML keeps them.
inline NSPropertyList everyPropertyListType()
{
    using PL = NSPropertyList;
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
