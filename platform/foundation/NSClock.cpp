#include "foundation/NSClock.h"

#include <atomic>
#include <chrono>
#include <mutex>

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
std::shared_ptr<NSClock> installed; // keeps the installed clock alive while it is current

} // namespace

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
    installed = std::move(clock);
}
