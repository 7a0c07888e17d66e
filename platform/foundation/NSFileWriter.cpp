#include "foundation/NSFileWriter.h"

#include "foundation/NSStandardStreams.h"
#include "foundation/NSUUID.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

bool cannotWrite(std::string* error, const std::string& path, int err)
{
    return fail(error, "cannot write " + path + ": " + std::strerror(err));
}

// 0 when every byte went out, else the errno of the write that failed.
int writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporaryName(const std::string& folder)
{
    return (folder == "/" ? "" : folder) + "/.tmp-" + NSUUID::UUID().hexString().substr(0, 12);
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // The errno of closing, 0 when it went well.
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// The bytes in a new file of the folder, under a short name that nothing else uses, synced and
// with the mode and owner it is to have; empty (with *error) when that could not be done.
std::optional<std::string> writeTemporary(std::string_view bytes, const std::string& path, const std::string& folder, mode_t newMode,
                                          const struct stat* old, std::string* error, bool mayBeUnnamed = true)
{
    // A file without a name first, where the file system has them: a crash mid-write leaves nothing.
    Descriptor file(mayBeUnnamed ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode) : -1);
    const bool unnamed = file.get() >= 0;
    if (!mayBeUnnamed)
        errno = EOPNOTSUPP;
    std::string temporary;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            cannotWrite(error, path, errno);
            return std::nullopt;
        }
        for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
            temporary = temporaryName(folder);
            file.reset(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, newMode));
            if (file.get() < 0 && errno != EEXIST) {
                cannotWrite(error, path, errno);
                return std::nullopt;
            }
        }
        if (file.get() < 0) {
            cannotWrite(error, path, EEXIST);
            return std::nullopt;
        }
    }
    auto discard = [&](int err) -> std::optional<std::string> {
        if (!unnamed)
            ::unlink(temporary.c_str());
        cannotWrite(error, path, err);
        return std::nullopt;
    };

    if (int err = writeAll(file.get(), bytes))
        return discard(err);
    if (old) {
        // The owner first: changing it clears the set-id bits that the mode then restores. Where
        // this process may not give the file away, it is its own, without set-id bits.
        mode_t mode = old->st_mode & 07777;
        if (::fchown(file.get(), old->st_uid, old->st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
        if (::fchmod(file.get(), mode) != 0)
            return discard(errno);
    }
    if (::fsync(file.get()) != 0)
        return discard(errno);
    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        for (int attempt = 0; attempt < 8; ++attempt) {
            temporary = temporaryName(folder);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            // Without /proc the file cannot be given a name: write it again under one.
            if (errno != EEXIST)
                return writeTemporary(bytes, path, folder, newMode, old, error, false);
            temporary.clear();
        }
        if (temporary.empty()) {
            cannotWrite(error, path, EEXIST);
            return std::nullopt;
        }
    }
    if (int err = file.close()) {
        ::unlink(temporary.c_str());
        cannotWrite(error, path, err);
        return std::nullopt;
    }
    return temporary;
}

bool replace(std::string_view bytes, const std::string& path, const std::string& target, mode_t newMode, const struct stat* old,
             std::string* error)
{
    const std::string folder = folderOf(target);
    auto temporary = writeTemporary(bytes, path, folder, newMode, old, error);
    if (!temporary)
        return false;
    if (::rename(temporary->c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary->c_str());
        return cannotWrite(error, path, err);
    }
    // The rename itself is on disk once the folder is.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
    return true;
}

bool writeInPlace(std::string_view bytes, const std::string& path, bool truncate, std::string* error)
{
    Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
    if (file.get() < 0)
        return cannotWrite(error, path, errno);
    if (int err = writeAll(file.get(), bytes))
        return cannotWrite(error, path, err);
    if (int err = file.close())
        return cannotWrite(error, path, err);
    return true;
}

// /dev/stdout, /dev/fd/N and /proc/self/fd/N name a descriptor this process already holds, not a
// place in a folder: what they lead to is written through them, whatever it is.
bool namesADescriptor(const std::string& path, const struct stat& link)
{
    char folder[PATH_MAX];
    if (::realpath(folderOf(path).c_str(), folder) && std::string_view(folder).starts_with("/proc/"))
        return true;
    if (!S_ISLNK(link.st_mode))
        return false;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, std::size_t(n)).starts_with("/proc/");
}

// The descriptor of this process that /dev/stdout, /dev/fd/N or /proc/self/fd/N names.
std::optional<int> ownDescriptor(std::string_view path)
{
    for (auto [name, fd] : {std::pair{"/dev/stdin", 0}, std::pair{"/dev/stdout", 1}, std::pair{"/dev/stderr", 2}})
        if (path == name)
            return fd;
    for (std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(folder) || path.size() == folder.size() || path.size() > folder.size() + 9)
            continue;
        int fd = 0;
        for (char c : path.substr(folder.size())) {
            if (c < '0' || c > '9')
                return std::nullopt;
            fd = fd * 10 + (c - '0');
        }
        return fd;
    }
    return std::nullopt;
}

bool writeStandardOutput(std::string_view bytes, std::string* error)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        return fail(error, "cannot write to standard output: " + NSStandardStreams::reasonForError(errno));
    return true;
}

} // namespace

bool NSFileWriter::writeToPath(std::string_view bytes, const std::string& path, NewFile newFile, std::string* error)
{
    if (path == "-")
        return writeStandardOutput(bytes, error);
    // Written through the descriptor itself, so its offset is shared with everything else the
    // program writes there, as for "-".
    if (auto fd = ownDescriptor(path); fd && ::fcntl(*fd, F_GETFD) != -1) {
        if (*fd == STDOUT_FILENO)
            return writeStandardOutput(bytes, error);
        if (int err = writeAll(*fd, bytes))
            return cannotWrite(error, path, err);
        return true;
    }
    if (path.empty())
        return fail(error, "cannot write a file without a name");
    const mode_t newMode = newFile == NewFile::Private ? 0600 : 0666;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        struct stat link {};
        if (err == ENOENT && ::lstat(path.c_str(), &link) == 0)
            return fail(error, "cannot write " + path + ": it is a symbolic link to nothing");
        if (err != ENOENT)
            return cannotWrite(error, path, err);
        return replace(bytes, path, path, newMode, nullptr, error);
    }
    if (S_ISDIR(st.st_mode))
        return cannotWrite(error, path, EISDIR);
    if (S_ISBLK(st.st_mode))
        return fail(error, "cannot write " + path + ": it is a block device, which is never written over");
    if (!S_ISREG(st.st_mode))
        return writeInPlace(bytes, path, false, error);

    std::string target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0)
        return cannotWrite(error, path, errno);
    if (namesADescriptor(path, link))
        return writeInPlace(bytes, path, true, error);
    if (S_ISLNK(link.st_mode)) {
        // Followed as an open follows it, so the kernel's rules for links in shared folders
        // (protected_symlinks) hold here too; the rename then goes to the file found.
        Descriptor followed(::open(path.c_str(), O_PATH | O_CLOEXEC));
        struct stat opened {};
        if (followed.get() < 0 || ::fstat(followed.get(), &opened) != 0)
            return cannotWrite(error, path, errno);
        char resolved[PATH_MAX];
        struct stat again {};
        if (!::realpath(path.c_str(), resolved))
            return cannotWrite(error, path, errno);
        // The file found through the link must be the one looked at, not one swapped in since.
        if (::stat(resolved, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino)
            return fail(error, "cannot write " + path + ": the file it links to changed while it was being written");
        target = resolved;
    }
    return replace(bytes, path, target, newMode, &st, error);
}
