/*
 * Keeps time as one atomic number that only moves forward and derives wall time from it by a fixed
 * offset. advance() runs the current run loop up to the target time when this clock is installed,
 * and otherwise just jumps.
 */
#include "testing/NSManualClock.h"

#include "foundation/NSDate.h"
#include "foundation/NSRunLoop.h"

#include <ctime>
#include <poll.h>

// monotonic_ starts at 1000, so taking 1000 off makes the first now() equal wallStart.
NSManualClock::NSManualClock(double wallStart) : wallOffset_(wallStart - 1000.0) {}

double NSManualClock::now() const
{
    return wallOffset_ + monotonic_.load(std::memory_order_acquire);
}

double NSManualClock::monotonic() const
{
    return monotonic_.load(std::memory_order_acquire);
}

int NSManualClock::waitForDescriptorsUntil(pollfd* fds, std::size_t count, double)
{
    // A zero timeout makes ppoll report what is ready and return without sleeping.
    timespec immediately{};
    return ::ppoll(fds, count, &immediately, nullptr);
}

void NSManualClock::jumpTo(double monotonicTime)
{
    double current = monotonic_.load(std::memory_order_acquire);
    // A failed exchange reloads `current`, so the loop ends once another thread has moved the
    // clock as far; time never goes back.
    while (monotonicTime > current && !monotonic_.compare_exchange_weak(current, monotonicTime)) {
    }
}

void NSManualClock::advance(double seconds)
{
    // Written as a negation so that NaN is turned away along with zero and negative values.
    if (!(seconds > 0.0))
        return;
    if (&NSClock::current() != this) {
        jumpTo(monotonic() + seconds);
        return;
    }
    NSRunLoop::currentRunLoop()->runUntilDate(NSDate::dateWithTimeIntervalSince1970(now() + seconds));
}

NSManualClock::Scope::Scope(double wallStart) : clock_(std::make_shared<NSManualClock>(wallStart))
{
    NSClock::setCurrent(clock_);
}

NSManualClock::Scope::~Scope()
{
    NSClock::setCurrent(nullptr);
}
