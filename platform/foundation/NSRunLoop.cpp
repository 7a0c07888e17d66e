#include "foundation/NSRunLoop.h"

#include "foundation/NSClock.h"
#include "foundation/NSTimer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

const NSRunLoopMode NSDefaultRunLoopMode = "kCFRunLoopDefaultMode";
const NSRunLoopMode UITrackingRunLoopMode = "UITrackingRunLoopMode";
const NSRunLoopMode NSRunLoopCommonModes = "kCFRunLoopCommonModes";

namespace {

bool isMainThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

std::mutex mainLoopMutex;
std::shared_ptr<NSRunLoop> mainLoop;
thread_local std::shared_ptr<NSRunLoop> threadLoop;

} // namespace

NSRunLoop::NSRunLoop(PassKey<NSRunLoop>) : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wakeFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the run loop's wake-up descriptor");
}

NSRunLoop::~NSRunLoop()
{
    ::close(wakeFd_);
}

std::shared_ptr<NSRunLoop> NSRunLoop::currentRunLoop()
{
    if (!threadLoop)
        threadLoop = isMainThread() ? mainRunLoop() : std::make_shared<NSRunLoop>(PassKey<NSRunLoop>{});
    return threadLoop;
}

std::shared_ptr<NSRunLoop> NSRunLoop::mainRunLoop()
{
    std::lock_guard lock(mainLoopMutex);
    if (!mainLoop)
        mainLoop = std::make_shared<NSRunLoop>(PassKey<NSRunLoop>{});
    return mainLoop;
}

std::set<NSRunLoopMode> NSRunLoop::expand(const NSRunLoopMode& mode) const
{
    if (mode == NSRunLoopCommonModes)
        return {NSDefaultRunLoopMode, UITrackingRunLoopMode};
    return {mode};
}

bool NSRunLoop::inMode(const std::set<NSRunLoopMode>& modes, const NSRunLoopMode& mode)
{
    return modes.contains(mode);
}

void NSRunLoop::addTimerForMode(const std::shared_ptr<NSTimer>& timer, const NSRunLoopMode& mode)
{
    if (!timer || !timer->isValid())
        return;
    {
        std::lock_guard lock(mutex_);
        auto modes = expand(mode);
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.timer == timer; });
        if (it != timers_.end())
            it->modes.insert(modes.begin(), modes.end());
        else
            timers_.push_back(TimerEntry{timer, std::move(modes)});
    }
    timer->attach(self<NSRunLoop>());
    wake();
}

void NSRunLoop::removeTimer(const NSTimer* timer)
{
    std::shared_ptr<NSTimer> released; // dropped after the lock: its teardown may reach this loop
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.timer.get() == timer; });
        if (it == timers_.end())
            return;
        released = std::move(it->timer);
        timers_.erase(it);
    }
}

NSRunLoop::SourceID NSRunLoop::addFileDescriptorSource(int fd, short events, std::function<void(short)> handler, const NSRunLoopMode& mode)
{
    SourceID id;
    {
        std::lock_guard lock(mutex_);
        id = nextSource_++;
        sources_.emplace(id, FdSource{fd, events, std::make_shared<std::function<void(short)>>(std::move(handler)), expand(mode)});
    }
    wake();
    return id;
}

void NSRunLoop::removeSource(SourceID id)
{
    std::shared_ptr<std::function<void(short)>> released;
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end())
        return;
    released = std::move(it->second.handler);
    sources_.erase(it);
}

std::shared_ptr<std::function<void(short)>> NSRunLoop::liveHandler(SourceID id) const
{
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : it->second.handler;
}

void NSRunLoop::performBlock(std::function<void()> block)
{
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake();
}

void NSRunLoop::wake()
{
    // The loop's own thread is not waiting while it posts or adds: its next pass looks at what
    // changed before it waits, so only other threads need the descriptor.
    if (threadLoop.get() == this)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void NSRunLoop::drainWakeFd()
{
    std::uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
}

void NSRunLoop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake();
}

NSRunLoopMode NSRunLoop::currentMode() const
{
    std::lock_guard lock(mutex_);
    return modeStack_.empty() ? NSRunLoopMode() : *modeStack_.back();
}

std::optional<double> NSRunLoop::nextDeadline(const NSRunLoopMode& mode) const
{
    std::optional<double> next;
    for (const TimerEntry& e : timers_) {
        if (!inMode(e.modes, mode))
            continue;
        const double d = e.timer->deadline();
        if (!next || d < *next)
            next = d;
    }
    return next;
}

std::optional<NSDate> NSRunLoop::limitDateForMode(const NSRunLoopMode& mode) const
{
    std::optional<double> next;
    {
        std::lock_guard lock(mutex_);
        next = nextDeadline(mode);
    }
    if (!next)
        return std::nullopt;
    return NSDate::dateWithTimeIntervalSinceNow(*next - NSClock::current().monotonic());
}

std::vector<NSRunLoop::PollDescriptor> NSRunLoop::pollDescriptorsForMode(const NSRunLoopMode& mode) const
{
    std::lock_guard lock(mutex_);
    std::vector<PollDescriptor> descriptors{{wakeFd_, POLLIN}};
    for (const auto& [id, source] : sources_)
        if (inMode(source.modes, mode))
            descriptors.push_back({source.fd, source.events});
    return descriptors;
}

void NSRunLoop::collectDueTimers(const NSRunLoopMode& mode, double monotonicNow, DueTimers& due)
{
    due.clear();
    {
        std::lock_guard lock(mutex_);
        for (const TimerEntry& e : timers_) {
            if (!inMode(e.modes, mode))
                continue;
            const double d = e.timer->deadline();
            if (d <= monotonicNow)
                due.emplace_back(d, e.timer);
        }
    }
    if (due.size() > 1)
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool NSRunLoop::drainBlocks()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(mutex_);
        blocks.swap(blocks_);
    }
    for (auto& block : blocks)
        block();
    return !blocks.empty();
}

bool NSRunLoop::runModeBeforeDate(const NSRunLoopMode& mode, NSDate limit)
{
    NSClock& clock = NSClock::current();
    const double monoNow = clock.monotonic();
    const double monoLimit = monoNow + std::max(0.0, limit.timeIntervalSince1970() - clock.now());

    std::vector<pollfd> fds = std::move(pollScratch_);
    std::vector<SourceID> polled = std::move(polledScratch_); // polled[i] is the source of fds[i + 1]
    fds.clear();
    polled.clear();
    std::optional<double> next;
    {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
            stopRequested_ = false;
            return false;
        }
        modeStack_.push_back(&mode);
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const auto& [id, source] : sources_) {
            if (!inMode(source.modes, mode))
                continue;
            fds.push_back(pollfd{source.fd, source.events, 0});
            polled.push_back(id);
        }
        next = nextDeadline(mode);
        if (!blocks_.empty())
            next = monoNow;
    }

    const double wakeAt = next ? std::min(*next, monoLimit) : monoLimit;
    int ready = clock.waitForDescriptorsUntil(fds.data(), fds.size(), wakeAt);
    if (ready < 0 && errno != EINTR)
        ready = 0;

    if (ready > 0 && (fds[0].revents & POLLIN))
        drainWakeFd();
    drainBlocks();
    if (ready > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // An earlier handler (or a block) may have removed this source since the poll: it is
            // looked up again, so a removed source is never called with readiness it no longer owns.
            auto handler = liveHandler(polled[i - 1]);
            if (handler)
                (*handler)(fds[i].revents);
        }
    }

    // Under a clock that moves only when told, this steps it to the earliest due timer, or to
    // the limit when none falls before it.
    clock.passTimeUntil(wakeAt);
    DueTimers due = std::move(dueScratch_);
    collectDueTimers(mode, clock.monotonic(), due);
    for (const auto& [deadline, timer] : due)
        timer->fireFromRunLoop(clock.firingTimeForDeadline(timer->deadline()));
    due.clear(); // the timers are released here, outside every lock
    dueScratch_ = std::move(due);
    pollScratch_ = std::move(fds);
    polledScratch_ = std::move(polled);

    std::lock_guard lock(mutex_);
    modeStack_.pop_back();
    if (stopRequested_) {
        stopRequested_ = false;
        return false;
    }
    return true;
}

void NSRunLoop::runUntilDate(NSDate limit)
{
    while (true) {
        if (!runModeBeforeDate(NSDefaultRunLoopMode, limit))
            return;
        // A manual clock can land a rounding error short of the limit; that counts as there.
        if (NSDate::date().timeIntervalSince1970() >= limit.timeIntervalSince1970() - 1e-9)
            return;
    }
}

void NSRunLoop::run()
{
    while (runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture())) {
    }
}
