/*
 * Drives NSFileWriter::writeToPath against real files, links, FIFOs, device nodes and standard
 * output inside a temporary folder, and checks the bytes, mode, owner and leftovers afterwards. A
 * test typically plants a starting state, calls the writer with a whole string or with a producer
 * that feeds a sink, then looks at the path with lstat and lists the folder. The scope classes
 * change state that belongs to the whole process (umask, a descriptor, the file size limit) and
 * put it back on destruction, so their order and their braces matter. Expected error texts are
 * part of what is tested, so rewording a message in the writer breaks tests here.
 */
#include "TemporaryFolder.h"

#include "foundation/NSFileWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Mode = NSFileWriter::NewFile;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected text, not as an exception.
std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before the mode changes. The mode comes from chmod, not from creation, so the umask does not cut
// it: 0664 stays 0664 under umask 022. An existing file is truncated and reused.
void plant(const fs::path& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Uses lstat so that a symbolic link is reported as a link, not as the file it names.
struct stat statOf(const fs::path& path)
{
    // Zeroed first, so a failed lstat yields a mode of 0 that matches none of the expected types
    // or permissions.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The umask belongs to the process, so scopes must nest: an inner one saves the outer one's mask
// and hands it back when it ends.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

// Points a standard descriptor somewhere else for one scope.
class DescriptorScope {
public:
    // Takes over `replacement`, which is closed once it has been duplicated onto `fd`. Stdio is
    // flushed before the switch, otherwise text already buffered for the old target would come out
    // in the new one.
    DescriptorScope(int fd, int replacement) : fd_(fd), saved_(::dup(fd))
    {
        std::fflush(nullptr);
        ::dup2(replacement, fd);
        ::close(replacement);
    }
    ~DescriptorScope()
    {
        // Flushed while the descriptor still points at the replacement, so text printed inside the
        // scope lands there and not in the restored output.
        std::fflush(nullptr);
        // A flush into an unwritable replacement leaves stdout's error flag set, and the flag
        // would otherwise outlast the scope.
        std::clearerr(stdout);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    DescriptorScope(const DescriptorScope&) = delete;
    DescriptorScope& operator=(const DescriptorScope&) = delete;

private:
    int fd_;
    int saved_;
};

// Files may grow to `bytes` at most, and going past fails with EFBIG instead of a signal.
class FileSizeLimitScope {
public:
    explicit FileSizeLimitScope(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // The default action of SIGXFSZ ends the process; with the signal ignored, the write call
        // itself returns EFBIG.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Lowers the soft limit and leaves the hard one alone, since an unprivileged process may
        // raise the soft limit again but not the hard one. The destructor depends on that.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back up before the old handler returns, so no write can meet the low limit
    // with the signal active again.
    ~FileSizeLimitScope()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimitScope(const FileSizeLimitScope&) = delete;
    FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// The umask is fixed at 022 for the whole test, which makes expected modes independent of the
// shell that started it: 0666 without 022 is 0644.
struct FileWriterTest : ::testing::Test {
    TemporaryFolder folder{"vexo-file-writer"};
    UmaskScope umask{022};
    fs::path at(const std::string& name) const { return folder.path() / name; }
    bool write(const std::string& text, const fs::path& path, Mode mode, std::string* error = nullptr)
    {
        return NSFileWriter::writeToPath(text, path.string(), mode, error);
    }
};

// The mode argument decides permissions just for files that do not exist yet. Replacing a 0664
// file with Mode::Private therefore still gives 0664, and a 0440 file can be replaced although it
// is not writable.
TEST_F(FileWriterTest, NewFilesTakeTheirModeAndOldOnesKeepTheirs)
{
    struct Case {
        const char* name;
        std::optional<mode_t> existing; // the file's mode before, or no file
        Mode mode;
        mode_t after;
    };
    const Case cases[] = {
        {"new, as a shell makes it", std::nullopt, Mode::FollowUmask, 0644},
        {"new, private", std::nullopt, Mode::Private, 0600},
        {"private file replaced", 0600, Mode::FollowUmask, 0600},
        {"shared file replaced by private data", 0664, Mode::Private, 0664},
        {"read-only file replaced", 0440, Mode::FollowUmask, 0440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = at("out");
        // Clears the previous case's result. Removing a file needs write permission on its folder,
        // not on the file, so the 0440 case is no obstacle.
        fs::remove(path);
        if (c.existing)
            plant(path, "old contents, longer than the new", *c.existing);
        std::string error;
        ASSERT_TRUE(write("new", path, c.mode, &error)) << error;
        EXPECT_EQ(contentsOf(path), "new");
        // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky.
        EXPECT_EQ(statOf(path).st_mode & 07777, c.after);
        EXPECT_EQ(folder.files(), std::set<std::string>{"out"}) << "nothing else left behind";
    }
    {
        // Nested inside the fixture's scope: 0666 without 077 is 0600, which shows that
        // FollowUmask reads the umask in force and is not a fixed 0644.
        UmaskScope strict(077);
        fs::remove(at("out"));
        ASSERT_TRUE(write("new", at("out"), Mode::FollowUmask));
        EXPECT_EQ(statOf(at("out")).st_mode & 07777, 0600u);
    }
}

TEST_F(FileWriterTest, ALinkKeepsPointingToTheFileItNames)
{
    fs::create_directory(at("real"));
    plant(at("real/target"), "old", 0640);
    // A relative target is resolved from the link's own folder, not from the working directory, so
    // the writer has to do the same to find the file.
    fs::create_symlink("real/target", at("link"));
    ASSERT_TRUE(write("new", at("link"), Mode::Private));
    EXPECT_TRUE(S_ISLNK(statOf(at("link")).st_mode));
    EXPECT_EQ(contentsOf(at("real/target")), "new");
    EXPECT_EQ(statOf(at("real/target")).st_mode & 07777, 0640u);
    // Lists directories as well as files, which the expected {"link", "real"} needs; the
    // expectations on folder.files() elsewhere in these tests leave directories out.
    auto names = [](const fs::path& dir) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.insert(entry.path().filename().string());
        return found;
    };
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"link", "real"}));
    EXPECT_EQ(names(at("real")), std::set<std::string>{"target"}) << "no temporary left beside the target";
}

// Besides the reason, this checks that a refusal has no side effects: the directory is still
// there, and the file "nowhere" was not created through the dangling link.
TEST_F(FileWriterTest, RefusesWhatItCannotWriteAndLeavesNothing)
{
    fs::create_directory(at("folder"));
    fs::create_symlink("nowhere", at("dangling"));
    struct Case {
        const char* name;
        std::string why;
    };
    const Case cases[] = {
        {"folder", "Is a directory"},
        {"dangling", "symbolic link to nothing"},
        {"missing/out", "No such file or directory"},
        {"", "without a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The empty name goes to the writer as it is, because at("") would turn it into the path
        // of the folder itself.
        EXPECT_FALSE(NSFileWriter::writeToPath("x", c.name[0] ? at(c.name).string() : "", Mode::Private, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_directory(at("folder")));
    EXPECT_EQ(folder.files(), std::set<std::string>{"dangling"});
}

// A write that fails half-way (here the file size limit; on a real system a full disk) leaves
// the old file whole and no temporary beside it.
TEST_F(FileWriterTest, AFailedWriteLeavesTheOldFileAsItWas)
{
    plant(at("out"), "old", 0600);
    std::string error;
    {
        // The limit of 1000 lies inside the 5000 bytes written, so the write fails after it has
        // begun. The scope ends before the checks because the limit would also hit test output
        // redirected to a file.
        FileSizeLimitScope limit(1000);
        EXPECT_FALSE(write(std::string(5000, 'x'), at("out"), Mode::Private, &error));
    }
    EXPECT_NE(error.find("cannot write " + at("out").string() + ": File too large"), std::string::npos) << error;
    EXPECT_EQ(contentsOf(at("out")), "old");
    EXPECT_EQ(folder.files(), std::set<std::string>{"out"});
}

// Bytes made as they are written: the file is replaced only once the producer has made them all;
// a producer that fails, or a write that fails under it, leaves the old file and nothing beside it.
TEST_F(FileWriterTest, StreamedBytesReplaceTheFileOnlyOnceAllAreMade)
{
    const std::string large(100'000, 'L'); // past the writer's buffer, so it goes out unbuffered
    const std::string expected = "head;" + large + std::string(3000, 's');
    // A producer has to stop and return false as soon as the sink does. Here 5 + 100,000 + 3,000
    // bytes go out, mixing one large piece with many of a single byte.
    const auto pieces = [&](const NSFileWriter::Sink& sink, std::string*) {
        if (!sink("head;") || !sink(large))
            return false;
        for (int i = 0; i < 3000; ++i)
            if (!sink("s"))
                return false;
        return true;
    };
    std::string error;
    plant(at("out"), "old", 0640);
    ASSERT_TRUE(NSFileWriter::writeToPath(pieces, at("out").string(), Mode::Private, &error)) << error;
    EXPECT_EQ(contentsOf(at("out")), expected);
    EXPECT_EQ(statOf(at("out")).st_mode & 07777, 0640u);

    plant(at("out"), "old", 0600);
    // Hands over 70,000 bytes before giving up, so the writer has already taken data by the time
    // it learns that the result must be dropped.
    const auto failing = [](const NSFileWriter::Sink& sink, std::string* why) {
        sink(std::string(70'000, 'x'));
        *why = "the picture could not be made";
        return false;
    };
    EXPECT_FALSE(NSFileWriter::writeToPath(failing, at("out").string(), Mode::Private, &error));
    EXPECT_EQ(error, "the picture could not be made") << "the producer's own reason";
    EXPECT_EQ(contentsOf(at("out")), "old");
    EXPECT_EQ(folder.files(), std::set<std::string>{"out"});

    int given = 0;
    // Counts the pieces the sink accepted. The limit of 50,000 is reached after about 50 pieces of
    // 1000, and the bound of 200 below leaves room for buffering; the stop past 1000 keeps a sink
    // that never refuses from looping forever.
    const auto endless = [&given](const NSFileWriter::Sink& sink, std::string* why) {
        while (sink(std::string(1000, 'x')))
            if (++given > 1000) {
                *why = "the writer never stopped taking bytes";
                return false;
            }
        return false;
    };
    {
        FileSizeLimitScope limit(50'000);
        EXPECT_FALSE(NSFileWriter::writeToPath(endless, at("out").string(), Mode::Private, &error));
    }
    // The producer returned false without giving a reason, so the writer's own reason has to
    // replace the text left from the failure above.
    EXPECT_EQ(error, "cannot write " + at("out").string() + ": File too large");
    EXPECT_LT(given, 200) << "the sink said no soon after the limit";
    EXPECT_EQ(contentsOf(at("out")), "old");
    EXPECT_EQ(folder.files(), std::set<std::string>{"out"});
}

// With 255 bytes the name is already at the usual limit for one path component, so a temporary
// named by adding to the target's name could not be created.
TEST_F(FileWriterTest, ANameAsLongAsTheFileSystemAllowsIsWritten)
{
    const std::string name(255, 'n');
    ASSERT_TRUE(write("new", at(name), Mode::Private));
    ASSERT_TRUE(write("newer", at(name), Mode::Private)) << "and replaced";
    EXPECT_EQ(contentsOf(at(name)), "newer");
    EXPECT_EQ(folder.files(), std::set<std::string>{name});
}

// A FIFO opened for reading and writing does not wait for a partner on Linux, and it keeps the
// bytes after the writer closes its end, so writer and reader can share one thread.
TEST_F(FileWriterTest, AFifoIsWrittenInPlace)
{
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // The test holds both ends, so the writer finds its reader at once.
    const int reader = ::open(at("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write("through the pipe", at("fifo"), Mode::Private));
    char buffer[64] = {};
    // "through the pipe" is 16 bytes long. The buffer was zeroed, so the text is terminated for
    // the comparison that follows.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
    EXPECT_STREQ(buffer, "through the pipe");
    ::close(reader);
    EXPECT_TRUE(S_ISFIFO(statOf(at("fifo")).st_mode)) << "still a FIFO, not replaced by a file";
}

// Through a pipe the bytes go out while they are still being made, never held whole.
TEST_F(FileWriterTest, StreamedBytesReachAPipeAsTheyAreMade)
{
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const int reader = ::open(at("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string received;
    // Reads until nothing is left; O_NONBLOCK makes an empty pipe return an error at once, where a
    // blocking read would hang the test's single thread.
    auto drain = [&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            received.append(buffer, std::size_t(n));
    };
    std::size_t seenWhileMaking = 0;
    const auto producer = [&](const NSFileWriter::Sink& sink, std::string*) {
        for (int i = 0; i < 40; ++i) {
            // Forty pieces of 4000 bytes plus "end" make the 160,003 bytes expected below.
            if (!sink(std::string(4000, char('a' + i % 26))))
                return false;
            drain(); // the pipe holds 64 KB: reading as it goes keeps the writer from blocking
        }
        seenWhileMaking = received.size();
        return sink("end");
    };
    std::string error;
    ASSERT_TRUE(NSFileWriter::writeToPath(producer, at("fifo").string(), Mode::Private, &error)) << error;
    drain();
    ::close(reader);
    EXPECT_EQ(received.size(), 160'003u);
    EXPECT_EQ(received.substr(received.size() - 3), "end");
    // Leaves the writer free to hold back up to 96,000 of the 160,000 bytes, so its buffer size
    // may change without breaking this test.
    EXPECT_GE(seenWhileMaking, 64'000u) << "bytes reached the reader before the producer was done";
}

// Copies of the null and the full device, made here: the bytes go to the device or fail as the
// device fails them, and the node stays a device.
TEST_F(FileWriterTest, ADeviceIsWrittenInPlaceNeverReplaced)
{
    if (::mknod(at("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0 ||
        ::mknod(at("full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0)
        GTEST_SKIP() << "making device nodes takes root";
    std::string error;
    EXPECT_TRUE(write("gone", at("null"), Mode::FollowUmask, &error)) << error;
    EXPECT_FALSE(write("lost", at("full"), Mode::FollowUmask, &error));
    EXPECT_EQ(error, "cannot write " + at("full").string() + ": No space left on device");
    for (const char* name : {"null", "full"}) {
        const auto st = statOf(at(name));
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
        EXPECT_EQ(::major(st.st_rdev), 1u);
    }
    EXPECT_EQ(folder.files(), (std::set<std::string>{"full", "null"}));
}

// A file newly created by root would belong to root, so the old uid and gid have to be carried
// over on purpose, along with the mode.
TEST_F(FileWriterTest, ReplacingAnotherUsersFileKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file away takes root";
    plant(at("theirs"), "old", 0640);
    ASSERT_EQ(::chown(at("theirs").c_str(), 4321, 4322), 0);
    ASSERT_TRUE(write("new", at("theirs"), Mode::Private));
    const auto st = statOf(at("theirs"));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// "-" and the names of standard output write through the descriptor, after what went before:
// standard output redirected to a regular file is neither replaced nor written from its start.
TEST_F(FileWriterTest, DashAndTheNamesOfStandardOutputWriteThroughIt)
{
    std::string error;
    // Looks the name up afresh on each call, so a file put in place of "captured" would show a
    // different inode number.
    const auto inode = [&] { return statOf(at("captured")).st_ino; };
    {
        // The scope owns the descriptor opened here and closes it after the switch.
        DescriptorScope out(STDOUT_FILENO, ::open(at("captured").c_str(), O_WRONLY | O_CREAT, 0600));
        const auto before = inode();
        // /dev/stdout and /dev/fd/1 take the same path as this name; nothing under /dev is touched here.
        for (const char* name : {"-", "/proc/self/fd/1"}) {
            EXPECT_TRUE(NSFileWriter::writeToPath(std::string(name) + ";", name, Mode::Private, &error)) << error;
            std::fputs("then stdio;", stdout);
        }
        EXPECT_EQ(inode(), before);
    }
    // The first "then stdio;" may still sit in stdio's buffer when the second name is written, so
    // this order holds only if that text goes out first.
    EXPECT_EQ(contentsOf(at("captured")), "-;then stdio;/proc/self/fd/1;then stdio;");
    EXPECT_FALSE(fs::exists(at("-")));
    {
        // Open for reading only: writes fail as on a closed descriptor.
        DescriptorScope out(STDOUT_FILENO, ::open(at("captured").c_str(), O_RDONLY));
        EXPECT_FALSE(NSFileWriter::writeToPath("lost", "-", Mode::Private, &error));
    }
    EXPECT_EQ(error, "cannot write to standard output: it is closed");
}

} // namespace
