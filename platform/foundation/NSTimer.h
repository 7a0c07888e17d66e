#pragma once

#include "foundation/NSDate.h"
#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class NSRunLoop;

// A timer that a run loop fires. A valid timer holds its target strongly (so the target lives
// while the timer is scheduled); invalidate() drops the target and the action for good.
class NSTimer final : public NSObject {
public:
    using Action = std::function<void(NSTimer&)>;

    // Creates a timer and schedules it on the calling thread's run loop in the default mode.
    template <class T>
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
        double interval, std::shared_ptr<T> target, void (T::*selector)(), std::nullptr_t /*userInfo*/, bool repeats)
    {
        T* raw = target.get();
        auto timer = timerWithTimeInterval(interval, std::move(target), [raw, selector](NSTimer&) { (raw->*selector)(); }, repeats);
        scheduleOnCurrentRunLoop(timer);
        return timer;
    }

    // Block form: the action is copied; there is no target to keep alive.
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeIntervalRepeatsBlock(double interval, bool repeats, Action block);

    // An unscheduled timer; add it to a run loop with NSRunLoop::addTimerForMode.
    static std::shared_ptr<NSTimer> timerWithTimeInterval(double interval, std::shared_ptr<NSObject> target, Action action, bool repeats);

    // Runs the action now. A repeating timer keeps its schedule; a one-shot timer is invalidated.
    void fire();
    // Stops the timer for good: it leaves every run loop and releases its target and action.
    void invalidate();

    bool isValid() const;
    bool repeats() const { return repeats_; }
    double timeInterval() const { return interval_; }
    // The next time the run loop will fire it.
    NSDate fireDate() const;
    // How late the most recent firing by the run loop was, in seconds (due time to firing).
    double lastFireLateness() const;

    // Run-loop bookkeeping; not for components.
    double deadline() const; // monotonic seconds
    void fireFromRunLoop(double monotonicNow);
    void attach(const std::shared_ptr<NSRunLoop>& loop);

    NSTimer(PassKey<NSTimer>, double interval, std::shared_ptr<NSObject> target, Action action, bool repeats);

private:
    static void scheduleOnCurrentRunLoop(const std::shared_ptr<NSTimer>& timer);
    void run(const Action& action);

    const double interval_;
    const bool repeats_;
    mutable std::mutex mutex_;
    std::shared_ptr<NSObject> target_;
    std::shared_ptr<Action> action_; // shared so a firing survives invalidate() from inside the action
    double origin_;      // monotonic time of creation
    double ticks_ = 1;   // deadline_ = origin_ + ticks_ * interval_
    // Changed under mutex_, read without it: a run loop reads the deadline several times a pass.
    std::atomic<double> deadline_;
    std::atomic<double> lateness_{0.0};
    bool valid_ = true;
    std::weak_ptr<NSRunLoop> loop_;
};
