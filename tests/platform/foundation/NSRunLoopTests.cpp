#include "foundation/NSManualClock.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace {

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
    clock.advance(0.45);
    std::string order;
    for (auto& [who, at] : fired)
        order.push_back(who);
    EXPECT_EQ(order, "ffsff");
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
    timer->fire();
    EXPECT_EQ(count, 1);
    clock.advance(0.5); // the regular tick still comes one interval after creation
    EXPECT_EQ(count, 2);
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    clock.advance(5);
    EXPECT_EQ(count, 2);
    timer->fire();
    EXPECT_EQ(count, 2);
}

TEST_F(ManualClockTest, RepeatingTimerDoesNotDriftOverDays)
{
    long count = 0;
    auto timer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(0.1, true, [&](NSTimer&) { ++count; });
    clock.advance(100'000.05);
    EXPECT_EQ(count, 1'000'000);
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
    loop->runModeBeforeDate(UITrackingRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.15));
    EXPECT_EQ(common, 1);
    EXPECT_EQ(plain, 0);
    a->invalidate();
    b->invalidate();
}

TEST_F(ManualClockTest, TimerHoldsItsTargetUntilInvalidated)
{
    auto target = std::make_shared<NSObject>();
    std::weak_ptr<NSObject> weak = target;
    auto timer = NSTimer::timerWithTimeInterval(1, target, [](NSTimer&) {}, true);
    NSRunLoop::currentRunLoop()->addTimerForMode(timer, NSDefaultRunLoopMode);
    target.reset();
    EXPECT_FALSE(weak.expired());
    timer->invalidate();
    EXPECT_TRUE(weak.expired());
}

TEST(RunLoop, BlockPostedFromAnotherThreadWakesTheLoopAndFdSourcesFire)
{
    auto loop = NSRunLoop::currentRunLoop();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    auto id = loop->addFileDescriptorSource(fds[0], POLLIN, [&](short) {
        char c;
        if (::read(fds[0], &c, 1) == 1)
            got.push_back(c);
    });
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        [[maybe_unused]] auto n = ::write(fds[1], "x", 1);
        loop->performBlock([&] {
            ran = true;
            loop->stop();
        });
    });
    loop->runUntilDate(NSDate::dateWithTimeIntervalSinceNow(10));
    worker.join();
    EXPECT_TRUE(ran);
    loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.01));
    EXPECT_EQ(got, "x");
    loop->removeSource(id);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
