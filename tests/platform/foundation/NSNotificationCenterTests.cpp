/*
 * Exercises the shared NSNotificationCenter: who hears a post, on which thread, and when observing
 * ends. Observers append to `seen`, and the token returned on registration decides how long they
 * live. Posts on the observing thread arrive at once, while posts from another thread wait for the
 * observer's run loop.
 */
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Two instances differ by identity alone, which is what filtering by object needs.
struct Thing final : NSObject {};

struct NotificationCenterTest : ::testing::Test {
    std::shared_ptr<NSNotificationCenter> center = NSNotificationCenter::defaultCenter();
    std::shared_ptr<NSObject> a = std::make_shared<Thing>();
    std::shared_ptr<NSObject> b = std::make_shared<Thing>();
    std::vector<std::string> seen;

    // Keep the returned token: dropping it ends the observation. The block captures the fixture,
    // so the token must not outlive the test.
    std::shared_ptr<NSObject> observe(const std::string& name, const std::shared_ptr<NSObject>& object, const std::string& tag)
    {
        return center->addObserverForNameObjectUsingBlock(name, object, [this, tag](const NSNotification& n) { seen.push_back(tag + ":" + n.name); });
    }
};

TEST_F(NotificationCenterTest, ObserversGetTheirNameAndObjectAtOnceOnTheirOwnThread)
{
    auto ofA = observe("changed", a, "a");
    auto ofAny = observe("changed", nullptr, "any");
    auto ofEveryName = observe("", b, "every");
    center->postNotificationNameObjectUserInfo("changed", a);
    center->postNotificationNameObjectUserInfo("changed", b);
    center->postNotificationNameObjectUserInfo("other", b);
    // Sorted because the order in which observers are called is not part of the check. The two
    // posts of "changed" reach "any" twice, and "every" hears just the posts from b.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:changed", "any:changed", "any:changed", "every:changed", "every:other"}));
}

TEST_F(NotificationCenterTest, AnObserverRemovedOrReleasedHearsNothingMore)
{
    auto removed = observe("changed", nullptr, "removed");
    auto released = observe("changed", nullptr, "released");
    center->removeObserver(removed);
    released.reset();
    center->postNotificationNameObjectUserInfo("changed", a);
    EXPECT_TRUE(seen.empty());
}

TEST_F(NotificationCenterTest, APostFromAnotherThreadRunsOnTheObserversRunLoop)
{
    auto observer = observe("changed", nullptr, "main");
    const auto observingThread = std::this_thread::get_id();
    std::thread::id ranOn;
    auto where = center->addObserverForNameObjectUsingBlock("changed", nullptr, [&](const NSNotification&) { ranOn = std::this_thread::get_id(); });
    // Joined before checking, so the post has certainly been made and an empty `seen` means it was
    // queued.
    std::thread([this] { center->postNotificationNameObjectUserInfo("changed", a, {{"k", NSPropertyList::integer(1)}}); }).join();
    EXPECT_TRUE(seen.empty()) << "not before this thread's run loop runs";
    NSRunLoop::currentRunLoop()->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::date());
    EXPECT_EQ(seen, std::vector<std::string>{"main:changed"});
    EXPECT_EQ(ranOn, observingThread);

    // A notice queued for an observer that is removed before its loop runs is dropped.
    std::thread([this] { center->postNotificationNameObjectUserInfo("changed", a); }).join();
    observer.reset();
    NSRunLoop::currentRunLoop()->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::date());
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(NotificationCenterTest, TheObservationHandlerHearsTheFirstObserverArriveAndTheLastGo)
{
    std::vector<bool> calls;
    center->setObservationHandler("costly", [&](bool observed) { calls.push_back(observed); });
    auto first = observe("costly", nullptr, "1");
    auto second = observe("costly", a, "2");
    first.reset();
    // The second observer brings no call, even though it watches a particular object.
    EXPECT_EQ(calls, std::vector<bool>{true});
    second.reset();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    // The handler refers to the local `calls` and the center outlives this test, so it must be
    // taken out here.
    center->setObservationHandler("costly", nullptr);
}

} // namespace
