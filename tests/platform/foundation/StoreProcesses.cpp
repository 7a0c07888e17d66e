// Several processes on one suite, and writers killed in the middle of a write.

#include "StoreFixture.h"
#include "foundation/SuiteFiles.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using PL = NSPropertyList;
using Clock = std::chrono::steady_clock;

// A child process running `body`; its exit status is body's result.
template <class Body>
pid_t spawn(Body body)
{
    // Flushed first so that the child does not start with a copy of unprinted output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Stays 1 when the body throws, so an exception counts as a failure in the parent.
        int status = 1;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return pid;
}

// Blocks until the child has ended and reaps it. Death by a signal maps to 128 plus its number, so
// SIGKILL gives 137 and cannot be taken for the small exit codes used here.
int waitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Both ends are inherited across a fork, so each process closes the end it does not use. A reader
// sees the end of the data only when every copy of the write end is closed; one forgotten copy can
// leave it waiting forever. Closed ends become -1, which makes closing twice harmless and lets the
// destructor close whatever is left.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (fds[0] >= 0)
            ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    bool send(const void* p, std::size_t n) const { return ::write(fds[1], p, n) == static_cast<ssize_t>(n); }
    // A read may return fewer bytes than asked for, so this loops until all n have come. False
    // means the data ended or the read failed first, and the buffer may then be partly filled.
    bool receive(void* p, std::size_t n) const
    {
        auto* bytes = static_cast<char*>(p);
        while (n) {
            ssize_t got = ::read(fds[0], bytes, n);
            if (got <= 0)
                return false;
            bytes += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
};

// Gives "ok" for a sound database, otherwise the first problem SQLite reports. "cannot open" also
// stands when the check could not be prepared or gave no row.
std::string integrityCheck(const std::filesystem::path& path)
{
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // The text belongs to the statement, so it is copied into the string before the statement
        // is finalized.
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

// Each child writes only keys with its own letter, A.0 to A.149 and B.0 to B.149, so no key is
// contested. Any missing or wrong value at the end is therefore a write that the other process
// undid.
TEST_F(StoreTest, TwoProcessesWritingDifferentKeysAtOnceLoseNothing)
{
    openOwner(); // create the suite before the race
    constexpr int kKeys = 150;
    Pipe go;
    std::vector<pid_t> children;
    for (char who : {'A', 'B'}) {
        children.push_back(spawn([&, who] {
            // Without this the child would hold a write end itself and never see the pipe end if
            // the parent died before the start.
            go.closeWrite();
            char start;
            // Exit code 3 means the start never came, 2 that an open or a write failed.
            if (!go.receive(&start, 1))
                return 3;
            for (int i = 0; i < kKeys; ++i) {
                auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup); // opened afresh, as the widget does
                if (!suite || !suite->setObjectForKey(PL::array({PL::string(std::string(1, who)), PL::integer(i)}),
                                                      std::string(1, who) + "." + std::to_string(i)))
                    return 2;
            }
            return 0;
        }));
    }
    go.closeRead();
    // One byte for each child, as each takes exactly one.
    ASSERT_TRUE(go.send("gg", 2)); // both start at the same moment
    for (pid_t child : children)
        EXPECT_EQ(waitFor(child), 0);

    auto suite = openOwner();
    // The total of 300 also catches stray keys, which the lookups below would not notice.
    EXPECT_EQ(suite->allKeys().size(), 2u * kKeys);
    for (char who : {'A', 'B'})
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(suite->objectForKey(std::string(1, who) + "." + std::to_string(i)),
                      PL::array({PL::string(std::string(1, who)), PL::integer(i)}));
    EXPECT_EQ(integrityCheck(suitePath()), "ok");
}

// A writer killed at a random moment of writing a large list, again and again: the database always
// passes the integrity check and holds exactly the old list or the new one.
TEST_F(StoreTest, AWriterKilledMidWriteLeavesTheOldListOrTheNew)
{
    constexpr int kRounds = 200;
    constexpr int kEntries = 100;
    constexpr std::size_t kArtwork = 20'000; // 2 MB a list
    // The generation now in the database; each round tries to replace it with the next one.
    int current = 0;
    {
        // The block drops this handle before the first fork, as SQLite connections must not be
        // carried into a child process.
        auto suite = openOwner();
        ASSERT_TRUE(suite->setObjectForKey(upNextList(kEntries, kArtwork, current), "UpNextList"));
        ASSERT_TRUE(suite->setObjectForKey(PL::string("untouched"), "activeSongInfo"));
    }

    // How long one whole write takes, so the kills spread over all of it.
    auto start = Clock::now();
    // Writes the generation already stored, so the value of current stays true. The time also
    // covers the fork, the open and the exit.
    pid_t probe = spawn([&] {
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
        return suite && suite->setObjectForKey(upNextList(kEntries, kArtwork, current), "UpNextList") ? 0 : 1;
    });
    ASSERT_EQ(waitFor(probe), 0);
    const auto writeTime = Clock::now() - start;

    // A fixed seed repeats the random draws from run to run, though the delays still scale with
    // the measured time.
    std::mt19937 random(20261218);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int next = current + 1;
        Pipe ready;
        pid_t writer = spawn([&] {
            ready.closeRead();
            auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
            if (!suite)
                return 1;
            // Sent after the open, so that the delay counts from about the start of the write and
            // not from the fork.
            ready.send("r", 1);
            suite->setObjectForKey(upNextList(kEntries, kArtwork, next), "UpNextList");
            return 0;
        });
        // Needed for the receive below to fail, not hang, when the writer exits without opening
        // the suite.
        ready.closeWrite();
        char byte;
        ASSERT_TRUE(ready.receive(&byte, 1));
        // Anywhere from zero to one and a half times a whole write: if that takes 10 ms, the delay
        // is 0 to 15 ms. Short delays tend to leave the old list, the longest ones the new.
        const auto delay = std::chrono::nanoseconds(std::uniform_int_distribution<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(writeTime).count() * 3 / 2)(random));
        // Spins instead of sleeping, because a sleep may overrun by more than the differences that
        // matter here.
        for (auto until = Clock::now() + delay; Clock::now() < until;) {
        }
        ::kill(writer, SIGKILL);
        // Once reaped, the writer is surely gone and its file locks are released. Until then its
        // pid cannot be reused, so the kill is correct even if it had already finished.
        waitFor(writer);

        ASSERT_EQ(integrityCheck(suitePath()), "ok") << "round " << round;
        auto suite = openOwner();
        ASSERT_TRUE(suite);
        auto list = suite->objectForKey("UpNextList");
        ASSERT_TRUE(list) << "round " << round;
        // The first entry says which generation to expect; the comparison below then rebuilds that
        // whole list, so a mixture of two generations fails.
        const int generation = static_cast<int>(*(*list->arrayValue())[0].objectForKey("generation")->integerValue());
        ASSERT_TRUE(generation == current || generation == next) << "round " << round << " read generation " << generation;
        ASSERT_EQ(*list, upNextList(kEntries, kArtwork, generation)) << "round " << round;
        ASSERT_EQ(suite->objectForKey("activeSongInfo"), PL::string("untouched"));
        (generation == next ? sawNew : sawOld)++;
        // Follows what the database holds: with 4 stored, a kill that leaves 4 makes the next
        // round try 5 again, while one that leaves 5 moves on to 6.
        current = generation;
    }
    std::printf("killed %d writers: %d left the old list, %d the new one (a whole write takes %.1f ms)\n", kRounds, sawOld, sawNew,
                std::chrono::duration<double, std::milli>(writeTime).count());
    // Both outcomes must occur, or the kills all fell on one side of the commit and the rounds
    // proved little.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// Eight processes writing and reading one suite. Each owns a key it counts up in; all of them also
// replace one shared list. Every value read must be whole (its checksum holds) and every writer's
// count only ever goes up; at the end each key holds its writer's last count. No write may fail.
TEST_F(StoreTest, EightProcessesOnOneSuiteLoseNoUpdateAndTearNoValue)
{
    constexpr int kProcesses = 8;
    // Text that is not a number gives 0 seconds; the children then write nothing and the check for
    // a count above zero fails.
    const double seconds = std::getenv("VEXO_STORE_STRESS_SECONDS") ? std::atof(std::getenv("VEXO_STORE_STRESS_SECONDS")) : 10.0;
    openOwner();

    // The same writer and count always give the same value, so any process can rebuild it for
    // comparison. The payload length varies with the count: 211 bytes for 1, 20256 for 96, and
    // none for 97.
    auto makeValue = [](int writer, std::int64_t count) {
        NSPropertyList::Data payload(static_cast<std::size_t>(count % 97) * 211);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(writer) * 7 + static_cast<std::size_t>(count));
            sum += payload[i];
        }
        return PL::dictionary({{"writer", PL::integer(writer)},
                               {"count", PL::integer(count)},
                               {"payload", PL::data(std::move(payload))},
                               {"sum", PL::integer(static_cast<std::int64_t>(sum))}});
    };
    auto whole = [&](const PL& value) { // the value is exactly what makeValue gave for its own writer and count
        auto writer = value.objectForKey("writer");
        auto count = value.objectForKey("count");
        // Presence and type are checked before the numbers are taken out, so a damaged value
        // yields false and not a bad access.
        return writer && count && writer->isInteger() && count->isInteger() &&
               value == makeValue(static_cast<int>(*writer->integerValue()), *count->integerValue());
    };

    // Sent in one write, which the pipe keeps whole (it is far below PIPE_BUF): two writes from
    // different children could interleave and pair one child's number with another's report.
    struct Report {
        // Travels as raw bytes between forks of one program, so its fields must stay plain
        // numbers. The -1 marks a report nobody filled in.
        std::int64_t writer = -1;
        std::int64_t lastCount = 0, writes = 0, reads = 0, failedWrites = 0, tornValues = 0, goneBackwards = 0;
    };
    Pipe reports;
    Pipe go;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(spawn([&, p] {
            reports.closeRead();
            go.closeWrite();
            char start;
            if (!go.receive(&start, 1))
                return 3;
            Report report;
            report.writer = p;
            // The highest point this child has read in each writer's own key, starting from zero.
            std::vector<std::int64_t> seen(kProcesses, 0);
            // Each child gets its own seed, or all would make the same choices in step.
            std::mt19937 random(static_cast<unsigned>(p) + 1);
            const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
                if (!suite) {
                    ++report.failedWrites;
                    continue;
                }
                // A write to the shared list uses this count without advancing it. After an own
                // count of 4, a shared write carries 5 and the next own write carries 5 too, so
                // lastCount is what the own key must hold.
                const std::int64_t count = report.lastCount + 1;
                std::string error;
                const bool shared = random() % 4 == 0;
                if (suite->setObjectForKey(makeValue(p, count), shared ? "UpNextList" : "writer." + std::to_string(p), &error)) {
                    if (!shared)
                        report.lastCount = count;
                    ++report.writes;
                } else {
                    ++report.failedWrites;
                    std::fprintf(stderr, "writer %d: %s\n", p, error.c_str());
                }
                // May pick this child itself, and the key may not exist yet; a missing value is
                // passed over and not counted as a read.
                const int other = static_cast<int>(random() % kProcesses);
                for (const std::string& key : std::vector<std::string>{"writer." + std::to_string(other), "UpNextList"}) {
                    if (auto value = suite->objectForKey(key)) {
                        ++report.reads;
                        if (!whole(*value))
                            ++report.tornValues;
                        else if (key != "UpNextList") {
                            // Only a writer's own key is checked for order. The shared list is
                            // replaced by all of them, so its count may rightly fall from one read
                            // to the next.
                            std::int64_t c = *value->objectForKey("count")->integerValue();
                            if (c < seen[static_cast<std::size_t>(other)])
                                ++report.goneBackwards;
                            // Stored even after a step back, so that a single fall is not counted
                            // again on later reads.
                            seen[static_cast<std::size_t>(other)] = c;
                        }
                    }
                }
            }
            reports.send(&report, sizeof report);
            return 0;
        }));
    }
    // With the parent's copy closed, a child that dies without reporting makes a receive below
    // fail once the others have ended, where it would otherwise wait forever.
    reports.closeWrite();
    go.closeRead();
    ASSERT_TRUE(go.send(std::string(kProcesses, 'g').data(), kProcesses));
    go.closeWrite();

    std::vector<Report> results(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        Report report;
        ASSERT_TRUE(reports.receive(&report, sizeof report));
        // Reports arrive in the order the children finish, so the writer number chooses the slot
        // and must be in range first.
        ASSERT_TRUE(report.writer >= 0 && report.writer < kProcesses);
        results[static_cast<std::size_t>(report.writer)] = report;
    }
    for (pid_t child : children)
        EXPECT_EQ(waitFor(child), 0);

    auto suite = openOwner();
    std::int64_t writes = 0, reads = 0;
    for (int p = 0; p < kProcesses; ++p) {
        const Report& r = results[static_cast<std::size_t>(p)];
        EXPECT_EQ(r.failedWrites, 0) << "writer " << p;
        EXPECT_EQ(r.tornValues, 0) << "writer " << p;
        EXPECT_EQ(r.goneBackwards, 0) << "writer " << p;
        EXPECT_GT(r.lastCount, 0) << "writer " << p;
        // Only its owner writes this key, so anything but the last count reported means a lost
        // update.
        EXPECT_EQ(suite->objectForKey("writer." + std::to_string(p)), makeValue(p, r.lastCount)) << "writer " << p;
        writes += r.writes;
        reads += r.reads;
    }
    auto list = suite->objectForKey("UpNextList");
    ASSERT_TRUE(list);
    // Which writer came last is unknown, so the list need only match its own writer and count.
    EXPECT_TRUE(whole(*list));
    EXPECT_EQ(integrityCheck(suitePath()), "ok");
    std::printf("%d processes for %.0f s: %lld writes, %lld reads, none failed or torn\n", kProcesses, seconds,
                static_cast<long long>(writes), static_cast<long long>(reads));
}

// A creator at work keeps its temporary files through every other open; once the creator is
// killed, the next open removes them.
TEST_F(StoreTest, ACreatorsTemporaryFilesOutliveOpensUntilItDies)
{
    // Creates the suite first, so the opens below find a finished database beside the temporary
    // files.
    openOwner();
    const auto preferences = suitePath().parent_path();
    Pipe made;
    const pid_t creator = spawn([&] {
        made.closeRead();
        std::string temp;
        NSUserDefaultsError error;
        if (SuiteFiles(NSUserDefaults::containerRoot(), kGroup).createTemporary(temp, error) < 0)
            return 1;
        // Named as SQLite names a rollback journal, the database's name plus "-journal", so the
        // cleanup must take both files.
        writeFile(temp + "-journal", "half a journal");
        // Sent only once both files exist, so the parent cannot look too early.
        made.send(temp.data(), temp.size());
        made.closeWrite();
        ::pause(); // killed here, in the middle of its creation
        return 0;
    });
    made.closeWrite();
    std::string temp(4096, '\0');
    // The length is not known beforehand, so one read takes the path as it comes. Zero bytes means
    // the child ended without making its files.
    ssize_t n = ::read(made.fds[0], temp.data(), temp.size());
    ASSERT_GT(n, 0);
    temp.resize(static_cast<std::size_t>(n));

    openOwner();
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_TRUE(std::filesystem::exists(temp + "-journal"));

    ::kill(creator, SIGKILL);
    // The creator must be truly gone before the next open, which is the one expected to clean up.
    waitFor(creator);
    openOwner();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(std::filesystem::exists(temp + "-journal"));
    // Just one entry may remain in the folder, so leftovers under any other name would fail here
    // too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(preferences), std::filesystem::directory_iterator()), 1);
}

} // namespace
