// NSUserDefaultsDidChangeNotification: told for another process's commits, never for this
// process's own writes or for reads, on the run loop of the observing thread.

#include "StoreFixture.h"

#include "foundation/NSDate.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"

#include <sqlite3.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using PL = NSPropertyList;

// The most a real notice may take on a loaded machine: runs wait for it, never for this long.
constexpr double kPatience = 20;

struct ChangeNoticeTest : StoreTest {
    std::shared_ptr<NSUserDefaults> suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
    std::vector<std::vector<std::string>> notices;
    std::shared_ptr<NSObject> observer = NSNotificationCenter::defaultCenter()->addObserverForNameObjectUsingBlock(
        NSUserDefaultsDidChangeNotification, suite, [this](const NSNotification& notification) {
            std::vector<std::string> keys;
            if (auto it = notification.userInfo.find(NSUserDefaultsChangedKeysKey); it != notification.userInfo.end())
                for (const auto& key : *it->second.arrayValue())
                    keys.push_back(*key.stringValue());
            notices.push_back(std::move(keys));
        });

    // Another process: `body` runs in a child, as the player would be.
    void inOtherProcess(const std::function<void()>& body)
    {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Runs the run loop until `count` notices came, or the patience ran out.
    void runUntilNotices(std::size_t count)
    {
        const auto give = NSDate::dateWithTimeIntervalSinceNow(kPatience);
        auto loop = NSRunLoop::currentRunLoop();
        while (notices.size() < count && NSDate::date().timeIntervalSince1970() < give.timeIntervalSince1970())
            loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.05));
    }

    // Lets the loop handle whatever came in for a moment: what should not be told has had its chance.
    void runBriefly()
    {
        auto loop = NSRunLoop::currentRunLoop();
        for (int i = 0; i < 4; ++i)
            loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(0.05));
    }
};

TEST_F(ChangeNoticeTest, AnotherProcessesCommitIsToldWithTheKeysItChanged)
{
    ASSERT_TRUE(suite);
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "kept"));
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "removed"));
    inOtherProcess([] {
        auto player = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
        player->setObjectForKey(upNextList(3, 16), "UpNextList");
    });
    runUntilNotices(1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::vector<std::string>{"UpNextList"});

    // One commit of several changes is one notice, with every key it changed, removals included.
    inOtherProcess([] {
        auto player = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
        player->replaceContentsWithDictionary({{"kept", PL::integer(1)}, {"added", PL::string("new")}, {"UpNextList", upNextList(2, 16)}});
    });
    runUntilNotices(2);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], (std::vector<std::string>{"UpNextList", "added", "removed"}));
}

TEST_F(ChangeNoticeTest, ThisProcessesWritesAndAnyReadsAreNotTold)
{
    ASSERT_TRUE(suite);
    // This process's writes, through the observed suite and through another object on it.
    ASSERT_TRUE(suite->setObjectForKey(PL::string("tap"), "activeSongInfo"));
    auto other = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
    ASSERT_TRUE(other->setObjectForKey(PL::string("again"), "activeSongInfo"));
    ASSERT_TRUE(other->removeObjectForKey("activeSongInfo"));
    other.reset();
    // Reads in another process, read-only and read-write.
    inOtherProcess([this] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(suitePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, "SELECT * FROM defaults", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        auto reader = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
        reader->dictionaryRepresentation();
    });
    runBriefly();
    EXPECT_TRUE(notices.empty());
    // And the next commit of another process is told as usual: nothing above had stopped the watch.
    inOtherProcess([] { NSUserDefaults::initWithSuiteNameForOwner(kGroup)->setObjectForKey(PL::boolean(true), "after"); });
    runUntilNotices(1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::vector<std::string>{"after"});
}

TEST_F(ChangeNoticeTest, NothingIsToldOnceTheObserverIsGone)
{
    ASSERT_TRUE(suite);
    observer.reset();
    inOtherProcess([] { NSUserDefaults::initWithSuiteNameForOwner(kGroup)->setObjectForKey(PL::integer(2), "k"); });
    runBriefly();
    EXPECT_TRUE(notices.empty());
}

} // namespace
