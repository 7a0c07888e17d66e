#include "foundation/NSTimer.h"

#include "foundation/NSClock.h"
#include "foundation/NSRunLoop.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kMinimumInterval = 0.0001;
}

NSTimer::NSTimer(PassKey<NSTimer>, double interval, std::shared_ptr<NSObject> target, Action action, bool repeats)
    : interval_(std::max(interval, kMinimumInterval))
    , repeats_(repeats)
    , target_(std::move(target))
    , action_(std::make_shared<Action>(std::move(action)))
    , origin_(NSClock::current().monotonic())
    , deadline_(origin_ + interval_)
{
}

std::shared_ptr<NSTimer> NSTimer::timerWithTimeInterval(double interval, std::shared_ptr<NSObject> target, Action action, bool repeats)
{
    return std::make_shared<NSTimer>(PassKey<NSTimer>{}, interval, std::move(target), std::move(action), repeats);
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(double interval, bool repeats, Action block)
{
    auto timer = timerWithTimeInterval(interval, nullptr, std::move(block), repeats);
    scheduleOnCurrentRunLoop(timer);
    return timer;
}

void NSTimer::scheduleOnCurrentRunLoop(const std::shared_ptr<NSTimer>& timer)
{
    NSRunLoop::currentRunLoop()->addTimerForMode(timer, NSDefaultRunLoopMode);
}

void NSTimer::attach(const std::shared_ptr<NSRunLoop>& loop)
{
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

bool NSTimer::isValid() const
{
    std::lock_guard lock(mutex_);
    return valid_;
}

double NSTimer::deadline() const
{
    return deadline_.load(std::memory_order_relaxed);
}

NSDate NSTimer::fireDate() const
{
    const double remaining = deadline() - NSClock::current().monotonic();
    return NSDate::dateWithTimeIntervalSinceNow(remaining);
}

double NSTimer::lastFireLateness() const
{
    return lateness_.load(std::memory_order_relaxed);
}

void NSTimer::fire()
{
    std::shared_ptr<Action> action;
    std::shared_ptr<NSObject> target;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return;
        action = action_;
        target = target_;
    }
    run(*action);
}

void NSTimer::fireFromRunLoop(double monotonicNow)
{
    std::shared_ptr<Action> action;
    std::shared_ptr<NSObject> target;
    {
        std::lock_guard lock(mutex_);
        const double due = deadline_.load(std::memory_order_relaxed);
        if (!valid_ || due > monotonicNow)
            return;
        lateness_.store(monotonicNow - due, std::memory_order_relaxed);
        // Missed ticks are skipped, not bunched: the next deadline is the first one still ahead.
        // Deadlines are whole multiples of the interval from the origin, never running sums, so
        // a timer that has ticked for days has not drifted by rounding.
        const double ahead = std::floor((monotonicNow - origin_) / interval_) + 1;
        ticks_ = std::max(ticks_ + 1, ahead);
        double next = origin_ + ticks_ * interval_;
        if (next <= monotonicNow)
            next = origin_ + ++ticks_ * interval_;
        deadline_.store(next, std::memory_order_relaxed);
        action = action_;
        target = target_;
    }
    run(*action);
}

void NSTimer::run(const Action& action)
{
    // The caller holds the action and the target, so an invalidate() from inside the action
    // cannot pull either away while it runs.
    auto keepAlive = self<NSTimer>();
    action(*this);
    if (!repeats_)
        invalidate();
}

void NSTimer::invalidate()
{
    std::shared_ptr<NSObject> target;
    std::shared_ptr<Action> action;
    std::shared_ptr<NSRunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return;
        valid_ = false;
        target = std::move(target_);
        action = std::move(action_);
        loop = loop_.lock();
        loop_.reset();
    }
    if (loop)
        loop->removeTimer(this);
    // `target` and `action` are released here, outside every lock: the target's teardown may
    // invalidate other timers.
}
