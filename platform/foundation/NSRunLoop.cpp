/*
 * Runs one event loop per thread: a pass gathers the descriptors and earliest timer deadline of
 * its mode, waits through NSClock, then handles posted blocks, ready descriptors and due timers in
 * that order. Timers, sources, blocks, mode names and the stop flag are guarded by mutex_, but
 * blocks, handlers and timer actions run with it released, so they may add or remove entries or
 * start a nested pass. Another thread that adds work changes this state first and writes to
 * wakeFd_ after, which ends a wait already begun.
 */
#include "foundation/NSRunLoop.h"

#include "foundation/NSClock.h"
#include "foundation/NSTimer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <stdexcept>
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
// Needs no lock, since each thread sees its own pointer. It keeps the loop alive until the thread
// ends, and wake() compares against it to tell the loop's own thread.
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
    // The main thread takes the object mainRunLoop() hands out, so work another thread posts there
    // lands in the loop the main thread runs.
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

NSRunLoop::ModeMask NSRunLoop::internModes(const NSRunLoopMode& mode)
{
    // The common name never gets a bit itself. On a fresh loop it gives default and tracking the
    // first two bits and returns 3; a custom mode added next gets mask 4.
    if (mode == NSRunLoopCommonModes)
        return internModes(NSDefaultRunLoopMode) | internModes(UITrackingRunLoopMode);
    if (const ModeMask bit = modeBit(mode))
        return bit;
    // Checked before the name is stored, because a 65th would need a shift by 64, past the width
    // of ModeMask.
    if (modeNames_.size() == 64)
        throw std::length_error("a run loop keeps at most 64 modes");
    modeNames_.push_back(mode);
    return ModeMask{1} << (modeNames_.size() - 1);
}

NSRunLoop::ModeMask NSRunLoop::modeBit(const NSRunLoopMode& mode) const
{
    for (std::size_t i = 0; i < modeNames_.size(); ++i)
        if (modeNames_[i] == mode)
            return ModeMask{1} << i;
    return 0;
}

void NSRunLoop::addTimerForMode(const std::shared_ptr<NSTimer>& timer, const NSRunLoopMode& mode)
{
    if (!timer || !timer->isValid())
        return;
    {
        std::lock_guard lock(mutex_);
        const ModeMask modes = internModes(mode);
        // A timer added again gains modes in its one entry, so a pass still collects it once.
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.timer == timer; });
        if (it != timers_.end())
            it->modes |= modes;
        else
            timers_.push_back(TimerEntry{timer, modes});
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
    auto shared = std::make_shared<std::function<void(short)>>(std::move(handler));
    SourceID id;
    {
        std::lock_guard lock(mutex_);
        const ModeMask modes = internModes(mode);
        // Numbered and appended under one lock, which keeps sources_ sorted by id for the binary
        // search in findSource().
        id = nextSource_++;
        sources_.push_back(FdSource{id, fd, events, std::move(shared), modes});
    }
    wake();
    return id;
}

std::vector<NSRunLoop::FdSource>::const_iterator NSRunLoop::findSource(SourceID id) const
{
    auto it = std::lower_bound(sources_.begin(), sources_.end(), id, [](const FdSource& s, SourceID key) { return s.id < key; });
    return it != sources_.end() && it->id == id ? it : sources_.end();
}

void NSRunLoop::removeSource(SourceID id)
{
    // Declared before the lock, so it is destroyed after the unlock: tearing down the handler's
    // captures may call this loop, and mutex_ is not recursive.
    std::shared_ptr<std::function<void(short)>> released;
    std::lock_guard lock(mutex_);
    auto it = findSource(id);
    if (it == sources_.end())
        return;
    released = it->handler;
    sources_.erase(it);
}

// Returns a shared copy, so a handler that removes its own source stays alive until its call
// returns.
std::shared_ptr<std::function<void(short)>> NSRunLoop::liveHandler(SourceID id) const
{
    std::lock_guard lock(mutex_);
    auto it = findSource(id);
    return it == sources_.end() ? nullptr : it->handler;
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
    // The eventfd adds up writes, so several wakes before a read end one wait. A write refused
    // because the counter is full loses nothing: the descriptor is readable already.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void NSRunLoop::drainWakeFd()
{
    std::uint64_t count;
    // A read resets the counter to zero and the next one fails, which ends the loop. Left unread,
    // it would make later waits return at once.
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

std::optional<double> NSRunLoop::nextDeadline(ModeMask mode) const
{
    std::optional<double> next;
    for (const TimerEntry& e : timers_) {
        if (!(e.modes & mode))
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
        next = nextDeadline(modeBit(mode));
    }
    if (!next)
        return std::nullopt;
    // Timers count on the monotonic clock, so the time left is carried over to a wall-clock date;
    // an overdue timer gives one in the past.
    return NSDate::dateWithTimeIntervalSinceNow(*next - NSClock::current().monotonic());
}

std::vector<NSRunLoop::PollDescriptor> NSRunLoop::pollDescriptorsForMode(const NSRunLoopMode& mode) const
{
    std::lock_guard lock(mutex_);
    std::vector<PollDescriptor> descriptors{{wakeFd_, POLLIN}};
    const ModeMask bit = modeBit(mode);
    for (const FdSource& source : sources_)
        if (source.modes & bit)
            descriptors.push_back({source.fd, source.events});
    return descriptors;
}

void NSRunLoop::collectDueTimers(const NSRunLoopMode& mode, double monotonicNow, DueTimers& due)
{
    due.clear();
    {
        std::lock_guard lock(mutex_);
        const ModeMask bit = modeBit(mode); // looked up again: the pass may have added its mode
        for (const TimerEntry& e : timers_) {
            if (!(e.modes & bit))
                continue;
            const double d = e.timer->deadline();
            if (d <= monotonicNow)
                due.emplace_back(d, e.timer);
        }
    }
    // Stable, so timers with equal deadlines fire in the order they were added.
    if (due.size() > 1)
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool NSRunLoop::drainBlocks()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(mutex_);
        // Takes the whole queue at once: a block posted by one of these waits in the emptied
        // blocks_ for a later drain.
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
    // Carries the wall-clock limit over to monotonic time. At monotonic 100, a limit 2 s ahead
    // gives 102; one already past gives 100, so the pass polls without waiting.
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
        const ModeMask bit = modeBit(mode);
        for (const FdSource& source : sources_) {
            if (!(source.modes & bit))
                continue;
            fds.push_back(pollfd{source.fd, source.events, 0});
            polled.push_back(source.id);
        }
        next = nextDeadline(bit);
        // Blocks already queued make the wait end at once. One posted from another thread after
        // this lock is released writes to wakeFd_, which is in the poll set.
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
    // An earlier action may have invalidated a timer further down `due`; fireFromRunLoop() checks
    // that itself and returns.
    for (const auto& [deadline, timer] : due)
        timer->fireFromRunLoop(clock.firingTimeForDeadline(timer->deadline()));
    due.clear(); // the timers are released here, outside every lock
    dueScratch_ = std::move(due);
    pollScratch_ = std::move(fds);
    polledScratch_ = std::move(polled);

    std::lock_guard lock(mutex_);
    modeStack_.pop_back();
    // The first pass to see the flag clears it, so a stop() during a nested pass ends the inner
    // loop and leaves the outer one running.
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
