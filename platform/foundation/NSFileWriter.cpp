#include "foundation/NSFileWriter.h"

#include "foundation/NSStandardStreams.h"
#include "foundation/NSUUID.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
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
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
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

// Gathers small pieces into writes of a useful size. A piece as large as the buffer goes out as
// it is, so bytes written whole are not copied first (and the buffer is never made for them).
class DescriptorOutput {
public:
    explicit DescriptorOutput(int fd) : fd_(fd) {}
    bool write(std::string_view bytes)
    {
        if (error_)
            return false;
        if (used_ + bytes.size() > kCapacity) {
            if (!flush())
                return false;
            if (bytes.size() >= kCapacity)
                return (error_ = writeAll(fd_, bytes)) == 0;
        }
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(kCapacity);
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return true;
    }
    bool flush()
    {
        if (!error_ && used_ > 0)
            error_ = writeAll(fd_, std::string_view(buffer_.get(), used_));
        used_ = 0;
        return error_ == 0;
    }
    // The errno of the write that failed, 0 while all went out.
    int error() const { return error_; }

private:
    static constexpr std::size_t kCapacity = 64 * 1024;
    int fd_;
    int error_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

constexpr int kProducerFailed = -1;

// 0 when the producer made all its bytes and they went out; else the errno of the write that
// failed, or kProducerFailed when the producer failed on its own (and said why in *error). What
// it gave before failing still goes out: a pipe or device would have had it anyway.
int produceInto(const NSFileWriter::Producer& produce, DescriptorOutput& out, std::string* error)
{
    if (!produce([&out](std::string_view bytes) { return out.write(bytes); }, error))
        return out.error() ? out.error() : (out.flush(), kProducerFailed);
    return out.flush() ? 0 : out.error();
}

// The owner and mode the file is to have, and its bytes on disk: 0, or the errno of what failed.
int settle(int fd, const struct stat* old)
{
    if (old) {
        // The owner first: changing it clears the set-id bits that the mode then restores. Where
        // this process may not give the file away, it is its own, without set-id bits.
        mode_t mode = old->st_mode & 07777;
        if (::fchown(fd, old->st_uid, old->st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
        if (::fchmod(fd, mode) != 0)
            return errno;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// A new file of the folder, under a short name that nothing else uses (in *name); false (with
// *error) when none could be made.
bool createNamed(Descriptor& file, std::string& name, const std::string& path, const std::string& folder, mode_t newMode,
                 std::string* error)
{
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        name = temporaryName(folder);
        file.reset(::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, newMode));
        if (file.get() >= 0)
            return true;
        err = errno;
    }
    name.clear();
    return cannotWrite(error, path, err);
}

// 0 when all of `from`, from its start, went to `to`; else the errno of what failed.
int copyContents(int from, int to)
{
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (int err = writeAll(to, std::string_view(buffer, std::size_t(n))))
            return err;
        offset += n;
    }
}

// The bytes in a new file of the folder, under a short name that nothing else uses, synced and
// with the mode and owner it is to have; empty (with *error) when that could not be done.
std::optional<std::string> writeTemporary(const NSFileWriter::Producer& produce, const std::string& path, const std::string& folder,
                                          mode_t newMode, const struct stat* old, std::string* error)
{
    // A file without a name first, where the file system has them: a crash mid-write leaves nothing.
    Descriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, newMode));
    std::string temporary;
    if (file.get() < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            cannotWrite(error, path, errno);
            return std::nullopt;
        }
        if (!createNamed(file, temporary, path, folder, newMode, error))
            return std::nullopt;
    }
    const bool unnamed = temporary.empty();
    auto discard = [&](int err) -> std::optional<std::string> {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        if (err != kProducerFailed)
            cannotWrite(error, path, err);
        return std::nullopt;
    };

    {
        DescriptorOutput out(file.get());
        if (int err = produceInto(produce, out, error))
            return discard(err);
    }
    if (int err = settle(file.get(), old))
        return discard(err);
    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        int err = EEXIST;
        for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
            temporary = temporaryName(folder);
            err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (err) {
            temporary.clear();
            if (err == EEXIST) {
                cannotWrite(error, path, EEXIST);
                return std::nullopt;
            }
            // Without /proc the file cannot be given a name: copy it into one that has.
            Descriptor named;
            if (!createNamed(named, temporary, path, folder, newMode, error))
                return std::nullopt;
            if (int copied = copyContents(file.get(), named.get()))
                return discard(copied);
            if (int settled = settle(named.get(), old))
                return discard(settled);
            file.reset(named.release());
        }
    }
    if (int err = file.close())
        return discard(err);
    return temporary;
}

bool replace(const NSFileWriter::Producer& produce, const std::string& path, const std::string& target, mode_t newMode,
             const struct stat* old, std::string* error)
{
    const std::string folder = folderOf(target);
    auto temporary = writeTemporary(produce, path, folder, newMode, old, error);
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

// Through a descriptor held open already or opened here, the bytes as they come.
bool writeThrough(const NSFileWriter::Producer& produce, int fd, const std::string& path, std::string* error)
{
    DescriptorOutput out(fd);
    const int err = produceInto(produce, out, error);
    if (err == kProducerFailed)
        return false;
    return err == 0 || cannotWrite(error, path, err);
}

bool writeInPlace(const NSFileWriter::Producer& produce, const std::string& path, bool truncate, std::string* error)
{
    Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
    if (file.get() < 0)
        return cannotWrite(error, path, errno);
    if (!writeThrough(produce, file.get(), path, error))
        return false;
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

bool writeStandardOutput(const NSFileWriter::Producer& produce, std::string* error)
{
    int err = 0;
    const bool made = produce(
        [&err](std::string_view bytes) {
            if (!err && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
                err = errno ? errno : EIO;
            return err == 0;
        },
        error);
    if (!made && !err) {
        std::fflush(stdout);
        return false;
    }
    if (!err && std::fflush(stdout) != 0)
        err = errno ? errno : EIO;
    if (err)
        return fail(error, "cannot write to standard output: " + NSStandardStreams::reasonForError(err));
    return true;
}

} // namespace

bool NSFileWriter::writeToPath(std::string_view bytes, const std::string& path, NewFile newFile, std::string* error)
{
    return writeToPath([bytes](const Sink& sink, std::string*) { return sink(bytes); }, path, newFile, error);
}

bool NSFileWriter::writeToPath(const Producer& produce, const std::string& path, NewFile newFile, std::string* error)
{
    if (path == "-")
        return writeStandardOutput(produce, error);
    // Written through the descriptor itself, so its offset is shared with everything else the
    // program writes there, as for "-".
    if (auto fd = ownDescriptor(path); fd && ::fcntl(*fd, F_GETFD) != -1) {
        if (*fd == STDOUT_FILENO)
            return writeStandardOutput(produce, error);
        return writeThrough(produce, *fd, path, error);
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
        return replace(produce, path, path, newMode, nullptr, error);
    }
    if (S_ISDIR(st.st_mode))
        return cannotWrite(error, path, EISDIR);
    if (S_ISBLK(st.st_mode))
        return fail(error, "cannot write " + path + ": it is a block device, which is never written over");
    if (!S_ISREG(st.st_mode))
        return writeInPlace(produce, path, false, error);

    std::string target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0)
        return cannotWrite(error, path, errno);
    if (namesADescriptor(path, link))
        return writeInPlace(produce, path, true, error);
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
    return replace(produce, path, target, newMode, &st, error);
}
