/*
 * Gives the store tests their common ground: a private folder with the container root pointed into
 * it, process-wide settings changed for one scope, and predictable data to write and compare. The
 * fixture sets the environment while it is being constructed, so a suite must be opened after that
 * to land in the test's folder. The scope objects work on global state and undo it when destroyed.
 * Checks that need another user run in a forked child, whose findings return as text through a
 * pipe.
 */
#pragma once

#include "EnvironmentScope.h"
#include "TemporaryFolder.h"
#include "foundation/NSBundle.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSUserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes can be read once the
    // function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `body` in a child process as user `uid` (when that is not who the test runs as, which takes
// root) and gives back what the body returned: empty when all was well, else what went wrong.
// A second user sees what root's powers would hide.
inline std::string inChildAs(uid_t uid, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    // Emptied before the fork, or the child would inherit buffered output and could print it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        // Groups and group id go first: once the user id is given up, the process no longer has
        // the right to change them.
        if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            result = "cannot become uid " + std::to_string(uid);
        else {
            try {
                result = body();
            } catch (const std::exception& e) {
                // Turned into text, since an exception cannot cross to the parent process.
                result = std::string("exception: ") + e.what();
            }
        }
        const bool sent = ::write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    // Read to the end before waiting: a child with more text than the pipe holds would otherwise
    // block in its write while the parent waited for it.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, not the exit code: on Linux an exit code of 1 shows as 256, a
    // SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += " (the child ended with status " + std::to_string(status) + ")";
    return result;
}

// Another user than the one the tests run as (nobody for root, root for anyone else).
inline uid_t otherUser() { return ::geteuid() == 0 ? 65534 : 0; }

// Sets the store's busy timeout for one scope.
class BusyTimeoutScope {
public:
    // The old value is read in the initializer, before the body replaces it, so nested scopes
    // unwind correctly.
    explicit BusyTimeoutScope(std::chrono::milliseconds timeout) : old_(NSUserDefaults::busyTimeout()) { NSUserDefaults::setBusyTimeout(timeout); }
    ~BusyTimeoutScope() { NSUserDefaults::setBusyTimeout(old_); }
    BusyTimeoutScope(const BusyTimeoutScope&) = delete;
    BusyTimeoutScope& operator=(const BusyTimeoutScope&) = delete;

private:
    std::chrono::milliseconds old_;
};

// Installs, as the main bundle, a bundle whose entitlements are `entitlements` (none when nullopt).
class MainBundleScope {
public:
    MainBundleScope(const std::filesystem::path& folder, const std::optional<NSPropertyList>& entitlements)
    {
        auto info = NSPropertyList::dictionary({{"CFBundleIdentifier", NSPropertyList::string("com.example.vexo.test")}});
        auto xml = NSPropertyListSerialization::dataWithPropertyList(info, NSPropertyListSerialization::Format::XML);
        writeFile(folder / "Info.plist", std::string(xml.begin(), xml.end()));
        // With nullopt no file is written, but one already in the folder stays, so use a folder
        // without one.
        if (entitlements) {
            auto bytes = NSPropertyListSerialization::dataWithPropertyList(*entitlements, NSPropertyListSerialization::Format::XML);
            writeFile(folder / "Entitlements.plist", std::string(bytes.begin(), bytes.end()));
        }
        NSBundle::setMainBundle(NSBundle::bundleWithPath(folder.string()));
    }
    // Leaves no main bundle rather than the previous one, so these scopes do not nest.
    ~MainBundleScope() { NSBundle::setMainBundle(nullptr); }
    MainBundleScope(const MainBundleScope&) = delete;
    MainBundleScope& operator=(const MainBundleScope&) = delete;
};

inline NSPropertyList groupEntitlements(std::initializer_list<const char*> groups)
{
    NSPropertyList::Array list;
    for (const char* g : groups)
        list.push_back(NSPropertyList::string(g));
    return NSPropertyList::dictionary({{"security.application-groups", NSPropertyList::array(std::move(list))}});
}

// An Up Next list as the player writes it: `count` entries with `artworkBytes` of artwork each.
inline NSPropertyList upNextList(int count, std::size_t artworkBytes, int generation = 0)
{
    NSPropertyList::Array entries;
    for (int i = 0; i < count; ++i) {
        NSPropertyList::Data artwork(artworkBytes);
        // Bytes wrap at 256: byte 10 of entry 2 in generation 1 is 310 + 2 + 1 = 313, stored as
        // 57. The next generation differs in every byte.
        for (std::size_t b = 0; b < artwork.size(); ++b)
            artwork[b] = static_cast<std::uint8_t>(b * 31 + static_cast<std::size_t>(i) + static_cast<std::size_t>(generation));
        entries.push_back(NSPropertyList::dictionary({
            {"SharedSongTitle", NSPropertyList::string("Song " + std::to_string(i) + " of generation " + std::to_string(generation))},
            {"SharedMusicSource", NSPropertyList::integer(i % 7)},
            {"SharedartworkData", NSPropertyList::data(std::move(artwork))},
            {"generation", NSPropertyList::integer(generation)},
        }));
    }
    return NSPropertyList::array(std::move(entries));
}

// Each test gets its own container root.
struct StoreTest : ::testing::Test {
    static constexpr const char* kGroup = "group.com.example.vexo";
    // Must stay declared before root, whose initializer uses its path.
    TemporaryFolder folder;
    EnvironmentScope root{"VEXO_APP_GROUP_CONTAINERS", (folder.path() / "AppGroups").string()};

    std::filesystem::path suitePath(const std::string& group = kGroup) const
    {
        return folder.path() / "AppGroups" / group / "Library/Preferences" / (group + ".sqlite");
    }
    // A failed open is recorded but does not stop the test; the caller then holds a null pointer.
    std::shared_ptr<NSUserDefaults> openOwner(const std::string& group = kGroup)
    {
        std::string error;
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(group, NSUserDefaults::Creation::IfMissing, &error);
        EXPECT_TRUE(suite) << error;
        return suite;
    }
};
