// Reading the Up Next list from a suite against a plain file read of the same bytes, and writing
// "activeSongInfo" beside a small and a large list.

#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSUserDefaults.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

constexpr std::size_t kArtworkBytes = 20 * 1024;

NSPropertyList upNextList(int count)
{
    NSPropertyList::Array entries;
    for (int i = 0; i < count; ++i) {
        NSPropertyList::Data artwork(kArtworkBytes);
        for (std::size_t b = 0; b < artwork.size(); ++b)
            artwork[b] = static_cast<std::uint8_t>(b * 31 + static_cast<std::size_t>(i));
        entries.push_back(NSPropertyList::dictionary({
            {"SharedSongTitle", NSPropertyList::string("Song number " + std::to_string(i))},
            {"SharedMusicSource", NSPropertyList::integer(i % 7)},
            {"SharedartworkData", NSPropertyList::data(std::move(artwork))},
        }));
    }
    return NSPropertyList::array(std::move(entries));
}

// Who made the suite: the store, in its own layout, or the player, in SQLite's default layout
// (which the store keeps).
enum class MadeBy { Store, Player };

// One container root for the run, with one suite per list length and maker, removed at exit.
class Fixture {
public:
    static Fixture& shared()
    {
        static Fixture fixture;
        return fixture;
    }
    ~Fixture() { std::filesystem::remove_all(root_); }

    std::string suiteFor(int entries, MadeBy madeBy = MadeBy::Store)
    {
        std::string group = "group.com.example.bench" + std::to_string(entries) + (madeBy == MadeBy::Player ? "player" : "");
        if (!ready_.count(group)) {
            if (madeBy == MadeBy::Player)
                makeAsThePlayerDoes(group);
            auto suite = NSUserDefaults::initWithSuiteNameForOwner(group);
            suite->setObjectForKey(upNextList(entries), "UpNextList");
            suite->setObjectForKey(NSPropertyList::string("before"), "activeSongInfo");
            ready_[group] = true;
        }
        return group;
    }

    // The list's binary encoding in a file of its own, for the floor.
    std::string fileFor(int entries)
    {
        auto path = root_ / ("list" + std::to_string(entries) + ".plist");
        if (!std::filesystem::exists(path)) {
            auto bytes = NSPropertyListSerialization::dataWithPropertyList(upNextList(entries), NSPropertyListSerialization::Format::Binary);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        return path.string();
    }

private:
    void makeAsThePlayerDoes(const std::string& group)
    {
        const auto folder = root_ / "AppGroups" / group / "Library" / "Preferences";
        std::filesystem::create_directories(folder);
        sqlite3* db = nullptr;
        if (sqlite3_open((folder / (group + ".sqlite")).c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
    }

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        ::setenv("VEXO_APP_GROUP_CONTAINERS", (root_ / "AppGroups").c_str(), 1);
    }
    std::filesystem::path root_;
    std::map<std::string, bool> ready_;
};

// What the widget does at each view load: open the suite afresh and read the list.
void BM_OpenAndReadUpNextList(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const std::string group = Fixture::shared().suiteFor(entries);
    for (auto _ : state) {
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(group);
        auto list = suite->objectForKey("UpNextList");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * entries * static_cast<std::int64_t>(kArtworkBytes));
}
BENCHMARK(BM_OpenAndReadUpNextList)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ReadUpNextList(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    auto suite = NSUserDefaults::initWithSuiteNameForOwner(Fixture::shared().suiteFor(entries));
    for (auto _ : state) {
        auto list = suite->objectForKey("UpNextList");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * entries * static_cast<std::int64_t>(kArtworkBytes));
}
BENCHMARK(BM_ReadUpNextList)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same from a suite the player made, in SQLite's default layout.
void BM_ReadUpNextListFromAPlayersSuite(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    auto suite = NSUserDefaults::initWithSuiteNameForOwner(Fixture::shared().suiteFor(entries, MadeBy::Player));
    for (auto _ : state) {
        auto list = suite->objectForKey("UpNextList");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * entries * static_cast<std::int64_t>(kArtworkBytes));
}
BENCHMARK(BM_ReadUpNextListFromAPlayersSuite)->Arg(1000)->Unit(benchmark::kMillisecond);

// A small value, as a tap's entry or a setting is read.
void BM_ReadSmallValue(benchmark::State& state)
{
    auto suite = NSUserDefaults::initWithSuiteNameForOwner(Fixture::shared().suiteFor(10));
    for (auto _ : state) {
        auto value = suite->objectForKey("activeSongInfo");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadSmallValue)->Unit(benchmark::kMicrosecond);

// What the widget does now: the list read in place, its length and first entry decoded.
void BM_ReadUpNextListInPlace(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    auto suite = NSUserDefaults::initWithSuiteNameForOwner(Fixture::shared().suiteFor(entries));
    for (auto _ : state) {
        auto list = suite->arrayForKey("UpNextList");
        benchmark::DoNotOptimize(list->at(0));
    }
}
BENCHMARK(BM_ReadUpNextListInPlace)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The floor: reading the same number of bytes from a plain file, nothing decoded.
void BM_ReadFileFloor(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const std::string path = Fixture::shared().fileFor(entries);
    const auto size = std::filesystem::file_size(path);
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes(size);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd, bytes.data() + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * entries * static_cast<std::int64_t>(kArtworkBytes));
}
BENCHMARK(BM_ReadFileFloor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Decoding alone, to tell SQLite's share from the property-list decoder's.
void BM_DecodeUpNextList(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    auto bytes = NSPropertyListSerialization::dataWithPropertyList(upNextList(entries), NSPropertyListSerialization::Format::Binary);
    for (auto _ : state) {
        auto list = NSPropertyListSerialization::propertyListWithData(bytes);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * entries * static_cast<std::int64_t>(kArtworkBytes));
}
BENCHMARK(BM_DecodeUpNextList)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A tap: open the suite afresh and store the entry, with a small or a large list beside it.
void BM_WriteActiveSongInfo(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    const std::string group = Fixture::shared().suiteFor(entries);
    const NSPropertyList entry = (*upNextList(1).arrayValue())[0];
    for (auto _ : state) {
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(group);
        benchmark::DoNotOptimize(suite->setObjectForKey(entry, "activeSongInfo"));
    }
}
BENCHMARK(BM_WriteActiveSongInfo)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
