#pragma once

#include <cstddef>
#include <memory>

struct pollfd;

// The process clock. Every reading of "now" in the platform and the components goes through
// NSClock::current(), so tests can install a clock of their own and move time by exact amounts.
class NSClock {
public:
    virtual ~NSClock() = default;

    // Wall-clock seconds since 1970-01-01 00:00:00 UTC.
    virtual double now() const = 0;
    // Seconds on a clock that never jumps; run-loop deadlines use it.
    virtual double monotonic() const = 0;

    // How a run loop spends time. One pass waits, handles what became ready, lets time reach the
    // pass's deadline, then fires the timers due by then. This clock waits in ppoll(2) and time
    // moves by itself; a clock that moves only when told overrides all three, so it never sleeps.
    //
    // Waits until `monotonicDeadline`, or until one of the `count` descriptors is ready, whichever
    // comes first; returns what ppoll(2) returns.
    virtual int waitForDescriptorsUntil(pollfd* fds, std::size_t count, double monotonicDeadline);
    // The pass has handled what was ready and is over at `monotonicDeadline`.
    virtual void passTimeUntil(double /*monotonicDeadline*/) {}
    // The time a timer due at `deadline` counts as fired at.
    virtual double firingTimeForDeadline(double /*deadline*/) const { return monotonic(); }

    static NSClock& current();
    static NSClock& system();
    // Installs a clock for the whole process; nullptr puts the system clock back.
    static void setCurrent(std::shared_ptr<NSClock> clock);
};
