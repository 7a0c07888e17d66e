// Threads of one process on one suite: one shared store object and objects of their own.

#include "StoreFixture.h"

#include <atomic>
#include <thread>

namespace {

using PL = NSPropertyList;

TEST_F(StoreTest, ThreadsSharingAStoreOrEachWithItsOwnLoseNothing)
{
    constexpr int kThreads = 6;
    constexpr int kWrites = 100;
    auto shared = openOwner();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads share one object; odd ones open their own.
            auto own = t % 2 ? NSUserDefaults::initWithSuiteNameForOwner(kGroup) : nullptr;
            NSUserDefaults& suite = own ? *own : *shared;
            for (int i = 0; i < kWrites; ++i) {
                const std::string key = "thread." + std::to_string(t);
                if (!suite.setObjectForKey(PL::integer(i), key) || suite.objectForKey(key) != PL::integer(i))
                    ++failures;
                suite.objectForKey("thread." + std::to_string((t + 1) % kThreads));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(shared->objectForKey("thread." + std::to_string(t)), PL::integer(kWrites - 1));
}

} // namespace
