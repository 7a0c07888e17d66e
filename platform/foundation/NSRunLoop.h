#pragma once

#include "foundation/NSDate.h"
#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class NSTimer;
struct pollfd;

using NSRunLoopMode = std::string;
extern const NSRunLoopMode NSDefaultRunLoopMode;
extern const NSRunLoopMode UITrackingRunLoopMode;
// Not a mode one runs in: a timer or source added for it belongs to every mode of the common set
// (default and tracking), so it keeps firing while the user scrolls or drags.
extern const NSRunLoopMode NSRunLoopCommonModes;

// A per-thread run loop on poll(2). Timers keep monotonic deadlines; file-descriptor sources and
// blocks posted from other threads wake it. It waits through the process clock (NSClock), so under
// a test's manual clock it never sleeps: running until a date jumps the clock from one due timer
// to the next, firing each in order.
class NSRunLoop final : public NSObject {
public:
    using SourceID = std::uint64_t;

    static std::shared_ptr<NSRunLoop> currentRunLoop();
    static std::shared_ptr<NSRunLoop> mainRunLoop();

    // A loop keeps up to 64 mode names: adding a timer or source for a 65th throws std::length_error
    // and adds nothing.
    void addTimerForMode(const std::shared_ptr<NSTimer>& timer, const NSRunLoopMode& mode);

    // Runs until stop() is called.
    void run();
    // Runs in the default mode until `limit` (or stop()).
    void runUntilDate(NSDate limit);
    // One pass in `mode`: waits until a timer is due, a source is ready, a block is posted or
    // `limit` passes, then handles what is ready. Returns false when the loop was stopped.
    bool runModeBeforeDate(const NSRunLoopMode& mode, NSDate limit);
    // Makes run() / runUntilDate() return after the current pass. Safe from any thread.
    void stop();

    // Calls `handler(revents)` on this loop's thread whenever `fd` is ready for `events` (POLLIN, ...).
    SourceID addFileDescriptorSource(int fd, short events, std::function<void(short)> handler,
                                     const NSRunLoopMode& mode = NSRunLoopCommonModes);
    void removeSource(SourceID id);

    // Queues `block` to run on this loop's thread and wakes it. Safe from any thread.
    void performBlock(std::function<void()> block);

    // The mode of the pass in progress, or empty when the loop is not running.
    NSRunLoopMode currentMode() const;
    // The earliest deadline among the timers of `mode`, if any.
    std::optional<NSDate> limitDateForMode(const NSRunLoopMode& mode) const;

    // What a pass in `mode` waits on: the loop's wake-up descriptor and the mode's descriptor
    // sources. Another event loop that drives this one waits on these (and limitDateForMode), then
    // runs a pass with a limit of now.
    struct PollDescriptor {
        int fd;
        short events;
    };
    std::vector<PollDescriptor> pollDescriptorsForMode(const NSRunLoopMode& mode) const;

    // Internal: a timer was invalidated.
    void removeTimer(const NSTimer* timer);

    explicit NSRunLoop(PassKey<NSRunLoop>);
    ~NSRunLoop() override;

private:
    // Each mode a timer or source belongs to is one bit, numbered as the loop first meets its name,
    // so a pass asks each entry by a mask instead of looking a name up in a set of names.
    using ModeMask = std::uint64_t;
    struct TimerEntry {
        std::shared_ptr<NSTimer> timer;
        ModeMask modes;
    };
    struct FdSource {
        SourceID id;
        int fd;
        short events;
        std::shared_ptr<std::function<void(short)>> handler;
        ModeMask modes;
    };

    // The bits of `mode`, or of both common modes for NSRunLoopCommonModes; names are numbered on
    // first use. Caller holds mutex_.
    ModeMask internModes(const NSRunLoopMode& mode);
    // The bit a pass in `mode` looks for; 0 when nothing was ever added for it. Caller holds mutex_.
    ModeMask modeBit(const NSRunLoopMode& mode) const;
    using DueTimers = std::vector<std::pair<double, std::shared_ptr<NSTimer>>>;
    // The timers of `mode` due by `monotonicNow`, earliest first, into `due`.
    void collectDueTimers(const NSRunLoopMode& mode, double monotonicNow, DueTimers& due);
    std::optional<double> nextDeadline(ModeMask mode) const;
    std::vector<FdSource>::const_iterator findSource(SourceID id) const;
    std::shared_ptr<std::function<void(short)>> liveHandler(SourceID id) const;
    bool drainBlocks();
    void drainWakeFd();
    void wake();

    mutable std::mutex mutex_;
    std::vector<NSRunLoopMode> modeNames_; // bit i stands for modeNames_[i]
    std::vector<TimerEntry> timers_;
    std::vector<FdSource> sources_; // in order of id: ids only grow
    SourceID nextSource_ = 1;
    std::vector<std::function<void()>> blocks_;
    // The modes of the passes in progress; each outlives its pass, so no copy is kept.
    std::vector<const NSRunLoopMode*> modeStack_;
    // What the outermost pass polls and fires, kept so a pass at 100 Hz allocates nothing. A
    // nested pass finds these taken and uses its own.
    std::vector<pollfd> pollScratch_;
    std::vector<SourceID> polledScratch_;
    DueTimers dueScratch_;
    bool stopRequested_ = false;
    int wakeFd_ = -1;
};
