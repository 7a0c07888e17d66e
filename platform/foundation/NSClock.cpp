#include "foundation/NSClock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <vector>

namespace {

// The clocks std::chrono's system and steady clocks read, to the same nanosecond, but read here
// directly: a run loop reads them several times a pass, with no call into the C++ library between.
double seconds(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1e9;
}

class NSSystemClock final : public NSClock {
public:
    double now() const override { return seconds(CLOCK_REALTIME); }
    double monotonic() const override { return seconds(CLOCK_MONOTONIC); }
};

std::atomic<NSClock*> currentClock{nullptr};
std::mutex installedMutex;
// Every clock ever installed stays alive until exit: another thread may still be reading one that
// was just replaced (a test's manual clock going out of scope under a worker thread).
std::vector<std::shared_ptr<NSClock>> installed;

} // namespace

int NSClock::waitForDescriptorsUntil(pollfd* fds, std::size_t count, double monotonicDeadline)
{
    const double timeout = std::max(0.0, monotonicDeadline - monotonic());
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout);
    ts.tv_nsec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1e9);
    return ::ppoll(fds, count, &ts, nullptr);
}

NSClock& NSClock::system()
{
    static NSSystemClock clock;
    return clock;
}

NSClock& NSClock::current()
{
    NSClock* clock = currentClock.load(std::memory_order_acquire);
    return clock ? *clock : system();
}

void NSClock::setCurrent(std::shared_ptr<NSClock> clock)
{
    std::lock_guard lock(installedMutex);
    currentClock.store(clock.get(), std::memory_order_release);
    if (clock)
        installed.push_back(std::move(clock));
}
