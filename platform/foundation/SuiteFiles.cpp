/*
 * Works out a suite's paths, checks the names and folders they depend on, and creates or cleans up
 * the files a new suite is built from. The paths are fixed at construction, and each call looks at
 * the disk afresh. createTemporary needs the folder that createFolders makes. It shares a protocol
 * with removeLeftovers: a lock on the temporary file marks a creation in progress, and both sides
 * compare the open file with its name after locking. Failures fill the caller's error and return
 * false or -1, while removeLeftovers reports nothing.
 */
#include "foundation/SuiteFiles.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Kind = NSUserDefaultsError::Kind;

// The template below must begin with this prefix, or removeLeftovers would not recognise the files
// that createTemporary makes.
constexpr std::string_view kTemporaryPrefix = ".new-suite-";
constexpr std::string_view kTemporaryTemplate = ".new-suite-XXXXXX";
constexpr std::size_t kLongestSuffix = 8; // "-journal"

// Returns false so that a check can report and leave in one statement.
bool fail(NSUserDefaultsError& error, Kind kind, std::string message)
{
    error.kind = kind;
    error.message = std::move(message);
    return false;
}

bool failErrno(NSUserDefaultsError& error, int err, const std::string& doing)
{
    return fail(error, NSUserDefaultsError::kindOfErrno(err), doing + ": " + std::strerror(err));
}

// Adds a slash only where one is missing: "/" and "tmp" give "/tmp", "/a" and "b" give "/a/b".
std::string joinPath(std::string_view a, std::string_view b)
{
    std::string out(a);
    if (out.empty() || out.back() != '/')
        out += '/';
    out += b;
    return out;
}

// "/a/b" gives "/a", and both "/a" and "/" give "/", so a climb by repeated calls ends at "/".
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Does not remove "." or ".."; checkOwnership handles them as it walks. If the current folder
// cannot be read, the path stays relative.
std::string absolute(const std::string& path)
{
    if (path.starts_with('/'))
        return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? joinPath(cwd, path) : path;
}

// Empty parts are dropped, so "/a//b/" gives a and b. When no slash is left, end is the path's
// size and start passes it, which ends the loop.
std::vector<std::string> componentsOf(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string ownerName(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[1024];
    // An unknown user, or an entry too large for the buffer, falls back to the number alone.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string(found->pw_name) + ", uid " + std::to_string(uid);
    return "uid " + std::to_string(uid);
}

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Parts above the container root may belong to root and may be sticky and world-writable, as /tmp
// is (nobody else can move the user's own folder out of a sticky one); the root and what is below
// it must be the user's alone.
enum class Policy { Above, Own };

// A root-owned folder of mode 1777 passes as Above, thanks to its sticky bit, but not as Own. Mode
// 0775 without the sticky bit fails under both, since group write counts as others.
bool checkFolder(const std::string& path, const struct stat& st, Policy policy, NSUserDefaultsError& error)
{
    const uid_t self = ::geteuid();
    if (!S_ISDIR(st.st_mode))
        return fail(error, Kind::Other, "not a folder: " + path);
    if (st.st_uid != self && (policy == Policy::Own || st.st_uid != 0))
        return fail(error, Kind::Unsafe, "unsafe folder (owned by " + ownerName(st.st_uid) + ", not by you): " + path);
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersMayWrite && (policy == Policy::Own || !(st.st_mode & S_ISVTX)))
        return fail(error, Kind::Unsafe, "unsafe folder (others may write it, mode " + modeText(st.st_mode) + "): " + path);
    return true;
}

} // namespace

// The members are initialised in declaration order, and each path builds on the one before. Root
// "/c" and group "g" give "/c/g/Library/Preferences/g.sqlite".
SuiteFiles::SuiteFiles(const std::string& root, const std::string& group)
    : root_(absolute(root)), group_(group), folder_(joinPath(joinPath(joinPath(root_, group), "Library"), "Preferences")),
      database_(joinPath(folder_, group + ".sqlite"))
{
}

bool SuiteFiles::checkLength(NSUserDefaultsError& error) const
{
    // SQLite resolves symbolic links before it measures, so measure the real path of the part that
    // exists, and the rest as it will be created.
    std::string existing = folder_;
    // Climbs to the nearest part that exists; "/" ends the loop in any case.
    while (existing != "/" && ::access(existing.c_str(), F_OK) != 0)
        existing = parentOf(existing);
    std::string resolved = existing;
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    // If "/c" exists and resolves to "/data/c", the rest, "/g/Library/Preferences", is appended to
    // that.
    const std::string folder = resolved + folder_.substr(existing.size());

    long nameMax = ::pathconf(existing.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for no limit.
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    // The temporary file needs room for side files too. A 20-byte group gives max(27, 17) + 8 =
    // 35; for a group shorter than 10 bytes the 17-byte template decides.
    const std::size_t longestName = std::max(group_.size() + std::strlen(".sqlite"), kTemporaryTemplate.size()) + kLongestSuffix;
    if (group_.size() > static_cast<std::size_t>(nameMax) || longestName > static_cast<std::size_t>(nameMax))
        return fail(error, Kind::NameTooLong,
                    "name too long (with its journal's suffix the database's file name would be " + std::to_string(longestName) +
                        " bytes, more than the " + std::to_string(nameMax) + " this file system allows): " + database_);

    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // PATH_MAX counts the terminating zero, hence the 1 taken off.
    const std::size_t pathMax = std::min<std::size_t>(vfs ? static_cast<std::size_t>(vfs->mxPathname) : 512, PATH_MAX - 1);
    const std::size_t longestPath = folder.size() + 1 + longestName;
    if (longestPath > pathMax)
        return fail(error, Kind::NameTooLong,
                    "name too long (with its journal's suffix the database's path would be " + std::to_string(longestPath) +
                        " bytes, more than the " + std::to_string(pathMax) + " SQLite opens): " + database_);
    return true;
}

bool SuiteFiles::checkOwnership(NSUserDefaultsError& error) const
{
    // Walks the path as the kernel resolves it, so that every folder the suite depends on is
    // judged, including those a symbolic link leads to.
    struct Step {
        std::string name;
        Policy policy;
    };
    std::deque<Step> pending;
    for (const auto& part : componentsOf(root_))
        pending.push_back({part, Policy::Above});
    // The last component is the container root itself, where the stricter policy begins.
    if (!pending.empty())
        pending.back().policy = Policy::Own;
    for (const char* part : {group_.c_str(), "Library", "Preferences"})
        pending.push_back({part, Policy::Own});

    struct stat st {};
    if (::stat("/", &st) != 0)
        return failErrno(error, errno, "cannot look at /");
    if (!checkFolder("/", st, Policy::Above, error))
        return false;
    // Holds a path without links whose folders have all passed checkFolder. That is why ".." can
    // simply cut off the last name, and why the parent needs no second look.
    std::string resolved = "/";
    int links = 0;
    while (!pending.empty()) {
        const Step step = pending.front();
        pending.pop_front();
        if (step.name == ".")
            continue;
        if (step.name == "..") {
            resolved = parentOf(resolved);
            continue;
        }
        const std::string path = joinPath(resolved, step.name);
        // lstat, so that a link is judged by its own owner before it is followed.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return true; // created later, 0700, in a folder that passed
            return failErrno(error, errno, "cannot look at " + path);
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                return fail(error, Kind::Unsafe, "unsafe symbolic link (owned by " + ownerName(st.st_uid) + "): " + path);
            // The same limit as Linux uses; it also ends a loop of links that point at each other.
            if (++links > 40)
                return failErrno(error, ELOOP, "cannot follow " + path);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0)
                return failErrno(error, errno, "cannot follow " + path);
            // readlink adds no terminating zero, so the length comes from its result.
            target.resize(static_cast<std::size_t>(n));
            auto parts = componentsOf(target);
            // Pushed in reverse so that the target's parts come out in order, ahead of what was
            // pending. An Own link to "/mnt/x" queues mnt as Above, then x as Own: the last part
            // stands in for the link and takes its policy.
            for (auto part = parts.rbegin(); part != parts.rend(); ++part)
                pending.push_front({*part, part == parts.rbegin() ? step.policy : Policy::Above});
            // A relative target continues from the folder that holds the link, which resolved
            // still names.
            if (target.starts_with('/'))
                resolved = "/";
            continue;
        }
        if (!checkFolder(path, st, step.policy, error))
            return false;
        resolved = path;
    }

    const std::string database = joinPath(resolved, group_ + ".sqlite");
    // The empty suffix is the database itself. The side suffixes are listed by index, so one added
    // to kSideSuffixes must be added here too.
    for (std::string_view suffix : {std::string_view(), kSideSuffixes[0], kSideSuffixes[1], kSideSuffixes[2]}) {
        const std::string path = database + std::string(suffix);
        const char* what = suffix.empty() ? "database" : "file";
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return failErrno(error, errno, "cannot look at " + path);
        }
        // Unlike folders, files may not be links, whoever owns them. Tested before the
        // regular-file check, which a link would fail with a less exact message.
        if (S_ISLNK(st.st_mode))
            return fail(error, Kind::Unsafe, std::string("unsafe ") + what + " (a symbolic link): " + path);
        if (!S_ISREG(st.st_mode))
            return fail(error, Kind::NotASuite, "not a defaults suite (not a regular file): " + path);
        if (st.st_uid != ::geteuid())
            return fail(error, Kind::Unsafe, std::string("unsafe ") + what + " (owned by " + ownerName(st.st_uid) + ", not by you): " + path);
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return fail(error, Kind::Unsafe, std::string("unsafe ") + what + " (others may write it, mode " + modeText(st.st_mode) + "): " + path);
    }
    return true;
}

bool SuiteFiles::createFolders(NSUserDefaultsError& error) const
{
    // Stops at each slash after the first character and at the end: "/c/g" makes "/c", then
    // "/c/g".
    for (std::size_t pos = 1; pos <= folder_.size(); ++pos) {
        if (pos != folder_.size() && folder_[pos] != '/')
            continue;
        const std::string prefix = folder_.substr(0, pos);
        // EEXIST may also mean a plain file, hence the stat, which follows links and so accepts a
        // link to a folder.
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(error, Kind::Other, "not a folder: " + prefix);
            continue;
        }
        return failErrno(error, errno, "cannot create " + prefix);
    }
    return true;
}

int SuiteFiles::createTemporary(std::string& path, NSUserDefaultsError& error) const
{
    // A cleaner that takes the lock between mkstemp and flock removes the file; then try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Rebuilt on each attempt, because mkstemp overwrites the X's in place. On success the
        // caller gets this name and owns the descriptor.
        path = joinPath(folder_, kTemporaryTemplate);
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            failErrno(error, errno, "cannot create a file in " + folder_);
            return -1;
        }
        ::fchmod(fd, 0600);
        struct stat opened {}, named {};
        // Once the lock is held, the name must still lead to the open file. Inode numbers are
        // unique only within a device, so both fields are compared.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    fail(error, Kind::Busy, "cannot create a suite in " + folder_ + ": its temporary files keep disappearing");
    return -1;
}

void SuiteFiles::removeLeftovers() const
{
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return;
    // Names are collected first and removed after the scan, because readdir does not promise what
    // it returns for entries deleted meanwhile.
    std::set<std::string> bases;
    std::set<std::string> sides;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(kTemporaryPrefix))
            continue;
        const auto side = std::find_if(std::begin(kSideSuffixes), std::end(kSideSuffixes), [&](std::string_view s) { return name.ends_with(s); });
        if (side == std::end(kSideSuffixes))
            bases.emplace(name);
        else
            sides.emplace(name);
    }
    ::closedir(dir);

    for (const auto& base : bases) {
        const std::string path = joinPath(folder_, base);
        // Does not follow a link, and does not hang on a FIFO that has no writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {}, named {};
        // Held by a creator that is still at work: leave it. Otherwise the name must still be the
        // file that was locked before it goes.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            // Side files go first, under the lock: a run cut short here leaves the base file for
            // the next one to find.
            for (std::string_view suffix : kSideSuffixes)
                ::unlink((path + std::string(suffix)).c_str());
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
    // Side files whose temporary file is gone belong to no creation: a creator makes its file first.
    for (const auto& side : sides) {
        // Always finds one, since only names with such a suffix were put in sides.
        // ".new-suite-AbC123-wal" leads back to ".new-suite-AbC123".
        const auto suffix = std::find_if(std::begin(kSideSuffixes), std::end(kSideSuffixes), [&](std::string_view s) { return side.ends_with(s); });
        const std::string base = joinPath(folder_, side.substr(0, side.size() - suffix->size()));
        // Only a base known to be missing counts; after any other failure the side file stays.
        if (::access(base.c_str(), F_OK) != 0 && errno == ENOENT)
            ::unlink(joinPath(folder_, side).c_str());
    }
}
