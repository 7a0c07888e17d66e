#include "foundation/NSUserDefaults.h"

#include "foundation/NSBundle.h"
#include "foundation/NSPropertyListSerialization.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kEntitlementKey = "security.application-groups";
constexpr int kBusyTimeoutMilliseconds = 5000;

constexpr const char* kSchema =
    "CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)";

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

std::string errnoText(int err) { return std::strerror(err); }

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && stmt_; }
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

bool exec(sqlite3* db, const char* sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(error, text);
}

std::string joinPath(std::string_view a, std::string_view b)
{
    std::string out(a);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += b;
    return out;
}

// Creates every missing folder of `path` with mode 0700; folders that exist are left as they are.
bool makeFolders(const std::string& path, std::string* error)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(error, prefix + " is not a folder");
            continue;
        }
        return fail(error, "cannot create " + prefix + ": " + errnoText(errno));
    }
    return true;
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
bool checkDatabaseFile(const std::string& path, std::string* error)
{
    const std::string wal = path + "-wal";
    const bool walBefore = ::access(wal.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot read " + path + ": " + errnoText(errno));
    unsigned char header[100];
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    struct stat st {};
    if (n >= 0 && ::fstat(fd, &st) != 0)
        n = -1;
    const int readError = errno;
    ::close(fd);
    const bool walAfter = ::access(wal.c_str(), F_OK) == 0;
    if (n < 0)
        return fail(error, "cannot read " + path + ": " + errnoText(readError));
    if (n < static_cast<ssize_t>(sizeof header))
        return fail(error, "damaged database (" + std::to_string(st.st_size) + " bytes, too short to be a database): " + path);
    if (std::memcmp(header, "SQLite format 3", 16) != 0)
        return fail(error, "damaged database (not an SQLite database): " + path);

    std::uint32_t pageSize = (std::uint32_t(header[16]) << 8) | header[17];
    if (pageSize == 1)
        pageSize = 65536;
    const std::uint32_t pageCount = bigEndian32(header + 28);
    const bool countValid = bigEndian32(header + 92) == bigEndian32(header + 24) && pageCount != 0;
    const std::uint64_t expected = std::uint64_t(pageCount) * pageSize;
    if (countValid && !walBefore && !walAfter && static_cast<std::uint64_t>(st.st_size) < expected)
        return fail(error, "damaged database (truncated: " + std::to_string(st.st_size) + " of " + std::to_string(expected) +
                               " bytes): " + path);
    return true;
}

// The database must hold exactly the suite's table (and the index of its primary key).
bool checkSchema(sqlite3* db, const std::string& path, std::string* error)
{
    Statement objects(db, "SELECT type, name FROM sqlite_master");
    if (!objects.ok())
        return fail(error, std::string("damaged database (") + sqlite3_errmsg(db) + "): " + path);
    bool table = false;
    int rc;
    while ((rc = objects.step()) == SQLITE_ROW) {
        std::string type = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 0));
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 1));
        if (type == "table" && name == "defaults")
            table = true;
        else if (!(type == "index" && name == "sqlite_autoindex_defaults_1"))
            return fail(error, "not a defaults suite (holds " + type + " \"" + name + "\"): " + path);
    }
    if (rc != SQLITE_DONE)
        return fail(error, std::string("damaged database (") + sqlite3_errmsg(db) + "): " + path);
    if (!table)
        return fail(error, "not a defaults suite (no table \"defaults\"): " + path);

    Statement columns(db, "SELECT name, upper(type), pk FROM pragma_table_info('defaults') ORDER BY cid");
    if (!columns.ok())
        return fail(error, std::string("damaged database (") + sqlite3_errmsg(db) + "): " + path);
    std::vector<std::tuple<std::string, std::string, int>> found;
    while ((rc = columns.step()) == SQLITE_ROW)
        found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0)),
                           reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1)),
                           sqlite3_column_int(columns.get(), 2));
    const std::vector<std::tuple<std::string, std::string, int>> expected = {{"key", "TEXT", 1}, {"value", "BLOB", 0}};
    if (rc != SQLITE_DONE || found != expected)
        return fail(error, "not a defaults suite (table \"defaults\" has other columns): " + path);
    return true;
}

sqlite3* openConnection(const std::string& path, int flags, std::string* error)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fail(error, std::string("cannot open ") + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    return db;
}

// Looks at an existing file without any chance of writing to it: a read-only connection never
// checkpoints or changes the header, so a file that turns out not to be a suite stays untouched.
bool verifyExisting(const std::string& path, std::string* error)
{
    if (!checkDatabaseFile(path, error))
        return false;
    // A header that claims write-ahead logging makes SQLite create the log and its index beside
    // the file; when the file proves not to be a suite, take away what this look created.
    const std::string sideFiles[] = {path + "-wal", path + "-shm"};
    bool existed[2];
    for (int i = 0; i < 2; ++i)
        existed[i] = ::access(sideFiles[i].c_str(), F_OK) == 0;
    sqlite3* db = openConnection(path, SQLITE_OPEN_READONLY, error);
    bool ok = db && checkSchema(db, path, error);
    sqlite3_close_v2(db);
    if (!ok) {
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            if (!existed[i] && ::stat(sideFiles[i].c_str(), &st) == 0 && st.st_size <= 32768)
                ::unlink(sideFiles[i].c_str());
        }
    }
    return ok;
}

// Connection settings for a verified suite. FULL makes every commit reach the disk before it
// returns, so a tap stored by the widget survives the widget's crash and a power cut alike.
bool configure(sqlite3* db, std::string* error)
{
    std::string current;
    {
        Statement mode(db, "PRAGMA journal_mode");
        if (!mode.ok() || mode.step() != SQLITE_ROW)
            return fail(error, sqlite3_errmsg(db));
        current = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
    }
    if (current != "wal" && !exec(db, "PRAGMA journal_mode=WAL", error))
        return false;
    // A small page cache: values are read once per open, and a big list passes through the cache
    // on its way into the row buffer, so a large cache only raises the widget's peak memory.
    return exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=4194304; PRAGMA cache_size=-256", error);
}

// A new suite is built under a temporary name and moved into place only when complete, and never
// over a file that appeared meanwhile.
bool createSuite(const std::string& folder, const std::string& path, std::string* error)
{
    if (!makeFolders(folder, error))
        return false;
    std::string temp = joinPath(folder, ".new-suite-XXXXXX");
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(error, "cannot create a file in " + folder + ": " + errnoText(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    auto discard = [&] {
        ::unlink(temp.c_str());
        ::unlink((temp + "-wal").c_str());
        ::unlink((temp + "-shm").c_str());
    };

    sqlite3* db = openConnection(temp, SQLITE_OPEN_READWRITE, error);
    if (!db) {
        discard();
        return false;
    }
    std::string sql = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; ") + kSchema;
    bool ok = exec(db, sql.c_str(), error);
    ok = sqlite3_close(db) == SQLITE_OK && ok; // checkpoints the log into the file
    if (!ok || !fsyncPath(temp, O_RDONLY)) {
        if (ok)
            fail(error, "cannot write " + temp + ": " + errnoText(errno));
        discard();
        return false;
    }
    if (!renameNoReplace(temp, path)) {
        int err = errno;
        discard();
        if (err == EEXIST)
            return true; // another process created the suite first; use theirs
        return fail(error, "cannot create " + path + ": " + errnoText(err));
    }
    fsyncPath(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

bool isLabelCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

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
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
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
    if (!isAppGroupIdentifier(suiteName))
        return nullptr;
    auto bundle = NSBundle::mainBundle();
    const NSPropertyList* entitlements = bundle ? bundle->entitlements() : nullptr;
    const NSPropertyList* groups = entitlements ? entitlements->objectForKey(kEntitlementKey) : nullptr;
    const NSPropertyList::Array* list = groups ? groups->arrayValue() : nullptr;
    if (!list || std::find(list->begin(), list->end(), NSPropertyList::string(suiteName)) == list->end())
        return nullptr;
    return open(suiteName, Creation::IfMissing, nullptr);
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::initWithSuiteNameForOwner(const std::string& suiteName, Creation creation, std::string* error)
{
    return open(suiteName, creation, error);
}

std::shared_ptr<NSUserDefaults> NSUserDefaults::open(const std::string& suiteName, Creation creation, std::string* error)
{
    if (!isAppGroupIdentifier(suiteName)) {
        fail(error, "not an app-group identifier (\"group.\" and a reverse-DNS name): \"" + suiteName + "\"");
        return nullptr;
    }
    auto path = pathForSuiteName(suiteName);
    if (!path) {
        fail(error, "no container folder: set VEXO_APP_GROUP_CONTAINERS or HOME");
        return nullptr;
    }
    const std::string folder = path->substr(0, path->rfind('/'));

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        if (errno != ENOENT) {
            fail(error, "cannot open " + *path + ": " + errnoText(errno));
            return nullptr;
        }
        if (creation == Creation::Never) {
            fail(error, "it does not exist (no database at " + *path + ")");
            return nullptr;
        }
        if (!createSuite(folder, *path, error))
            return nullptr;
    } else if (!S_ISREG(st.st_mode)) {
        fail(error, "not a defaults suite (not a regular file): " + *path);
        return nullptr;
    }

    if (!verifyExisting(*path, error))
        return nullptr;
    sqlite3* db = openConnection(*path, SQLITE_OPEN_READWRITE, error);
    if (!db)
        return nullptr;
    if (!configure(db, error)) {
        if (error)
            *error = "cannot open " + *path + ": " + *error;
        sqlite3_close_v2(db);
        return nullptr;
    }
    return std::make_shared<NSUserDefaults>(Passkey(), suiteName, *path, db);
}

NSUserDefaults::NSUserDefaults(Passkey, std::string suiteName, std::string path, sqlite3* db)
    : suiteName_(std::move(suiteName)), path_(std::move(path)), db_(db)
{
}

NSUserDefaults::~NSUserDefaults() { sqlite3_close_v2(db_); }

std::optional<NSPropertyList> NSUserDefaults::objectForKey(std::string_view key, std::string* error) const
{
    if (error)
        error->clear();
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT value FROM defaults WHERE key = ?1");
    if (!select.ok()) {
        fail(error, sqlite3_errmsg(db_));
        return std::nullopt;
    }
    select.bindText(1, key);
    int rc = select.step();
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW) {
        const bool damaged = (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
        fail(error, damaged ? std::string("damaged value (") + sqlite3_errmsg(db_) + ")" : std::string(sqlite3_errmsg(db_)));
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select.get(), 0));
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0));
    std::string reason;
    auto value = NSPropertyListSerialization::propertyListWithBinaryData(std::span(bytes, bytes ? length : 0), &reason);
    if (!value)
        fail(error, "damaged value (" + reason + ")");
    return value;
}

bool NSUserDefaults::setObjectForKey(const NSPropertyList& value, std::string_view key, std::string* error)
{
    return write({{key, &value}}, false, error);
}

bool NSUserDefaults::removeObjectForKey(std::string_view key, std::string* error)
{
    return write({{key, nullptr}}, false, error);
}

bool NSUserDefaults::replaceContentsWithDictionary(const NSPropertyList::Dictionary& contents, std::string* error)
{
    std::vector<std::pair<std::string_view, const NSPropertyList*>> changes;
    changes.reserve(contents.size());
    for (const auto& [key, value] : contents)
        changes.emplace_back(key, &value);
    return write(changes, true, error);
}

bool NSUserDefaults::write(const std::vector<std::pair<std::string_view, const NSPropertyList*>>& changes, bool replaceAll,
                           std::string* error)
{
    // Encode before taking the write lock, which other processes wait on.
    std::vector<std::vector<std::uint8_t>> encoded;
    encoded.reserve(changes.size());
    for (const auto& [key, value] : changes)
        encoded.push_back(value ? NSPropertyListSerialization::dataWithPropertyList(*value, NSPropertyListSerialization::Format::Binary)
                                : std::vector<std::uint8_t>());

    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock up front, so a busy database waits here (under the busy
    // timeout) instead of failing half-way through a transaction that already read.
    if (!exec(db_, "BEGIN IMMEDIATE", error))
        return false;
    auto rollback = [&](const char* message) {
        std::string text = message;
        exec(db_, "ROLLBACK", nullptr);
        return fail(error, text);
    };
    if (replaceAll && !exec(db_, "DELETE FROM defaults", error)) {
        exec(db_, "ROLLBACK", nullptr);
        return false;
    }
    Statement upsert(db_, "INSERT INTO defaults (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    Statement remove(db_, "DELETE FROM defaults WHERE key = ?1");
    if (!upsert.ok() || !remove.ok())
        return rollback(sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Statement& statement = changes[i].second ? upsert : remove;
        sqlite3_reset(statement.get());
        statement.bindText(1, changes[i].first);
        if (changes[i].second)
            statement.bindBlob(2, encoded[i]);
        if (statement.step() != SQLITE_DONE)
            return rollback(sqlite3_errmsg(db_));
    }
    if (!exec(db_, "COMMIT", error)) {
        exec(db_, "ROLLBACK", nullptr);
        return false;
    }
    return true;
}

std::vector<std::string> NSUserDefaults::allKeys(std::string* error) const
{
    std::vector<std::string> keys;
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT key FROM defaults ORDER BY key");
    if (!select.ok()) {
        fail(error, sqlite3_errmsg(db_));
        return keys;
    }
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        keys.emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)));
    }
    if (rc != SQLITE_DONE)
        fail(error, sqlite3_errmsg(db_));
    return keys;
}

std::optional<NSPropertyList::Dictionary> NSUserDefaults::dictionaryRepresentation(std::vector<std::string>* unreadable,
                                                                                  std::string* error) const
{
    std::string listError;
    const auto keys = allKeys(&listError);
    if (!listError.empty()) {
        fail(error, listError);
        return std::nullopt;
    }
    // One read per key: a damaged value or page costs only its own key.
    NSPropertyList::Dictionary contents;
    for (const auto& key : keys) {
        std::string reason;
        if (auto value = objectForKey(key, &reason))
            contents.emplace(key, std::move(*value));
        else if (unreadable && !reason.empty())
            unreadable->push_back(key);
    }
    return contents;
}
