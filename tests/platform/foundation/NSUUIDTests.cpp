#include "foundation/NSUUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(NSUUID, IsARandomVersionFourIdentifierInBothSpellings)
{
    const NSUUID a = NSUUID::UUID();
    EXPECT_TRUE(std::regex_match(a.UUIDString(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a.UUIDString();
    EXPECT_TRUE(std::regex_match(a.hexString(), std::regex("[0-9a-f]{32}"))) << a.hexString();
    EXPECT_NE(a.UUIDString(), NSUUID::UUID().UUIDString());
}

// Identifiers come from a pool of random bytes: across many refills, and in threads of their
// own, none repeats.
TEST(NSUUID, IdentifiersDoNotRepeatAcrossRefillsAndThreads)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i)
        seen.insert(NSUUID::UUID().hexString());
    std::string other[2];
    std::thread a([&] { other[0] = NSUUID::UUID().hexString(); });
    std::thread b([&] { other[1] = NSUUID::UUID().hexString(); });
    a.join();
    b.join();
    seen.insert(other[0]);
    seen.insert(other[1]);
    EXPECT_EQ(seen.size(), 2002u);
}

// A forked child starts with a copy of its parent's pool; it must not hand out the same
// identifier the parent hands out next.
TEST(NSUUID, ForkedChildDoesNotRepeatItsParentsIdentifiers)
{
    (void)NSUUID::UUID(); // the pool is full of bytes not yet handed out
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = NSUUID::UUID().hexString();
        const bool sent = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    const std::string mine = NSUUID::UUID().hexString();
    char theirs[32];
    ASSERT_EQ(::read(fds[0], theirs, sizeof theirs), 32);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_NE(mine, std::string(theirs, sizeof theirs));
}

} // namespace
