/*
 * Exercises run loop timers, modes, descriptor sources and posted blocks through the order and
 * number of their callbacks. Timer tests take their time from a manual clock, moved by advance or
 * by running the loop, so seconds or days pass without waiting; the pipe tests run on real time.
 * Callbacks record into locals captured by reference while the thread's loop outlives the test, so
 * repeating timers are invalidated and sources removed before those locals go away. Expectations
 * also rest on a single runModeBeforeDate call returning after a pass that did some work, not at
 * its limit date.
 */
#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"
#include "testing/NSManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace {

// The clock member is built before a test body and destroyed after it, so manual time covers the
// whole body, including timers created in its first lines.
struct ManualClockTest : ::testing::Test {
    NSManualClock::Scope clock;
};

TEST_F(ManualClockTest, DueTimersFireInDeadlineOrderEachSeeingItsOwnDueTime)
{
    std::vector<std::pair<char, double>> fired;
    const double t0 = NSDate::date().timeIntervalSince1970();
    auto slow = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(0.25, true, [&](NSTimer&) {
        fired.emplace_back('s', NSDate::date().timeIntervalSince1970() - t0);
    });
    auto fast = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(0.1, true, [&](NSTimer&) {
        fired.emplace_back('f', NSDate::date().timeIntervalSince1970() - t0);
    });
    // Ticks fall at 0.1 and 0.2 (fast), 0.25 (slow), then 0.3 and 0.4 (fast), which gives ffsff.
    // The next ones, at 0.5, lie past 0.45.
    clock.advance(0.45);
    std::string order;
    for (auto& [who, at] : fired)
        order.push_back(who);
    EXPECT_EQ(order, "ffsff");
    // Entry 2 is the slow timer. Its callback must read 0.25, so the clock has to stop at each
    // deadline on the way and not jump straight to 0.45.
    EXPECT_NEAR(fired[2].second, 0.25, 1e-6);
    EXPECT_NEAR(NSDate::date().timeIntervalSince1970() - t0, 0.45, 1e-6);
    slow->invalidate();
    fast->invalidate();
}

TEST_F(ManualClockTest, FireKeepsTheScheduleAndInvalidateStopsForGood)
{
    int count = 0;
    auto timer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, true, [&](NSTimer&) { ++count; });
    clock.advance(0.5);
    // Firing by hand at 0.5 adds a call without moving the schedule. Were the next tick counted
    // from here it would come at 1.5, and the count at 1.0 would still be 1.
    timer->fire();
    EXPECT_EQ(count, 1);
    clock.advance(0.5); // the regular tick still comes one interval after creation
    EXPECT_EQ(count, 2);
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    clock.advance(5);
    EXPECT_EQ(count, 2);
    // Once invalidated, the timer ignores even a direct fire, not just the passing of time.
    timer->fire();
    EXPECT_EQ(count, 2);
}

TEST_F(ManualClockTest, RepeatingTimerDoesNotDriftOverDays)
{
    long count = 0;
    auto timer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(0.1, true, [&](NSTimer&) { ++count; });
    // 100,000.05 seconds hold 1,000,000 whole intervals of 0.1. The extra 0.05 ends the advance
    // midway between two ticks, so rounding at the edge cannot add or drop one.
    clock.advance(100'000.05);
    EXPECT_EQ(count, 1'000'000);
    // The last tick was at 100,000.0 and the next is due at 100,000.1, which leaves 0.05. An error
    // piling up over a million intervals would show here.
    EXPECT_NEAR(timer->fireDate().timeIntervalSinceNow(), 0.05, 1e-6);
    timer->invalidate();
}

TEST_F(ManualClockTest, CommonModesTimerFiresInTrackingModeDefaultOnlyDoesNot)
{
    int common = 0, plain = 0;
    auto loop = NSRunLoop::currentRunLoop();
    auto a = NSTimer::timerWithTimeInterval(0.1, nullptr, [&](NSTimer&) { ++common; }, true);
    auto b = NSTimer::timerWithTimeInterval(0.1, nullptr, [&](NSTimer&) { ++plain; }, true);
    loop->addTimerForMode(a, NSRunLoopCommonModes);
    loop->addTimerForMode(b, NSDefaultRunLoopMode);
    // Both timers are due at 0.1, within the 0.15 limit, so the mode alone decides which one
    // fires. The tracking mode counts among the common modes.
    loop->runModeBeforeDate(UITrackingRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.15));
    EXPECT_EQ(common, 1);
    EXPECT_EQ(plain, 0);
    a->invalidate();
    b->invalidate();
}

TEST_F(ManualClockTest, APassFiresOnlyWhatWasAddedForItsMode)
{
    std::string fired;
    auto loop = NSRunLoop::currentRunLoop();
    auto add = [&](char name, const NSRunLoopMode& mode) {
        // The name is captured by value because it is a parameter of the helper and is gone by the
        // time the timer fires.
        auto timer = NSTimer::timerWithTimeInterval(0.1, nullptr, [&fired, name](NSTimer&) { fired += name; }, false);
        loop->addTimerForMode(timer, mode);
        return timer;
    };
    auto a = add('a', "custom A");
    auto b = add('b', "custom B");
    auto c = add('c', NSRunLoopCommonModes);
    loop->addTimerForMode(b, "custom A"); // a second mode for the same timer
    // At 0.1 all three timers are due. Here a and b fire, b through its second mode, while c waits
    // because a custom mode is not one of the common modes.
    loop->runModeBeforeDate("custom A", NSDate::dateWithTimeIntervalSinceNow(0.15));
    EXPECT_EQ(fired, "ab");
    loop->runModeBeforeDate("never named before", NSDate::dateWithTimeIntervalSinceNow(0.1));
    loop->runModeBeforeDate(NSRunLoopCommonModes, NSDate::dateWithTimeIntervalSinceNow(0.1)); // not a mode one runs in
    EXPECT_EQ(fired, "ab");
    // The timer c has been due since 0.1 and was passed over, not dropped, by the runs in between.
    // It fires as soon as a common mode is run.
    loop->runModeBeforeDate(UITrackingRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.1));
    EXPECT_EQ(fired, "abc");
}

TEST(RunLoop, ALoopKeepsSixtyFourModesAndRefusesAnotherWithNothingAdded)
{
    // Modes named on another thread's loop do not count towards the 64 here. This loop is never
    // run, so its timers and handlers merely occupy modes.
    std::thread([] { // a loop of its own, that has named no mode yet
        auto loop = NSRunLoop::currentRunLoop();
        auto timer = [] { return NSTimer::timerWithTimeInterval(1, nullptr, [](NSTimer&) {}, true); };
        std::vector<std::shared_ptr<NSTimer>> timers;
        for (int i = 0; i < 64; ++i) {
            timers.push_back(timer());
            loop->addTimerForMode(timers.back(), "mode " + std::to_string(i));
        }
        auto extra = timer();
        // Modes 0 to 63 fill the loop, so a 65th name is refused for timers and for sources alike.
        EXPECT_THROW(loop->addTimerForMode(extra, "mode 64"), std::length_error);
        EXPECT_THROW(loop->addFileDescriptorSource(STDIN_FILENO, POLLIN, [](short) {}, "mode 64"), std::length_error);
        // Asking about an unknown mode does not throw, and the empty answer shows that the refused
        // timer left nothing behind.
        EXPECT_FALSE(loop->limitDateForMode("mode 64"));
        EXPECT_EQ(loop->pollDescriptorsForMode("mode 64").size(), 1u); // its wake-up descriptor alone
        timers[63]->invalidate();
        // Mode 63 has lost its one timer and so has no limit date, yet it keeps its place among
        // the 64.
        EXPECT_FALSE(loop->limitDateForMode("mode 63"));
        loop->addTimerForMode(extra, "mode 63"); // a mode it knows still takes one
        EXPECT_TRUE(loop->limitDateForMode("mode 63"));
        for (auto& t : timers)
            t->invalidate();
        extra->invalidate();
    }).join();
}

TEST_F(ManualClockTest, TimerHoldsItsTargetUntilInvalidated)
{
    auto target = std::make_shared<NSObject>();
    std::weak_ptr<NSObject> weak = target;
    auto timer = NSTimer::timerWithTimeInterval(1, target, [](NSTimer&) {}, true);
    NSRunLoop::currentRunLoop()->addTimerForMode(timer, NSDefaultRunLoopMode);
    // From here the timer holds the last strong reference to the target.
    target.reset();
    EXPECT_FALSE(weak.expired());
    // The timer variable is still in scope, so it is invalidate that releases the target, not the
    // timer's destruction.
    timer->invalidate();
    EXPECT_TRUE(weak.expired());
}

TEST(RunLoop, BlockPostedFromAnotherThreadWakesTheLoopAndFdSourcesFire)
{
    auto loop = NSRunLoop::currentRunLoop();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    // The handler reads the byte, which leaves the pipe empty, so later passes do not report it
    // again.
    auto id = loop->addFileDescriptorSource(fds[0], POLLIN, [&](short) {
        char c;
        if (::read(fds[0], &c, 1) == 1)
            got.push_back(c);
    });
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        [[maybe_unused]] auto n = ::write(fds[1], "x", 1);
        // The captured loop belongs to the main test thread, so the worker posts across threads
        // instead of to a loop of its own.
        loop->performBlock([&] {
            ran = true;
            loop->stop();
        });
    });
    // Ten seconds is just an upper bound. The posted block stops the loop long before that if
    // posting wakes it.
    loop->runUntilDate(NSDate::dateWithTimeIntervalSinceNow(10));
    worker.join();
    EXPECT_TRUE(ran);
    // The block may have stopped the loop before the pipe was handled, so one more short run gives
    // the source its turn.
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.01));
    EXPECT_EQ(got, "x");
    // The source goes before the descriptors are closed, so the loop never polls a closed
    // descriptor.
    loop->removeSource(id);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Two pipes, both readable, polled in the same pass.
struct ReadyPipes {
    ReadyPipes()
    {
        for (auto& p : pipes) {
            // The checks are EXPECT and not ASSERT because the fatal form returns from the
            // function, which a constructor does not allow.
            EXPECT_EQ(::pipe(p), 0);
            // The byte is left unread by the handlers, so the read end stays readable for every
            // later poll.
            EXPECT_EQ(::write(p[1], "x", 1), 1);
        }
    }
    ~ReadyPipes()
    {
        for (auto& p : pipes) {
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    int readEnd(int i) const { return pipes[i][0]; }
    int pipes[2][2];
};

TEST(RunLoop, SourceRemovedByAnEarlierHandlerInTheSamePassIsNotCalled)
{
    auto loop = NSRunLoop::currentRunLoop();
    ReadyPipes pipes;
    std::vector<int> called;
    NSRunLoop::SourceID ids[2] = {};
    // Whichever handler runs first removes the other; sources run in the order they were added,
    // but the test does not rely on that.
    for (int i = 0; i < 2; ++i) {
        // The ids are captured by reference because handler 0 needs ids[1], which is not yet
        // assigned when its lambda is created.
        ids[i] = loop->addFileDescriptorSource(pipes.readEnd(i), POLLIN, [&, i](short) {
            called.push_back(i);
            loop->removeSource(ids[1 - i]);
        });
    }
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1));
    EXPECT_EQ(called.size(), 1u);
    // One of the two ids is already removed, so removeSource has to accept an id that is no longer
    // registered.
    loop->removeSource(ids[0]);
    loop->removeSource(ids[1]);
}

TEST(RunLoop, HandlerThatReplacesItselfIsNotCalledAgainAndItsSuccessorWaitsForTheNextPass)
{
    auto loop = NSRunLoop::currentRunLoop();
    ReadyPipes pipes;
    std::string calls;
    NSRunLoop::SourceID first = 0, successor = 0;
    first = loop->addFileDescriptorSource(pipes.readEnd(0), POLLIN, [&](short) {
        calls += "first ";
        // The handler goes on using its captures after removing itself, so the loop must keep the
        // closure alive until the call returns.
        loop->removeSource(first);
        // On the same, still readable descriptor: only a later poll may report it to the successor.
        successor = loop->addFileDescriptorSource(pipes.readEnd(0), POLLIN, [&](short) { calls += "successor "; });
    });
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1));
    EXPECT_EQ(calls, "first ");
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1));
    EXPECT_EQ(calls, "first successor ");
    loop->removeSource(successor);
}

TEST(RunLoop, SourceRemovedByABlockOfTheSamePassIsNotCalled)
{
    auto loop = NSRunLoop::currentRunLoop();
    ReadyPipes pipes;
    int called = 0;
    auto id = loop->addFileDescriptorSource(pipes.readEnd(0), POLLIN, [&](short) { ++called; });
    // The block is queued while the pipe is already readable, so the removal has to take effect
    // before ready handlers are called.
    loop->performBlock([&] { loop->removeSource(id); });
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1));
    EXPECT_EQ(called, 0);
}

TEST_F(ManualClockTest, TimerInvalidatedByAnEarlierTimerOfTheSamePassDoesNotFire)
{
    std::string fired;
    std::shared_ptr<NSTimer> timers[2];
    for (int i = 0; i < 2; ++i) {
        timers[i] = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, true, [&, i](NSTimer&) {
            fired += std::to_string(i);
            // The survivor repeats this on its later ticks, so invalidating a timer twice must do
            // no harm.
            timers[1 - i]->invalidate();
        });
    }
    // Both fall due at the same instant, so the run loop takes both into one pass.
    NSRunLoop::currentRunLoop()->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1.5));
    EXPECT_EQ(fired.size(), 1u);
    clock.advance(3);
    // One call at 1.0 plus the survivor's ticks at 2, 3 and 4 make four.
    EXPECT_EQ(fired.size(), 4u) << fired; // the survivor goes on ticking
    for (auto& timer : timers)
        timer->invalidate();
}

// A timer that runs the loop itself (a modal wait): the inner pass has its own mode and its own
// due timers, and the outer pass goes on with what was due when it began.
TEST_F(ManualClockTest, PassRunFromInsideATimerLeavesTheOuterPassIntact)
{
    auto loop = NSRunLoop::currentRunLoop();
    std::string fired;
    auto tracking = NSTimer::timerWithTimeInterval(0.5, nullptr, [&](NSTimer&) {
        fired += "t(" + loop->currentMode() + ")";
    }, true);
    loop->addTimerForMode(tracking, UITrackingRunLoopMode);
    auto modal = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, false, [&](NSTimer&) {
        fired += "m";
        // At 1.0 the tracking timer is overdue since 0.5. It fires once for the time it missed,
        // and the inner run then returns.
        loop->runModeBeforeDate(UITrackingRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1));
        // The nested run must put the outer mode back, so this reads the default mode again.
        fired += "(" + loop->currentMode() + ")";
    });
    auto later = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, false, [&](NSTimer&) { fired += "l"; });
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1.5));
    // The final l shows that the timer due together with the modal one still fires after the
    // nested run. With no run in progress the mode is then empty.
    EXPECT_EQ(fired, "mt(" + UITrackingRunLoopMode + ")(" + NSDefaultRunLoopMode + ")l");
    EXPECT_EQ(loop->currentMode(), "");
    tracking->invalidate();
}

TEST_F(ManualClockTest, TimerThatReplacesItselfFiresOnceAndItsSuccessorKeepsItsOwnSchedule)
{
    std::vector<std::pair<std::string, double>> fired;
    const double t0 = NSDate::date().timeIntervalSince1970();
    std::shared_ptr<NSTimer> successor;
    auto first = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, true, [&](NSTimer& self) {
        fired.emplace_back("first", NSDate::date().timeIntervalSince1970() - t0);
        self.invalidate();
        successor = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, true, [&](NSTimer&) {
            fired.emplace_back("successor", NSDate::date().timeIntervalSince1970() - t0);
        });
    });
    clock.advance(2.5);
    // A fatal check, because the next lines index both entries.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].first, "first");
    EXPECT_EQ(fired[1].first, "successor");
    // The successor is created while the clock reads 1.0, so it ticks at 2.0. Counted from the end
    // of the advance it would come at 3.5.
    EXPECT_NEAR(fired[1].second, 2.0, 1e-6);
    successor->invalidate();
}

} // namespace
