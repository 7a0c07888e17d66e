#include "foundation/NSClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <vector>

namespace {

class NSSystemClock final : public NSClock {
public:
    double now() const override
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic() const override
    {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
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
