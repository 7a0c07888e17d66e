/*
 * Turns inotify wakes on a suite's folder into notifications that name the changed keys. Control
 * runs from readEvents through check to Watched::changedKeys, which compares a hash per key with
 * the last snapshot, and then to a post for each live suite object on that database. mutex_ guards
 * the suite map and the observing state, and a Watched's own lock guards its connection and
 * snapshot. Where both are needed together, mutex_ is taken first. A local commit holds the
 * Watched's lock across its write, so that a check cannot see the database ahead of the snapshot.
 */
#include "foundation/NSUserDefaultsMonitor.h"

#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTimer.h"
#include "foundation/NSUserDefaults.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

const NSNotificationName NSUserDefaultsDidChangeNotification = "NSUserDefaultsDidChangeNotification";
const std::string NSUserDefaultsChangedKeysKey = "NSUserDefaultsChangedKeys";

namespace {

// A commit in WAL mode is in the log before the log's index says so, and writes to the index
// (a shared memory map) raise no inotify event: a look that came too early looks again once.
constexpr double kSecondLook = 0.03;

// SQLite gives a null pointer for an empty blob, and an empty vector may do the same, so null
// counts as zero bytes. A value read back then hashes the same as the value recorded by
// committed().
std::size_t hashOf(const void* bytes, int length)
{
    return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(bytes), bytes ? std::size_t(length) : 0));
}

} // namespace

// One per database path, shared by the suite objects open on it. Wakes and local commits hold it
// through a shared_ptr, so it can leave suites_ while they still use it.
struct NSUserDefaultsMonitor::Watched {
    std::string path;
    std::string folder;
    std::string file; // the database's name in the folder
    // The raw pointer is an identity for suiteClosed to match and is not dereferenced; the object
    // is reached through the weak one.
    std::vector<std::pair<const NSUserDefaults*, std::weak_ptr<NSUserDefaults>>> suites;

    // While observed. `lock` is held by a check and by a local commit, so the values seen are
    // always those of a whole commit.
    std::mutex lock;
    // Null while unobserved, and also when the open failed. Written only with both mutexes held,
    // as `watch` is, so holding either one is enough to read them.
    sqlite3* db = nullptr;
    int watch = -1;
    // Negative until a full read has succeeded; that read becomes the baseline and reports
    // nothing.
    std::int64_t dataVersion = -1;
    std::map<std::string, std::size_t, std::less<>> values; // key -> hash of its encoded value
    std::shared_ptr<NSTimer> secondLook;

    // Reads data_version and, when it moved, every value; the keys whose values differ from
    // those last seen. Under `lock`.
    std::vector<std::string> changedKeys()
    {
        std::vector<std::string> changed;
        if (!db)
            return changed;
        // The version is read before the values. A commit landing between the two is already in
        // the values, and the older version stored with them merely causes one more comparison
        // later. Read the other way round, that commit could be missed.
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return changed;
        }
        const bool read = sqlite3_step(statement) == SQLITE_ROW;
        const std::int64_t version = read ? sqlite3_column_int64(statement, 0) : dataVersion;
        sqlite3_finalize(statement);
        // A commit of this process moves the version too, since it comes through another
        // connection. The values are then read again, but they match what committed() recorded.
        if (!read || version == dataVersion)
            return changed;
        std::map<std::string, std::size_t, std::less<>> now;
        if (sqlite3_prepare_v2(db, "SELECT key, value FROM defaults", -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return changed;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            now.emplace(std::string(key ? key : "", std::size_t(sqlite3_column_bytes(statement, 0))),
                        hashOf(sqlite3_column_blob(statement, 1), sqlite3_column_bytes(statement, 1)));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE)
            return changed; // busy or damaged: look again at the next wake
        const bool first = dataVersion < 0;
        // Stored only after a complete read, so that a failed one leaves the old version and
        // snapshot in place and the next look tries again.
        dataVersion = version;
        // With {a:1, b:2} seen before and {b:3, c:4} now, the first loop finds b and c, the second
        // finds the removed a, and the result is a, b, c. No key can come from both loops.
        if (!first) {
            for (const auto& [key, hash] : now)
                if (auto it = values.find(key); it == values.end() || it->second != hash)
                    changed.push_back(key);
            for (const auto& [key, hash] : values)
                if (!now.contains(key))
                    changed.push_back(key);
            std::sort(changed.begin(), changed.end());
        }
        values = std::move(now);
        return changed;
    }
};

namespace {
std::atomic<NSUserDefaultsMonitor*> existing{nullptr};
} // namespace

NSUserDefaultsMonitor& NSUserDefaultsMonitor::shared()
{
    // Never destroyed: suites may close during exit, after statics are gone.
    static auto* monitor = new NSUserDefaultsMonitor;
    existing.store(monitor);
    return *monitor;
}

// Made when the first suite opens: an observer that came earlier is told to the handler then.
NSUserDefaultsMonitor::NSUserDefaultsMonitor()
{
    // The handler may run before this constructor returns, so setObserved must not call shared():
    // re-entering the initialisation of a local static is undefined. suites_ is still empty then,
    // and suiteOpened starts what comes later.
    NSNotificationCenter::defaultCenter()->setObservationHandler(NSUserDefaultsDidChangeNotification,
                                                                  [this](bool observed) { setObserved(observed); });
}

void NSUserDefaultsMonitor::suiteOpened(const std::shared_ptr<NSUserDefaults>& suite)
{
    std::lock_guard lock(mutex_);
    auto& watched = suites_[suite->path()];
    if (!watched) {
        watched = std::make_shared<Watched>();
        watched->path = suite->path();
        // "/a/b/x.sqlite" gives folder "/a/b" and file "x.sqlite"; a bare "x.sqlite" gives "." and
        // the whole name.
        const auto slash = watched->path.rfind('/');
        watched->folder = slash == std::string::npos ? "." : watched->path.substr(0, slash);
        watched->file = watched->path.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    watched->suites.emplace_back(suite.get(), suite);
    // Does nothing if an earlier suite object on this path already started it, and tries again if
    // that open failed.
    if (observed_)
        startLocked(*watched);
}

void NSUserDefaultsMonitor::suiteClosed(const NSUserDefaults* suite, const std::string& path)
{
    // Declared before the guard so that it is destroyed after mutex_ is released. It also keeps
    // the Watched alive while stopLocked holds the lock inside it.
    std::shared_ptr<Watched> closed;
    std::lock_guard lock(mutex_);
    auto it = suites_.find(path);
    if (it == suites_.end())
        return;
    auto& list = it->second->suites;
    list.erase(std::remove_if(list.begin(), list.end(), [suite](const auto& entry) { return entry.first == suite; }), list.end());
    if (!list.empty())
        return;
    closed = std::move(it->second);
    suites_.erase(it);
    stopLocked(*closed);
}

bool NSUserDefaultsMonitor::isOpen(const std::string& path)
{
    NSUserDefaultsMonitor* monitor = existing.load();
    if (!monitor)
        return false;
    std::lock_guard lock(monitor->mutex_);
    // An entry stays as long as one suite object on the path is open, whether or not anyone
    // observes.
    return monitor->suites_.contains(path);
}

void NSUserDefaultsMonitor::setObserved(bool observed)
{
    std::lock_guard lock(mutex_);
    if (observed == observed_)
        return;
    observed_ = observed;
    if (observed) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) {
            // Back to unobserved, so a later call with true tries again instead of returning
            // early.
            observed_ = false;
            return;
        }
        loop_ = NSRunLoop::currentRunLoop();
        source_ = loop_->addFileDescriptorSource(inotify_, POLLIN, [this](short) { readEvents(); });
        for (auto& [path, watched] : suites_)
            startLocked(*watched);
        return;
    }
    // The order matters: stopLocked needs inotify_ to remove its watches, and the source must
    // leave the loop before the descriptor is closed, or the loop could poll a number that has
    // been reused.
    for (auto& [path, watched] : suites_)
        stopLocked(*watched);
    loop_->removeSource(source_);
    loop_.reset();
    ::close(inotify_);
    inotify_ = -1;
}

// Call with mutex_ held and inotify_ open.
void NSUserDefaultsMonitor::startLocked(Watched& watched)
{
    std::lock_guard lock(watched.lock);
    if (watched.db)
        return;
    // A connection that only reads: it never writes, checkpoints or wakes anyone.
    if (sqlite3_open_v2(watched.path.c_str(), &watched.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a connection, which must be closed.
        sqlite3_close_v2(watched.db);
        watched.db = nullptr;
        return;
    }
    sqlite3_busy_timeout(watched.db, int(NSUserDefaults::busyTimeout().count()));
    // Set before the baseline is read, so a commit made in between still raises an event. Suites
    // in the same folder get the same watch number, because inotify keeps one watch per folder.
    watched.watch = ::inotify_add_watch(inotify_, watched.folder.c_str(), IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE);
    watched.dataVersion = -1;
    watched.changedKeys(); // what the suite holds now
}

void NSUserDefaultsMonitor::stopLocked(Watched& watched)
{
    std::lock_guard lock(watched.lock);
    if (watched.secondLook)
        watched.secondLook->invalidate();
    watched.secondLook.reset();
    if (watched.watch >= 0 && inotify_ >= 0) {
        // Another suite may share the folder, and so the watch.
        const bool shared = std::any_of(suites_.begin(), suites_.end(), [&](const auto& entry) {
            return entry.second.get() != &watched && entry.second->watch == watched.watch && entry.second->db;
        });
        if (!shared)
            ::inotify_rm_watch(inotify_, watched.watch);
    }
    watched.watch = -1;
    sqlite3_close_v2(watched.db);
    watched.db = nullptr;
    watched.values.clear();
}

void NSUserDefaultsMonitor::readEvents()
{
    alignas(inotify_event) char buffer[16384];
    std::vector<std::shared_ptr<Watched>> woken;
    while (true) {
        // The descriptor does not block, so this drains the queue and ends when nothing is left.
        // Each read returns whole events.
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: a 16-byte header with len 16 takes 32 bytes. len counts the
            // zero padding, so the name is read up to its first zero.
            at += ssize_t(sizeof(inotify_event) + event->len);
            const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
            for (auto& [path, watched] : suites_) {
                if (watched->watch != event->wd || !name.starts_with(watched->file))
                    continue;
                // The log and the journal are written by commits; the index (-shm) also by readers.
                const std::string_view suffix = name.substr(watched->file.size());
                // "x.sqlite-shm" and "x.sqlite2" pass the prefix test and are dropped here. A
                // burst of writes to one log adds its suite once.
                if ((suffix.empty() || suffix == "-wal" || suffix == "-journal") &&
                    std::find(woken.begin(), woken.end(), watched) == woken.end())
                    woken.push_back(watched);
            }
        }
    }
    for (const auto& watched : woken) {
        check(watched);
        std::lock_guard lock(watched->lock);
        // If observing ended during check(), db is null and loop_ may be gone. While db is set
        // under this lock, loop_ is valid, because setObserved stops the suites before it resets
        // loop_.
        if (watched->db && !watched->secondLook) {
            // The Watched owns the timer, so a strong reference here would keep both alive in a
            // cycle.
            std::weak_ptr<Watched> weak = watched;
            watched->secondLook = NSTimer::timerWithTimeInterval(kSecondLook, nullptr, [this, weak](NSTimer&) {
                if (auto suite = weak.lock()) {
                    {
                        // Cleared so that a later wake can set a new timer. The lock must be
                        // released before check(), which takes it again.
                        std::lock_guard again(suite->lock);
                        suite->secondLook.reset();
                    }
                    check(suite);
                }
            }, false);
            loop_->addTimerForMode(watched->secondLook, NSRunLoopCommonModes);
        }
    }
}

// The locks are taken one after the other, not nested, since the suite's lock must not be held
// while mutex_ is taken. Posting happens with neither held, so an observer may open, close or
// write suites. The strong references keep the suites alive through the posts.
void NSUserDefaultsMonitor::check(const std::shared_ptr<Watched>& watched)
{
    std::vector<std::string> changed;
    std::vector<std::shared_ptr<NSUserDefaults>> suites;
    {
        std::lock_guard lock(watched->lock);
        changed = watched->changedKeys();
    }
    if (changed.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, weak] : watched->suites)
            if (auto suite = weak.lock())
                suites.push_back(std::move(suite));
    }
    NSPropertyList::Array keys;
    for (auto& key : changed)
        keys.push_back(NSPropertyList::string(std::move(key)));
    auto center = NSNotificationCenter::defaultCenter();
    for (const auto& suite : suites)
        center->postNotificationNameObjectUserInfo(NSUserDefaultsDidChangeNotification, suite,
                                                   {{NSUserDefaultsChangedKeysKey, NSPropertyList::array(keys)}});
}

// The guard is empty when nobody observes, and committed() then does nothing. Otherwise it holds
// the suite's lock until it dies. The thread that has it must not close that suite or end
// observing meanwhile, because both take the same non-recursive mutex.
NSUserDefaultsMonitor::LocalCommit NSUserDefaultsMonitor::beginLocalCommit(const std::string& path)
{
    LocalCommit commit;
    std::lock_guard lock(mutex_);
    auto it = suites_.find(path);
    if (it == suites_.end() || !observed_)
        return commit;
    commit.suite_ = it->second;
    commit.lock_ = std::unique_lock(commit.suite_->lock);
    return commit;
}

// Call while the guard lives, with the bytes exactly as stored in the value column, or the next
// check reports the key as changed. From {a, b}, removing b and setting c gives {a, c}; with
// replaceAll it gives {c}. dataVersion stays as it was, so the next look still compares and finds
// other processes' changes.
void NSUserDefaultsMonitor::LocalCommit::committed(const std::vector<std::pair<std::string_view, const std::vector<std::uint8_t>*>>& changes,
                                                   bool replaceAll)
{
    if (!suite_ || !suite_->db)
        return;
    if (replaceAll)
        suite_->values.clear();
    for (const auto& [key, bytes] : changes) {
        if (bytes)
            suite_->values[std::string(key)] = hashOf(bytes->data(), int(bytes->size()));
        else if (auto it = suite_->values.find(key); it != suite_->values.end())
            suite_->values.erase(it);
    }
}
