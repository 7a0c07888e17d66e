// The widget host, run in this process as VexoWidget runs it: what a person sees when a tap
// cannot be stored, and when a tap index is bad.
#include "WidgetFixture.h"

#include "extension/NSExtensionMain.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing capture looks the same as no
// output.
std::string contentsOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The busy timeout is one setting for the whole process. The old value is read before the new one
// is set and comes back on every way out of the scope, so a shortened wait does not reach later
// tests.
class BusyTimeoutScope {
public:
    explicit BusyTimeoutScope(std::chrono::milliseconds timeout) : old_(NSUserDefaults::busyTimeout())
    {
        NSUserDefaults::setBusyTimeout(timeout);
    }
    ~BusyTimeoutScope() { NSUserDefaults::setBusyTimeout(old_); }
    BusyTimeoutScope(const BusyTimeoutScope&) = delete;
    BusyTimeoutScope& operator=(const BusyTimeoutScope&) = delete;

private:
    std::chrono::milliseconds old_;
};

// The player in the middle of a write: it holds the suite's write lock, and readers go on.
class PlayerWriting {
public:
    explicit PlayerWriting(const std::string& path)
    {
        // These are EXPECT checks because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // The journal mode has to come first, since SQLite cannot switch to WAL inside a
        // transaction. BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would
        // wait for the first write.
        EXPECT_EQ(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~PlayerWriting()
    {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    PlayerWriting(const PlayerWriting&) = delete;
    PlayerWriting& operator=(const PlayerWriting&) = delete;

private:
    sqlite3* db_ = nullptr;
};

struct HostRun {
    int status;
    std::string out;
    std::string err;
};

// The base is built first, so its folder exists when these scopes name paths inside it.
struct HostTest : WidgetTest {
    // No desktop handler for the player's scheme: opening the link fails, and says so.
    EnvironmentScope data{"XDG_DATA_HOME", (folder.path() / "data").string()};
    EnvironmentScope dataDirs{"XDG_DATA_DIRS", (folder.path() / "data-dirs").string()};
    EnvironmentScope config{"XDG_CONFIG_HOME", (folder.path() / "config").string()};
    EnvironmentScope bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

    // Runs the host with both output streams pointed at files by descriptor, then puts the real
    // ones back and returns the status with the captured text.
    HostRun run(std::vector<std::string> args)
    {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings that argv points into.
        args.insert(args.begin(), "VexoWidget");
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // The closing null follows the convention of main, and the count passed on leaves it out.
        argv.push_back(nullptr);
        const auto out = folder.path() / "stdout", err = folder.path() / "stderr";
        // Text already buffered belongs to the real streams. Without this flush it would come out
        // in the capture files.
        std::fflush(nullptr);
        const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDOUT_FILENO);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDERR_FILENO);
        const int status = NSExtensionMain(int(args.size()), argv.data());
        // Flushed again while the files are still in place, or the host's buffered output would go
        // to the real streams and be missing from the result.
        std::fflush(nullptr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
        return {status, contentsOf(out), contentsOf(err)};
    }
};

TEST_F(HostTest, ATapTheStoreCannotKeepIsNamedAndTheLinkIsStillOpened)
{
    writeList(songs(6));
    // A value from before lets the check after the failed taps tell "left alone" from "wiped".
    ASSERT_TRUE(player()->setObjectForKey(PL::string("an earlier tap"), "activeSongInfo"));
    const std::string path = *NSUserDefaults::pathForSuiteName(kAppGroupIdentifier);
    HostRun result;
    {
        // 50 ms is where the "0.05 s" in the expected message comes from. The lock is declared
        // after the timeout and so is released before the old timeout returns.
        BusyTimeoutScope quick(50ms);
        PlayerWriting writing(path);
        result = run({"--tap", "1", "--tap", "3", "--json"});
    }
    EXPECT_EQ(result.status, 75) << "busy: worth trying again";
    const std::string busy = " was not stored for the player (the link to it was opened all the same): busy (another program has held it "
                             "for more than 0.05 s, or keeps it in exclusive locking mode): " + path + "\n";
    // Both taps have a line of their own: a failed first tap does not stop the second.
    EXPECT_EQ(result.err, "VexoWidget: --tap 1: \"Song 1\"" + busy + "VexoWidget: --tap 3: \"Song 3\"" + busy);
    const auto shown = nlohmann::json::parse(result.out);
    EXPECT_EQ(shown["opened"].size(), 2u) << "each tap opened the link";
    EXPECT_EQ(activeSongInfo(), PL::string("an earlier tap"));

    // Once the player is done, the same taps are stored and nothing is said.
    result = run({"--tap", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(activeSongInfo(), song(1));
}

TEST_F(HostTest, EveryTapIndexIsCheckedBeforeTheFirstTap)
{
    writeList(songs(6));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The indexes count from 0. Six songs give 4 items at the default width, so 4 is the first bad
    // index; at width 480 all 6 show, so 5 passes and 6 is the one named.
    const Case cases[] = {
        {{"--tap", "0", "--tap", "4"}, "VexoWidget: --tap 4: the widget shows 4 items\n"},
        {{"--tap", "9", "--tap", "1", "--json"}, "VexoWidget: --tap 9: the widget shows 4 items\n"},
        {{"--width", "480", "--tap", "5", "--tap", "6"}, "VexoWidget: --tap 6: the widget shows 6 items\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        // In the first and third case the leading tap is a good one, so an empty store shows that
        // the whole command line was checked before anything was tapped.
        EXPECT_FALSE(activeSongInfo()) << "no tap was made";
    }
}

} // namespace
