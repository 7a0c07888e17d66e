#include "foundation/NSUserDefaults.h"

#include "foundation/BinaryPropertyList.h"
#include "foundation/NSBundle.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSUserDefaultsMonitor.h"
#include "foundation/SuiteFiles.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Error = NSUserDefaultsError;
using Kind = Error::Kind;

constexpr const char* kEntitlementKey = "security.application-groups";

std::atomic<long long> busyTimeoutMilliseconds{5000};
std::atomic<bool> readingInPlace{true};
thread_local Error lastErrorOfThread;

int busyTimeoutForSQLite()
{
    return static_cast<int>(std::clamp<long long>(busyTimeoutMilliseconds.load(), 0, 1LL << 30));
}

// How the suites this store makes are laid out; a suite another program made keeps its own layout,
// which only its maker chooses. Both settings take effect only before the first table. With the
// pointer map that auto-vacuum keeps, a reader finds the page that holds any offset of a large
// value without walking every page before it, so a look at the end of a long list costs as little
// as one at its start. INCREMENTAL keeps the map without moving pages at each commit. 32 KB pages
// hold a large list in an eighth of the pages 4 KB would take; larger ones barely read it faster,
// and every small write puts at least a whole page in the log.
constexpr const char* kNewSuiteLayout = "PRAGMA page_size=32768; PRAGMA auto_vacuum=INCREMENTAL; ";

constexpr const char* kSchema =
    "CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)";

bool fail(Error& error, Kind kind, std::string message)
{
    error.kind = kind;
    error.message = std::move(message);
    return false;
}

std::string busyWords()
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(busyTimeoutMilliseconds.load()) / 1000);
    return std::string("busy (another program has held it for more than ") + seconds + " s, or keeps it in exclusive locking mode)";
}

// What a failed system call means, in words a person can act on.
bool failErrno(Error& error, int err, const std::string& path)
{
    const Kind kind = Error::kindOfErrno(err);
    std::string words;
    switch (kind) {
    case Kind::PermissionDenied: words = "permission denied"; break;
    case Kind::ReadOnly: words = "read-only file system"; break;
    case Kind::TooManyFiles: words = err == ENFILE ? "too many open files in the system" : "too many open files"; break;
    case Kind::OutOfMemory: words = "out of memory"; break;
    case Kind::DiskFull: words = err == EDQUOT ? "disk quota exceeded" : "the disk is full"; break;
    case Kind::NameTooLong: words = "name too long"; break;
    case Kind::IOError: words = "I/O error"; break;
    default: words = std::strerror(err); break;
    }
    return fail(error, kind, words + ": " + path);
}

// What a failed SQLite call means. Only SQLite's own verdict on the file's contents is damage:
// a lock, a permission, a descriptor or memory running out is not.
bool failSQLite(Error& error, sqlite3* db, int rc, const std::string& path)
{
    if (db)
        rc = sqlite3_extended_errcode(db);
    const int err = db ? sqlite3_system_errno(db) : 0;
    const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return fail(error, Kind::Busy, busyWords() + ": " + path);
    case SQLITE_NOMEM:
        return fail(error, Kind::OutOfMemory, "out of memory: " + path);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return fail(error, Kind::Damaged, "damaged database (" + text + "): " + path);
    case SQLITE_FULL:
        return fail(error, Kind::DiskFull, "the disk is full: " + path);
    case SQLITE_READONLY:
        return fail(error, Kind::ReadOnly, "read-only (" + text + "): " + path);
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return fail(error, Kind::PermissionDenied, "permission denied: " + path);
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
        if (rc == SQLITE_IOERR_NOMEM)
            return fail(error, Kind::OutOfMemory, "out of memory: " + path);
        if (err && Error::kindOfErrno(err) != Kind::Other)
            return failErrno(error, err, path);
        if ((rc & 0xFF) == SQLITE_IOERR)
            return fail(error, Kind::IOError, "I/O error (" + text + "): " + path);
        return fail(error, Kind::Other, "cannot open (" + text + "): " + path);
    default:
        return fail(error, Kind::Other, text + ": " + path);
    }
}

// Publishes the outcome of one public call as the thread's last error, and as its message to a
// caller that asked for one.
class Outcome {
public:
    explicit Outcome(std::string* message) : message_(message) {}
    ~Outcome()
    {
        lastErrorOfThread = error;
        if (message_)
            *message_ = error.message;
    }
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;

    Error error;

private:
    std::string* message_;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && stmt_; }
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    void bindText(int index, std::string_view text)
    {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    void bindBlob(int index, const std::vector<std::uint8_t>& bytes)
    {
        sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
    }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

bool exec(sqlite3* db, const char* sql, const std::string& path, Error& error)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || failSQLite(error, db, rc, path);
}

bool fsyncPath(const std::string& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Moves `from` to `to` unless `to` exists. False with errno EEXIST when it does.
bool renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // Filesystems without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

std::uint32_t bigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Refuses, before SQLite sees it, a file that is plainly not a whole database: too short for a
// header, no SQLite header, or shorter than the page count its header gives (SQLite would read the
// missing pages as zeros and report damage only when a query touched them). While a write-ahead
// log exists, a checkpoint may be moving pages into the file, which is then briefly shorter than
// its new header says; the length is only judged when no log exists before or after the look.
// *walMode tells whether the header asks for a write-ahead log.
bool checkDatabaseFile(const std::string& path, bool* walMode, Error& error)
{
    const std::string wal = path + "-wal";
    const bool walBefore = ::access(wal.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failErrno(error, errno, path);
    unsigned char header[100];
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    struct stat st {};
    if (n >= 0 && ::fstat(fd, &st) != 0)
        n = -1;
    const int readError = errno;
    ::close(fd);
    const bool walAfter = ::access(wal.c_str(), F_OK) == 0;
    if (n < 0)
        return failErrno(error, readError, path);
    if (n < static_cast<ssize_t>(sizeof header))
        return fail(error, Kind::Damaged, "damaged database (" + std::to_string(st.st_size) + " bytes, too short to be a database): " + path);
    if (std::memcmp(header, "SQLite format 3", 16) != 0)
        return fail(error, Kind::Damaged, "damaged database (not an SQLite database): " + path);

    std::uint32_t pageSize = (std::uint32_t(header[16]) << 8) | header[17];
    if (pageSize == 1)
        pageSize = 65536;
    const std::uint32_t pageCount = bigEndian32(header + 28);
    const bool countValid = bigEndian32(header + 92) == bigEndian32(header + 24) && pageCount != 0;
    const std::uint64_t expected = std::uint64_t(pageCount) * pageSize;
    if (countValid && !walBefore && !walAfter && static_cast<std::uint64_t>(st.st_size) < expected)
        return fail(error, Kind::Damaged, "damaged database (truncated: " + std::to_string(st.st_size) + " of " + std::to_string(expected) +
                                              " bytes): " + path);
    *walMode = header[18] == 2 || header[19] == 2;
    return true;
}

// The database must hold exactly the suite's table (and the index of its primary key).
bool checkSchema(sqlite3* db, const std::string& path, Error& error)
{
    Statement objects(db, "SELECT type, name FROM sqlite_master");
    if (!objects.ok())
        return failSQLite(error, db, objects.rc(), path);
    bool table = false;
    int rc;
    while ((rc = objects.step()) == SQLITE_ROW) {
        std::string type = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 0));
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 1));
        if (type == "table" && name == "defaults")
            table = true;
        else if (!(type == "index" && name == "sqlite_autoindex_defaults_1"))
            return fail(error, Kind::NotASuite, "not a defaults suite (holds " + type + " \"" + name + "\"): " + path);
    }
    if (rc != SQLITE_DONE)
        return failSQLite(error, db, rc, path);
    if (!table)
        return fail(error, Kind::NotASuite, "not a defaults suite (no table \"defaults\"): " + path);

    Statement columns(db, "SELECT name, upper(type), pk FROM pragma_table_info('defaults') ORDER BY cid");
    if (!columns.ok())
        return failSQLite(error, db, columns.rc(), path);
    std::vector<std::tuple<std::string, std::string, int>> found;
    while ((rc = columns.step()) == SQLITE_ROW)
        found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0)),
                           reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1)),
                           sqlite3_column_int(columns.get(), 2));
    if (rc != SQLITE_DONE)
        return failSQLite(error, db, rc, path);
    const std::vector<std::tuple<std::string, std::string, int>> expected = {{"key", "TEXT", 1}, {"value", "BLOB", 0}};
    if (found != expected)
        return fail(error, Kind::NotASuite, "not a defaults suite (table \"defaults\" has other columns): " + path);
    return true;
}

std::string fileURI(const std::string& path)
{
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c))
            uri += static_cast<char>(c);
        else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// `immutable` reads a file without locks or side files: only for a suite that no one can be
// writing (see `open`).
sqlite3* openConnection(const std::string& path, int flags, bool immutable, Error& error)
{
    sqlite3* db = nullptr;
    const std::string name = immutable ? fileURI(path) + "?immutable=1" : path;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0), nullptr);
    if (rc != SQLITE_OK) {
        failSQLite(error, db, rc, path);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutForSQLite());
    return db;
}

// Looks at an existing file without any chance of writing to it: a read-only connection never
// checkpoints or changes the header, so a file that turns out not to be a suite stays untouched.
// `sideFilesBefore` says which of -wal and -shm existed before this open began.
bool verifyExisting(const std::string& path, bool immutable, bool mayWrite, const bool (&sideFilesBefore)[2], Error& error)
{
    sqlite3* db = openConnection(path, SQLITE_OPEN_READONLY, immutable, error);
    bool ok = db && checkSchema(db, path, error);
    if (!ok && db && sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
        // Another program was stopped in the middle of a write and left its journal. Rolling it
        // back is what the first look of any writer does, and it only restores the suite as it
        // was before that write.
        sqlite3_close_v2(db);
        db = nullptr;
        if (mayWrite) {
            error = {};
            db = openConnection(path, SQLITE_OPEN_READWRITE, false, error);
            ok = db && checkSchema(db, path, error);
        } else {
            fail(error, Kind::ReadOnly, "read-only, and another program left a write unfinished that only a user who may write the suite can undo: " + path);
        }
    }
    sqlite3_close_v2(db);
    // A header that claims write-ahead logging makes SQLite create the log and its index beside
    // the file; when the file proves not to be a suite, take away what this look created.
    if (!ok && (error.kind == Kind::Damaged || error.kind == Kind::NotASuite)) {
        const std::string sideFiles[] = {path + "-wal", path + "-shm"};
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            if (!sideFilesBefore[i] && ::stat(sideFiles[i].c_str(), &st) == 0 && st.st_size <= 32768)
                ::unlink(sideFiles[i].c_str());
        }
    }
    return ok;
}

// Connection settings for a verified suite; none of them writes. FULL makes every commit reach the
// disk before it returns, so a tap stored by the widget survives the widget's crash and a power
// cut alike.
bool configure(sqlite3* db, const std::string& path, Error& error)
{
    // A small page cache: values are read once per open, and a big list passes through the cache
    // on its way into the row buffer, so a large cache only raises the widget's peak memory.
    return exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=4194304; PRAGMA cache_size=-256", path, error);
}

// A new suite is built under a temporary name and moved into place only when complete, and never
// over a file that appeared meanwhile. The temporary file stays locked while it is built.
bool createSuite(const SuiteFiles& files, Error& error)
{
    std::string temp;
    const int lock = files.createTemporary(temp, error);
    if (lock < 0)
        return false;
    auto discard = [&] {
        ::unlink(temp.c_str());
        for (std::string_view suffix : SuiteFiles::kSideSuffixes)
            ::unlink((temp + std::string(suffix)).c_str());
        ::close(lock);
        return false;
    };

    sqlite3* db = openConnection(temp, SQLITE_OPEN_READWRITE, false, error);
    if (!db)
        return discard();
    std::string sql = std::string(kNewSuiteLayout) + "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; " + kSchema;
    bool ok = exec(db, sql.c_str(), temp, error);
    const int closed = sqlite3_close(db); // checkpoints the log into the file
    if (ok && closed != SQLITE_OK)
        ok = failSQLite(error, nullptr, closed, temp);
    if (ok && !fsyncPath(temp, O_RDONLY))
        ok = failErrno(error, errno, temp);
    if (!ok)
        return discard();
    if (!renameNoReplace(temp, files.database())) {
        const int err = errno;
        discard();
        if (err == EEXIST)
            return true; // another process created the suite first; use theirs
        return failErrno(error, err, "cannot create " + files.database());
    }
    ::close(lock);
    fsyncPath(files.folder(), O_RDONLY | O_DIRECTORY);
    return true;
}

// SQLite gives a new -wal or -shm the database's own mode: beside a read-only database, a
// read-only index that would stop every later writer, ours and the player's alike. The side files
// are the owner's to write.
void letOwnerWriteSideFiles(const std::string& database)
{
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string path = database + suffix;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & S_IWUSR))
            ::chmod(path.c_str(), (st.st_mode & 0700) | S_IWUSR);
    }
}

// Why this process may only read the suite; empty when it may write it. A writer needs the
// database and its folder, where the journal or log goes.
std::string readOnlyReason(const SuiteFiles& files)
{
    auto reason = [](const std::string& path, const char* what) -> std::string {
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
            return {};
        if (errno == EROFS)
            return "read-only (on a read-only file system): " + path;
        struct stat st {};
        ::stat(path.c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("read-only (") + what + " is not writable by you, mode " + mode + "): " + path;
    };
    std::string database = reason(files.database(), "the database");
    return database.empty() ? reason(files.folder(), "its folder") : database;
}

std::string joinPath(std::string_view a, std::string_view b)
{
    std::string out(a);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += b;
    return out;
}

bool isLabelCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

const NSUserDefaults::Error& NSUserDefaults::lastError() { return lastErrorOfThread; }

std::chrono::milliseconds NSUserDefaults::busyTimeout() { return std::chrono::milliseconds(busyTimeoutMilliseconds.load()); }

void NSUserDefaults::setBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMilliseconds = std::max<long long>(timeout.count(), 0); }

bool NSUserDefaults::readsInPlace() { return readingInPlace; }

void NSUserDefaults::setReadsInPlace(bool inPlace) { readingInPlace = inPlace; }

bool NSUserDefaults::isAppGroupIdentifier(std::string_view name)
{
    constexpr std::string_view kPrefix = "group.";
    if (!name.starts_with(kPrefix) || name.size() > 255)
        return false;
    std::string_view rest = name.substr(kPrefix.size());
    int labels = 0;
    while (true) {
        std::size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), isLabelCharacter))
            return false;
        ++labels;
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return labels >= 2;
}

std::string NSUserDefaults::containerRoot()
{
    if (const char* root = std::getenv("VEXO_APP_GROUP_CONTAINERS"); root && *root)
        return root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return joinPath(data, "vexo/AppGroups");
    std::string home;
    if (const char* variable = std::getenv("HOME"))
        home = variable;
    if (home.empty()) {
        passwd entry {};
        passwd* found = nullptr;
        char buffer[1024];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    return joinPath(home, ".local/share/vexo/AppGroups");
}

std::optional<std::string> NSUserDefaults::pathForSuiteName(std::string_view suiteName)
{
    if (!isAppGroupIdentifier(suiteName))
        return std::nullopt;
    std::string root = containerRoot();
    if (root.empty())
        return std::nullopt;
    std::string name(suiteName);
    return joinPath(joinPath(joinPath(root, name), "Library/Preferences"), name + ".sqlite");
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::initWithSuiteName(const std::string& suiteName)
{
    Outcome outcome(nullptr);
    if (!isAppGroupIdentifier(suiteName)) {
        fail(outcome.error, Kind::BadName, "not an app-group identifier (\"group.\" and a reverse-DNS name): \"" + suiteName + "\"");
        return nullptr;
    }
    auto bundle = NSBundle::mainBundle();
    const NSPropertyList* entitlements = bundle ? bundle->entitlements() : nullptr;
    const NSPropertyList* groups = entitlements ? entitlements->objectForKey(kEntitlementKey) : nullptr;
    const NSPropertyList::Array* list = groups ? groups->arrayValue() : nullptr;
    if (!list || std::find(list->begin(), list->end(), NSPropertyList::string(suiteName)) == list->end()) {
        fail(outcome.error, Kind::NotEntitled, std::string("not entitled to the group (the bundle's entitlements do not list it under ") +
                                                   kEntitlementKey + "): " + suiteName);
        return nullptr;
    }
    return open(suiteName, Creation::IfMissing, outcome.error);
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::initWithSuiteNameForOwner(const std::string& suiteName, Creation creation, std::string* error)
{
    Outcome outcome(error);
    return open(suiteName, creation, outcome.error);
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::open(const std::string& suiteName, Creation creation, Error& error)
{
    // Each connection would otherwise set aside twenty pages of cache when it first reads, sized
    // by the default cache before ours applies: with the store's 32 KB pages, 640 KB, part of it
    // resident, in a widget that has 16 MB in all. Cache pages come one at a time instead. This
    // can only be chosen before SQLite's first use in the process (here, before the first look at
    // a suite); if something used it earlier, the call changes nothing.
    static std::once_flag noBulkCache;
    std::call_once(noBulkCache, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
    if (!isAppGroupIdentifier(suiteName)) {
        fail(error, Kind::BadName, "not an app-group identifier (\"group.\" and a reverse-DNS name): \"" + suiteName + "\"");
        return nullptr;
    }
    const std::string root = containerRoot();
    if (root.empty()) {
        fail(error, Kind::NoContainer, "no container folder: set VEXO_APP_GROUP_CONTAINERS or HOME");
        return nullptr;
    }
    const SuiteFiles files(root, suiteName);
    const std::string& path = files.database();
    if (!files.checkLength(error) || !files.checkOwnership(error))
        return nullptr;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            failErrno(error, errno, path);
            return nullptr;
        }
        if (creation == Creation::Never) {
            fail(error, Kind::Missing, "it does not exist (no database at " + path + ")");
            return nullptr;
        }
        // Folders made now are checked again: in a sticky folder above the root, another user
        // could have made one first.
        if (!files.createFolders(error) || !files.checkOwnership(error))
            return nullptr;
        files.removeLeftovers();
        if (!createSuite(files, error) || !files.checkOwnership(error))
            return nullptr;
    } else if (!S_ISREG(st.st_mode)) {
        fail(error, Kind::NotASuite, "not a defaults suite (not a regular file): " + path);
        return nullptr;
    } else if (::faccessat(AT_FDCWD, files.folder().c_str(), W_OK, AT_EACCESS) == 0) {
        files.removeLeftovers();
    }

    bool walMode = false;
    // The locks of this process's open connections to the suite are the process's own: closing
    // any other descriptor of the file would drop them, and let another program take the log away
    // from under them. Its header was checked when it was first opened.
    if (!NSUserDefaultsMonitor::isOpen(path) && !checkDatabaseFile(path, &walMode, error))
        return nullptr;
    const std::string readOnly = readOnlyReason(files);
    const bool folderWritable = ::faccessat(AT_FDCWD, files.folder().c_str(), W_OK, AT_EACCESS) == 0;
    bool sideFilesBefore[2];
    const std::string sideFiles[] = {files.sideFile("-wal"), files.sideFile("-shm")};
    for (int i = 0; i < 2; ++i)
        sideFilesBefore[i] = ::lstat(sideFiles[i].c_str(), &st) == 0;
    // No writer can be at work on a logged suite whose folder nobody can add a log to, so the
    // file alone is then the whole suite.
    const bool immutable = walMode && !folderWritable && !sideFilesBefore[0];
    letOwnerWriteSideFiles(path);
    const bool verified = verifyExisting(path, immutable, readOnly.empty(), sideFilesBefore, error);
    letOwnerWriteSideFiles(path);
    if (!verified)
        return nullptr;
    sqlite3* db = openConnection(path, readOnly.empty() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, immutable, error);
    if (!db)
        return nullptr;
    if (!configure(db, path, error)) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto suite = std::make_shared<NSUserDefaults>(PassKey<NSUserDefaults>{}, suiteName, path, db, readOnly);
    NSUserDefaultsMonitor::shared().suiteOpened(suite);
    return suite;
}

NSUserDefaults::NSUserDefaults(PassKey<NSUserDefaults>, std::string suiteName, std::string path, sqlite3* db, std::string readOnlyReason)
    : suiteName_(std::move(suiteName)), path_(std::move(path)), db_(db), readOnlyReason_(std::move(readOnlyReason))
{
}

NSUserDefaults::~NSUserDefaults()
{
    NSUserDefaultsMonitor::shared().suiteClosed(this, path_);
    sqlite3_finalize(valueQuery_);
    sqlite3_close_v2(db_);
    if (!readOnlyReason_.empty())
        letOwnerWriteSideFiles(path_);
}

std::optional<NSPropertyList> NSUserDefaults::objectForKey(std::string_view key, std::string* error) const
{
    Outcome outcome(error);
    return read(key, outcome.error);
}

// A value's bytes read where SQLite keeps them, through an open blob handle: the open handle holds
// the connection's read snapshot, so the bytes stay those of one version of the value however the
// player rewrites it meanwhile.
class SuiteValueInPlace final : public BinaryPropertyListSource {
public:
    SuiteValueInPlace(std::shared_ptr<const NSUserDefaults> suite, sqlite3_blob* blob)
        : suite_(std::move(suite)), blob_(blob), size_(static_cast<std::uint64_t>(sqlite3_blob_bytes(blob)))
    {
    }
    ~SuiteValueInPlace() override
    {
        std::lock_guard lock(suite_->mutex_);
        sqlite3_blob_close(blob_);
    }
    SuiteValueInPlace(const SuiteValueInPlace&) = delete;
    SuiteValueInPlace& operator=(const SuiteValueInPlace&) = delete;

    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        if (offset > size_ || out.size() > size_ - offset)
            return false;
        std::lock_guard lock(suite_->mutex_);
        // Said as any read of the store says it, so that a reader can tell a page gone bad or an
        // I/O error from damage in the value itself.
        const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
        lastErrorOfThread = {};
        if (rc != SQLITE_OK)
            failRead(*suite_, rc, lastErrorOfThread);
        return rc == SQLITE_OK;
    }

    // Opens the blob of `key`'s row; nullptr with `error` set, or without it when the key is absent.
    static std::shared_ptr<SuiteValueInPlace> open(const NSUserDefaults& suite, std::string_view key, Error& error)
    {
        std::lock_guard lock(suite.mutex_);
        auto rowOf = [&](sqlite3_int64& row) { return SuiteValueInPlace::rowOf(suite, key, row, error); };
        // The row is looked up again once the blob holds the snapshot, in case the value was
        // replaced (under a new rowid) between the two.
        for (int attempt = 0; attempt < 3; ++attempt) {
            sqlite3_int64 row = 0;
            if (int rc = rowOf(row); rc != SQLITE_ROW)
                return nullptr;
            sqlite3_blob* blob = nullptr;
            int rc = sqlite3_blob_open(suite.db_, "main", "defaults", "value", row, 0, &blob);
            sqlite3_int64 again = -1;
            if (rc != SQLITE_OK) {
                sqlite3_blob_close(blob);
                if (rc != SQLITE_ERROR) {
                    failRead(suite, rc, error);
                    return nullptr;
                }
                // Either the row went meanwhile, or its value is a number or null, which a careless
                // program may have stored and which holds no bytes.
                if (rowOf(again) == SQLITE_ROW && again == row) {
                    fail(error, Kind::Damaged, "damaged value (not a binary property list)");
                    return nullptr;
                }
                continue;
            }
            rc = rowOf(again);
            if (rc == SQLITE_ROW && again == row)
                return std::make_shared<SuiteValueInPlace>(std::static_pointer_cast<const NSUserDefaults>(suite.shared_from_this()), blob);
            sqlite3_blob_close(blob);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return nullptr;
        }
        fail(error, Kind::Busy, "the value kept changing while it was read: " + suite.path_);
        return nullptr;
    }

    // The whole value of `key`, copied into memory of its own; nullptr as open() gives it. A small
    // value comes with its row. A large one is read through a blob handle, with `mapped` through a
    // memory map made for this one copy: its bytes then pass through one copy instead of two (into
    // SQLite's page cache, then out of it), and the map goes again before the call returns, so
    // its pages do not stay resident beside the copy. The row's statement stays open meanwhile,
    // holding the read snapshot that the handle reads.
    static std::shared_ptr<const BinaryPropertyListSource> copy(const NSUserDefaults& suite, std::string_view key, bool mapped, Error& error)
    {
        std::lock_guard lock(suite.mutex_);
        sqlite3* db = suite.db_;
        if (!suite.valueQuery_) {
            const int prepared = sqlite3_prepare_v3(db, "SELECT rowid, length(value), CASE WHEN length(value) <= ?2 THEN value END FROM defaults WHERE key = ?1",
                                                    -1, SQLITE_PREPARE_PERSISTENT, &suite.valueQuery_, nullptr);
            if (prepared != SQLITE_OK) {
                failSQLite(error, db, prepared, suite.path_);
                return nullptr;
            }
        }
        sqlite3_stmt* select = suite.valueQuery_;
        // Reset on every way out: a statement left running would hold its read snapshot.
        struct Done {
            sqlite3_stmt* statement;
            ~Done()
            {
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
            }
        } done{select};
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(select, 2, kSmallValue);
        int rc = sqlite3_step(select);
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE)
                failRead(suite, rc, error);
            return nullptr;
        }
        const auto size = static_cast<std::size_t>(std::max<sqlite3_int64>(sqlite3_column_int64(select, 1), 0));
        if (size <= static_cast<std::size_t>(kSmallValue)) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 2));
            const auto length = bytes ? static_cast<std::size_t>(sqlite3_column_bytes(select, 2)) : 0;
            auto copied = std::make_shared<BinaryPropertyListMemorySource>(length);
            if (length)
                std::memcpy(copied->bytes(), bytes, length);
            return copied;
        }
        auto setMap = [&](long long limit) {
            if (!mapped)
                return;
            const std::string pragma = "PRAGMA mmap_size=" + std::to_string(limit);
            sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        };
        setMap(kMapLimit);
        sqlite3_blob* blob = nullptr;
        rc = sqlite3_blob_open(db, "main", "defaults", "value", sqlite3_column_int64(select, 0), 0, &blob);
        std::shared_ptr<BinaryPropertyListMemorySource> copied;
        if (rc == SQLITE_OK) {
            copied = std::make_shared<BinaryPropertyListMemorySource>(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
            rc = sqlite3_blob_read(blob, copied->bytes(), static_cast<int>(copied->size()), 0);
        }
        sqlite3_blob_close(blob);
        setMap(0);
        if (rc != SQLITE_OK) {
            failRead(suite, rc, error);
            return nullptr;
        }
        return copied;
    }

    // Whether reading in place keeps other writers going: only a write-ahead log lets them commit
    // while a snapshot is held. (A rollback journal would make every writer wait for us.)
    static bool suitsSuite(const NSUserDefaults& suite)
    {
        std::lock_guard lock(suite.mutex_);
        Statement mode(suite.db_, "PRAGMA journal_mode");
        return mode.ok() && mode.step() == SQLITE_ROW &&
               std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0))) == "wal";
    }

private:
    // The rowid of `key`'s row: SQLITE_ROW, SQLITE_DONE when there is none, else an error in `error`.
    static int rowOf(const NSUserDefaults& suite, std::string_view key, sqlite3_int64& row, Error& error)
    {
        Statement select(suite.db_, "SELECT rowid FROM defaults WHERE key = ?1");
        if (!select.ok()) {
            failSQLite(error, suite.db_, select.rc(), suite.path_);
            return SQLITE_ERROR;
        }
        select.bindText(1, key);
        const int rc = select.step();
        if (rc == SQLITE_ROW)
            row = sqlite3_column_int64(select.get(), 0);
        else if (rc != SQLITE_DONE)
            failRead(suite, rc, error);
        return rc;
    }

    static void failRead(const NSUserDefaults& suite, int rc, Error& error)
    {
        if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB)
            fail(error, Kind::Damaged, std::string("damaged value (") + sqlite3_errmsg(suite.db_) + ")");
        else
            failSQLite(error, suite.db_, rc, suite.path_);
    }

    static constexpr long long kMapLimit = 1LL << 30;
    // Below this a value's second copy costs less than a blob handle and a map.
    static constexpr sqlite3_int64 kSmallValue = 256 * 1024;

    std::shared_ptr<const NSUserDefaults> suite_;
    sqlite3_blob* blob_;
    std::uint64_t size_;
};

std::optional<NSPropertyList> NSUserDefaults::read(std::string_view key, Error& error) const
{
    // The whole value goes into memory of its own, which the data values then share instead of
    // each copying its bytes out again.
    auto bytes = SuiteValueInPlace::copy(*this, key, true, error);
    if (!bytes)
        return std::nullopt;
    std::string reason;
    auto value = BinaryPropertyList::read(std::move(bytes), &reason);
    if (!value)
        fail(error, Kind::Damaged, "damaged value (" + reason + ")");
    return value;
}

namespace {

// Elements of a stored array: each read reports to lastError() as any read of the store does.
class StoredElements final : public LazyPropertyListArray::Elements {
public:
    explicit StoredElements(LazyPropertyListArray elements) : elements_(std::move(elements)) {}
    std::size_t size() const override { return elements_.size(); }
    std::optional<NSPropertyList> element(std::size_t index, std::string* error) const override
    {
        std::string reason;
        auto value = elements_.at(index, &reason);
        lastErrorOfThread = value ? Error{} : Error{Kind::Damaged, "damaged value (" + reason + ")"};
        if (error)
            *error = lastErrorOfThread.message;
        return value;
    }

private:
    LazyPropertyListArray elements_;
};

} // namespace

std::optional<LazyPropertyListArray> NSUserDefaults::arrayForKey(std::string_view key, std::string* error) const
{
    Outcome outcome(error);
    // Other modes are read whole: a snapshot held while the array lives would keep writers waiting.
    std::shared_ptr<const BinaryPropertyListSource> source = readsInPlace() && SuiteValueInPlace::suitsSuite(*this)
                                                                 ? SuiteValueInPlace::open(*this, key, outcome.error)
                                                                 : SuiteValueInPlace::copy(*this, key, false, outcome.error);
    if (!source)
        return std::nullopt;
    std::string reason;
    auto array = BinaryPropertyList::readArray(std::move(source), &reason);
    if (!array) {
        if (!reason.empty())
            fail(outcome.error, Kind::Damaged, "damaged value (" + reason + ")");
        return std::nullopt;
    }
    return LazyPropertyListArray(std::make_shared<StoredElements>(std::move(*array)));
}

std::shared_ptr<const BinaryPropertyListSource> NSUserDefaults::encodedValueForKey(std::string_view key, std::string* error) const
{
    Outcome outcome(error);
    return SuiteValueInPlace::suitsSuite(*this) ? SuiteValueInPlace::open(*this, key, outcome.error)
                                                : SuiteValueInPlace::copy(*this, key, false, outcome.error);
}

bool NSUserDefaults::setObjectForKey(const NSPropertyList& value, std::string_view key, std::string* error)
{
    Outcome outcome(error);
    return write({{key, &value}}, false, outcome.error);
}

bool NSUserDefaults::removeObjectForKey(std::string_view key, std::string* error)
{
    Outcome outcome(error);
    return write({{key, nullptr}}, false, outcome.error);
}

bool NSUserDefaults::replaceContentsWithDictionary(const NSPropertyList::Dictionary& contents, std::string* error)
{
    Outcome outcome(error);
    std::vector<std::pair<std::string_view, const NSPropertyList*>> changes;
    changes.reserve(contents.size());
    for (const auto& [key, value] : contents)
        changes.emplace_back(key, &value);
    return write(changes, true, outcome.error);
}

// Our own suites are made in WAL mode; one another program made in rollback mode is switched by
// the first write that finds nobody else in it. The switch never waits: while another program
// reads or writes, the write goes ahead in rollback mode, which serves as well.
void NSUserDefaults::switchToWALIfPossible()
{
    {
        Statement mode(db_, "PRAGMA journal_mode");
        if (!mode.ok() || mode.step() != SQLITE_ROW)
            return;
        const auto* current = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
        if (current && sqlite3_stricmp(current, "wal") == 0)
            return;
    }
    sqlite3_busy_timeout(db_, 0);
    {
        Statement change(db_, "PRAGMA journal_mode=WAL");
        if (change.ok())
            change.step();
    }
    sqlite3_busy_timeout(db_, busyTimeoutForSQLite());
}

bool NSUserDefaults::write(const std::vector<std::pair<std::string_view, const NSPropertyList*>>& changes, bool replaceAll,
                           Error& error)
{
    if (!readOnlyReason_.empty())
        return fail(error, Kind::ReadOnly, readOnlyReason_);
    // Encode before taking the write lock, which other processes wait on.
    std::vector<std::vector<std::uint8_t>> encoded;
    encoded.reserve(changes.size());
    for (const auto& [key, value] : changes)
        encoded.push_back(value ? NSPropertyListSerialization::dataWithPropertyList(*value, NSPropertyListSerialization::Format::Binary)
                                : std::vector<std::uint8_t>());

    std::lock_guard lock(mutex_);
    if (!triedWAL_) {
        triedWAL_ = true;
        switchToWALIfPossible();
    }
    // A change watched for is told to other observers as this process's own, not another's.
    auto watched = NSUserDefaultsMonitor::shared().beginLocalCommit(path_);
    // IMMEDIATE takes the write lock up front, so a busy database waits here (under the busy
    // timeout) instead of failing half-way through a transaction that already read.
    if (!exec(db_, "BEGIN IMMEDIATE", path_, error))
        return false;
    auto rollback = [&](int rc) {
        failSQLite(error, db_, rc, path_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    if (replaceAll) {
        const int rc = sqlite3_exec(db_, "DELETE FROM defaults", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rollback(rc);
    }
    Statement upsert(db_, "INSERT INTO defaults (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    Statement remove(db_, "DELETE FROM defaults WHERE key = ?1");
    if (!upsert.ok() || !remove.ok())
        return rollback(upsert.ok() ? remove.rc() : upsert.rc());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Statement& statement = changes[i].second ? upsert : remove;
        sqlite3_reset(statement.get());
        statement.bindText(1, changes[i].first);
        if (changes[i].second)
            statement.bindBlob(2, encoded[i]);
        const int rc = statement.step();
        if (rc != SQLITE_DONE)
            return rollback(rc);
    }
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rollback(rc);
    std::vector<std::pair<std::string_view, const std::vector<std::uint8_t>*>> committed;
    for (std::size_t i = 0; i < changes.size(); ++i)
        committed.emplace_back(changes[i].first, changes[i].second ? &encoded[i] : nullptr);
    watched.committed(committed, replaceAll);
    return true;
}

std::vector<std::string> NSUserDefaults::allKeys(std::string* error) const
{
    Outcome outcome(error);
    return keys(outcome.error);
}

std::vector<std::string> NSUserDefaults::keys(Error& error) const
{
    std::vector<std::string> keys;
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT key FROM defaults ORDER BY key");
    if (!select.ok()) {
        failSQLite(error, db_, select.rc(), path_);
        return keys;
    }
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        keys.emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)));
    }
    if (rc != SQLITE_DONE)
        failSQLite(error, db_, rc, path_);
    return keys;
}

std::optional<NSPropertyList::Dictionary> NSUserDefaults::dictionaryRepresentation(std::vector<std::string>* unreadable,
                                                                                  std::string* error) const
{
    Outcome outcome(error);
    const auto all = keys(outcome.error);
    if (outcome.error)
        return std::nullopt;
    // One read per key: a damaged value or page costs only its own key.
    NSPropertyList::Dictionary contents;
    for (const auto& key : all) {
        Error reason;
        if (auto value = read(key, reason))
            contents.emplace(key, std::move(*value));
        else if (reason.kind == Kind::Damaged) {
            if (unreadable)
                unreadable->push_back(key);
        } else if (reason) {
            // Busy, out of memory, ...: that is no picture of the suite at all.
            outcome.error = reason;
            return std::nullopt;
        }
    }
    return contents;
}
