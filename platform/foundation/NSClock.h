#pragma once

#include <memory>

// The process clock. Every reading of "now" in the platform and the components goes through
// NSClock::current(), so tests can install an NSManualClock and move time by exact amounts.
class NSClock {
public:
    virtual ~NSClock() = default;

    // Wall-clock seconds since 1970-01-01 00:00:00 UTC.
    virtual double now() const = 0;
    // Seconds on a clock that never jumps; run-loop deadlines use it.
    virtual double monotonic() const = 0;
    // A manual clock never sleeps: run loops jump it forward instead of waiting.
    virtual bool isManual() const { return false; }

    static NSClock& current();
    static NSClock& system();
    // Installs a clock for the whole process; nullptr puts the system clock back.
    static void setCurrent(std::shared_ptr<NSClock> clock);
};
