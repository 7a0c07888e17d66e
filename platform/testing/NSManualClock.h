#pragma once

#include "foundation/NSClock.h"

#include <atomic>
#include <memory>

// A clock that moves only when told, for tests. advance() runs the calling thread's run loop over
// the interval, so every timer due on the way fires in order, each seeing its own due time as now.
class NSManualClock final : public NSClock {
public:
    explicit NSManualClock(double wallStart = 1'700'000'000.0);

    double now() const override;
    double monotonic() const override;

    // A run loop never sleeps on this clock: it only looks at its descriptors, then jumps the
    // clock to the end of its pass, and each timer fires at exactly its due time.
    int waitForDescriptorsUntil(pollfd* fds, std::size_t count, double monotonicDeadline) override;
    void passTimeUntil(double monotonicDeadline) override { jumpTo(monotonicDeadline); }
    double firingTimeForDeadline(double deadline) const override { return deadline; }

    // Moves time forward by `seconds`, firing the current thread's due timers on the way.
    void advance(double seconds);
    // Moves time without running anything.
    void jumpTo(double monotonicTime);

    // Installs a manual clock for the life of the guard, then puts the system clock back.
    class Scope {
    public:
        explicit Scope(double wallStart = 1'700'000'000.0);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        NSManualClock& clock() { return *clock_; }
        void advance(double seconds) { clock_->advance(seconds); }

    private:
        std::shared_ptr<NSManualClock> clock_;
    };

private:
    const double wallOffset_;
    std::atomic<double> monotonic_{1000.0};
};
