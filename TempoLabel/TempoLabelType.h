#pragma once

#include <cstdint>

// What a TempoLabel counts. Values other than these two have no meaning of their own.
enum TempoLabelType : std::int32_t {
    TempoLabelTypeStopWatch = 0, // counts up from zero, or from a preset
    TempoLabelTypeCountDown = 1, // counts down from a total to zero
};
