#include "MediaServer.h"
#include "EnvironmentScope.h"
#include "TemporaryFolder.h"
#include "notifications/UNNotificationPayload.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::vector<nlohmann::json> lines;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the extension as the platform would, with `payloads` as its input file.
class ExtensionTest : public ::testing::Test {
protected:
    Outcome run(const std::string& arguments, const std::optional<std::string>& payloads = std::nullopt, const std::string& env = "")
    {
        const auto input = folder.path() / "payloads.jsonl";
        if (payloads)
            std::ofstream(input) << *payloads;
        const auto out = folder.path() / "out", err = folder.path() / "err";
        const std::string command = "env XDG_CACHE_HOME='" + (folder.path() / "cache").string() + "' " + env + " '" VEXO_PUSH_EXTENSION "' " +
            arguments + (payloads ? " --payload '" + input.string() + "'" : std::string()) + " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int raw = std::system(command.c_str());
        Outcome result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = slurp(out);
        result.err = slurp(err);
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] == '{')
                result.lines.push_back(nlohmann::json::parse(line));
        return result;
    }
    TemporaryFolder folder{"vexo-extension"};
};

// The extension started with a pipe on its standard input, which stays open until closeInput(), and
// one on its standard output, read line by line.
class Running {
public:
    Running(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args{VEXO_PUSH_EXTENSION};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env(environment);
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, VEXO_PUSH_EXTENSION, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the extension");
    }
    ~Running()
    {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        closeOutput();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void write(const std::string& text) { ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void closeInput()
    {
        if (input_ >= 0)
            ::close(std::exchange(input_, -1));
    }
    void closeOutput()
    {
        if (output_ >= 0)
            ::close(std::exchange(output_, -1));
    }
    void signal(int signo) { ::kill(pid_, signo); }
    // The next line of output; empty at its end, or after `seconds` without one (a hung extension).
    std::string readLine(double seconds = 20.0)
    {
        while (true) {
            if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
                return {};
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The exit status (128 + N when killed by signal N).
    int wait()
    {
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// What happens to the files of one folder, from the moment of construction.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits (at most `seconds`) for an event of `mask` on a file whose name begins with `prefix`
    // (or, with `prefix` empty, on a file that is not partial); gives its name, or "" on time-out.
    std::string await(std::uint32_t mask, const std::string& prefix, double seconds = 20.0)
    {
        while (true) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                const bool named = prefix.empty() ? it->second.rfind(".partial-", 0) != 0 : it->second.rfind(prefix, 0) == 0;
                if ((it->first & mask) && named) {
                    std::string name = it->second;
                    events_.erase(events_.begin(), it + 1);
                    return name;
                }
            }
            events_.clear();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
                return {};
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    events_.emplace_back(event->mask, event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    std::vector<std::pair<std::uint32_t, std::string>> events_;
};

// The private folder as the extension finds it under XDG_CACHE_HOME=`cache`, made beforehand.
std::filesystem::path makePrivateFolder(const std::filesystem::path& cache)
{
    const auto folder = cache / "vexo" / "com.example.vexo.VexoPushNotification" / "Attachments";
    std::filesystem::create_directories(folder);
    for (auto p = folder; p != cache.parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0700);
    return folder;
}

std::string mediaPayload(const std::string& id, const std::string& url)
{
    return R"({"aps":{"alert":")" + id + R"(","mutable-content":1},"request-id":")" + id + R"(","media-url":")" + url + "\"}\n";
}

std::size_t countLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST_F(ExtensionTest, HelpAndBadArguments)
{
    Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: VexoPushNotification"), std::string::npos);
    EXPECT_NE(help.out.find("--time-limit"), std::string::npos);

    struct Case {
        std::string arguments;
        int status;
    };
    for (const Case& c : {Case{"--frobnicate", 64}, Case{"--time-limit", 64}, Case{"--time-limit 0", 64},
                          Case{"--time-limit=-2", 64}, Case{"--time-limit abc", 64}, Case{"--time-limit nan", 64},
                          Case{"--payload /nonexistent/file", 66}, Case{"--payload= </dev/null", 64},
                          Case{"--payload '' </dev/null", 64}, Case{"payloads.jsonl", 64}}) {
        Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_EQ(countLines(r.err), 1u) << c.arguments << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.arguments;
    }
    // A file named without --payload is not mistaken for an option.
    EXPECT_NE(run("payloads.jsonl").err.find("--payload"), std::string::npos);
    EXPECT_NE(help.out.find("74"), std::string::npos) << "every exit status is documented";
}

TEST_F(ExtensionTest, EachPayloadGivesOneLineInOrderAndRefusalsAreSkipped)
{
    const std::string big = R"({"aps":{"alert":")" + std::string(5000, 'x') + R"("}})";
    const std::string payloads =
        R"({"aps":{"alert":{"title":"Hi","subtitle":"Sub","body":"There"},"badge":3,"sound":"default","category":"CAT","thread-id":"T"},"request-id":"one"})" "\n"
        "not json\n"
        + big + "\n"
        "\n"
        R"({"aps":{"alert":"mutable","mutable-content":1},"request-id":"two"})" "\r\n"
        "[1,2,3]\n"
        R"({"aps":{"alert":"last"}})";
    Outcome r = run("", payloads);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(countLines(r.err), 3u) << r.err;
    EXPECT_NE(r.err.find("line 2: payload is not valid JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 3: payload of 5020 bytes is over the 4096-byte limit"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 6: payload is not a JSON object"), std::string::npos) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.out;

    EXPECT_EQ(r.lines[0], nlohmann::json::parse(R"({"identifier":"one","title":"Hi","subtitle":"Sub","body":"There","badge":3,
        "sound":"default","category":"CAT","threadIdentifier":"T","attachments":[],"via":"original"})"));
    EXPECT_EQ(r.lines[1]["identifier"], "two");
    EXPECT_EQ(r.lines[1]["body"], "mutable");
    EXPECT_EQ(r.lines[1]["via"], "completer");
    EXPECT_EQ(r.lines[2]["body"], "last");
    EXPECT_EQ(r.lines[2]["identifier"].get<std::string>().size(), 36u);
}

// The file is read 64 KB at a time: a line that spans two reads arrives whole, at the size limit
// or over it.
TEST_F(ExtensionTest, LinesThatSpanTwoReadsArriveWhole)
{
    constexpr std::size_t readSize = 65536;
    std::string payloads;
    std::set<std::string> sent;
    std::size_t lineCount = 0;
    auto add = [&](const std::string& id, std::size_t padding = 0) {
        const std::string start = R"({"aps":{"alert":")", end = R"(","mutable-content":1},"request-id":")" + id + "\"}";
        payloads += start + std::string(padding ? padding - start.size() - end.size() : 1, 'x') + end + "\r\n";
        sent.insert(id);
        ++lineCount;
    };
    while (payloads.size() < readSize - 100)
        add("r" + std::to_string(lineCount));
    add("at-the-limit", UNNotificationPayload::maximumSize);
    while (payloads.size() < 2 * readSize - 100)
        add("r" + std::to_string(lineCount));
    payloads += R"({"aps":{"alert":")" + std::string(5000, 'x') + "\"}}\n";
    const std::size_t tooLong = ++lineCount;
    add("after");

    Outcome r = run("", payloads);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(countLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("line " + std::to_string(tooLong) + ": payload of 5020 bytes is over the 4096-byte limit"), std::string::npos) << r.err;
    std::set<std::string> delivered;
    for (const auto& line : r.lines)
        delivered.insert(line["identifier"].get<std::string>());
    EXPECT_EQ(r.lines.size(), sent.size());
    EXPECT_EQ(delivered, sent);
}

TEST_F(ExtensionTest, ReadsStandardInputWhenNoFileIsNamed)
{
    const auto input = folder.path() / "stdin.jsonl";
    std::ofstream(input) << R"({"aps":{"alert":"a"},"request-id":"1"})" "\n" R"({"aps":{"alert":"b","mutable-content":1},"request-id":"2"})";
    Outcome r = run("< '" + input.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[0]["identifier"], "1");
    EXPECT_EQ(r.lines[0]["via"], "original");
    EXPECT_EQ(r.lines[1]["identifier"], "2");
    EXPECT_EQ(r.lines[1]["via"], "completer");
}

TEST_F(ExtensionTest, MediaIsAttachedAndMediaThatNeverArrivesIsCutOffByExpiry)
{
    MediaServer server;
    const std::string payloads =
        R"({"aps":{"alert":"with art","mutable-content":1},"request-id":"art","media-url":")" + server.url("/media/cover.png?size=4000") + "\"}\n" +
        R"({"aps":{"alert":"slow art","mutable-content":1},"request-id":"slow","media-url":")" + server.url("/media/c.png?delay=30") + "\"}\n" +
        R"({"aps":{"alert":"refused","mutable-content":1},"request-id":"file","media-url":"file:///etc/passwd"})" "\n";
    Outcome r = run("--time-limit 1", payloads, "VEXO_ALLOW_LOOPBACK_HTTP=1");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.out << r.err;
    // Lines come as requests are delivered: the slow one, cut off by expiry, last.
    EXPECT_EQ(r.lines[2]["identifier"], "slow");
    std::map<std::string, nlohmann::json> byId;
    for (const auto& line : r.lines)
        byId[line["identifier"]] = line;

    EXPECT_EQ(byId["art"]["via"], "completer");
    ASSERT_EQ(byId["art"]["attachments"].size(), 1u);
    const std::string path = byId["art"]["attachments"][0]["path"];
    EXPECT_EQ(byId["art"]["attachments"][0]["type"], "public.png");
    EXPECT_EQ(path.rfind((folder.path() / "cache" / "vexo" / "com.example.vexo.VexoPushNotification" / "Attachments").string() + "/", 0), 0u) << path;
    EXPECT_EQ(std::filesystem::file_size(path), 4000u);

    EXPECT_EQ(byId["slow"]["via"], "expiry");
    EXPECT_EQ(byId["slow"]["body"], "slow art");
    EXPECT_TRUE(byId["slow"]["attachments"].empty());

    EXPECT_EQ(byId["file"]["via"], "completer");
    EXPECT_TRUE(byId["file"]["attachments"].empty());

    // Only the one attached file is left: the cut-off download was cleaned up at exit.
    std::set<std::string> expected{std::filesystem::relative(path, folder.path()).string(), "payloads.jsonl", "out", "err"};
    EXPECT_EQ(folder.files(), expected);
}

TEST_F(ExtensionTest, MediaIsJudgedByItsDecodedBytesAndVerboseSaysWhy)
{
    MediaServer server;
    const std::string MiB12 = std::to_string(12 * 1024 * 1024);
    struct Case {
        std::string id;
        std::string path;
        std::string type; // attached as; "" when nothing is attached
        std::string why;  // the line on standard error when nothing is attached
    };
    const Case cases[] = {
        {"page", "/media/cover.png?kind=html&size=500&type=image/png", "",
         "VexoPush: media not attached: media declared as image by Content-Type \"image/png\" is HTML or other markup"},
        {"lie", "/media/clip?kind=png&size=" + MiB12 + "&type=video/mp4", "",
         "VexoPush: media not attached: media declared as video by Content-Type \"video/mp4\" is image (public.png)"},
        {"bomb", "/media/cover?kind=png&encoding=gzip&size=" + MiB12, "",
         "VexoPush: media not attached: image is over the 10 MB limit once decoded from gzip"},
        {"raw", "/media/cover?kind=png&size=4000&encoding=gzip&label=none", "",
         "VexoPush: media not attached: media declared as image by Content-Type \"image/png\" is gzip-compressed data"},
        {"gzip", "/media/cover?kind=png&size=4000&encoding=gzip", "public.png", ""},
    };
    std::string payloads;
    for (const Case& c : cases)
        payloads += R"({"aps":{"alert":"x","mutable-content":1},"request-id":")" + c.id + R"(","media-url":")" + server.url(c.path) + "\"}\n";
    Outcome r = run("--time-limit 5", payloads, "VEXO_ALLOW_LOOPBACK_HTTP=1 VEXO_PUSH_VERBOSE=1");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), std::size(cases)) << r.out << r.err;
    for (const auto& line : r.lines) {
        const auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& each) { return each.id == line["identifier"]; });
        ASSERT_NE(c, std::end(cases)) << line;
        EXPECT_EQ(line["via"], "completer") << c->id;
        if (c->type.empty()) {
            EXPECT_TRUE(line["attachments"].empty()) << c->id;
            EXPECT_NE(r.err.find(c->why + "\n"), std::string::npos) << c->id << ": " << r.err;
        } else {
            ASSERT_EQ(line["attachments"].size(), 1u) << c->id;
            EXPECT_EQ(line["attachments"][0]["type"], c->type);
            EXPECT_EQ(std::filesystem::file_size(line["attachments"][0]["path"].get<std::string>()), 4000u);
        }
    }
    EXPECT_EQ(countLines(r.err), std::size(cases) - 1) << r.err;
}

// A burst whose media partly never arrives: the rest is not held back behind it. Side by side,
// every request with good media is shown before any of the hanging ones runs out of time, so
// lines come in delivery order rather than input order; only the attached files stay.
TEST_F(ExtensionTest, ABurstWithHangingMediaIsNotHeldBackByIt)
{
    MediaServer server;
    std::string payloads;
    for (int i = 0; i < 200; ++i)
        payloads += i % 4 == 0 ? mediaPayload("hang" + std::to_string(i), server.url("/stall?size=5000&sent=0"))
                               : mediaPayload("good" + std::to_string(i), server.url("/media/g.png?size=700"));
    Outcome r = run("--time-limit 3", payloads, "VEXO_ALLOW_LOOPBACK_HTTP=1");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 200u) << r.err;
    std::set<std::string> ids, attached;
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        const auto& line = r.lines[i];
        const std::string id = line["identifier"];
        ids.insert(id);
        const bool hanging = id.rfind("hang", 0) == 0;
        EXPECT_EQ(hanging, i >= 150) << "line " << i << ": " << id;
        EXPECT_EQ(line["via"], hanging ? "expiry" : "completer") << id;
        ASSERT_EQ(line["attachments"].size(), hanging ? 0u : 1u) << id;
        if (!hanging)
            attached.insert(std::filesystem::relative(line["attachments"][0]["path"].get<std::string>(), folder.path()).string());
    }
    EXPECT_EQ(ids.size(), 200u);
    std::set<std::string> expected = attached;
    expected.insert({"payloads.jsonl", "out", "err"});
    EXPECT_EQ(folder.files(), expected);
}

// Media that arrives after its notification was shown without it is referenced by nothing: its
// file goes as soon as it is finished.
TEST_F(ExtensionTest, MediaThatArrivesAfterItsNotificationWasShownLeavesNoFile)
{
    MediaServer server;
    const auto cache = folder.path() / "cache";
    const auto attachments = makePrivateFolder(cache);
    FolderWatch watch(attachments);
    Running extension({"--time-limit", "0.5"}, {"XDG_CACHE_HOME=" + cache.string(), "VEXO_ALLOW_LOOPBACK_HTTP=1"});
    extension.write(mediaPayload("late", server.url("/media/late.png?size=3000&delay=1.5")));
    auto line = nlohmann::json::parse(extension.readLine());
    EXPECT_EQ(line["via"], "expiry");
    EXPECT_TRUE(line["attachments"].empty());

    const std::string finished = watch.await(IN_MOVED_TO, "");
    ASSERT_NE(finished, "") << "the late download never finished";
    EXPECT_EQ(watch.await(IN_DELETE, finished), finished) << "the late file was left behind";
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(attachments));
}

// A signal stops reading (standard input stays open here), hands every request still out over as
// expiry would, removes the partial files of the downloads it stops, and exits with 128 + N.
TEST_F(ExtensionTest, ASignalDeliversWhatIsOutstandingAndLeavesNoPartialFile)
{
    MediaServer server;
    for (const auto& [signo, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}, std::pair{SIGHUP, 129}}) {
        const auto cache = folder.path() / ("cache-" + std::to_string(signo));
        const auto attachments = makePrivateFolder(cache);
        FolderWatch watch(attachments);
        Running extension({"--time-limit", "30"}, {"XDG_CACHE_HOME=" + cache.string(), "VEXO_ALLOW_LOOPBACK_HTTP=1"});
        extension.write(mediaPayload("begun", server.url("/stall?size=100000&sent=20000")));
        extension.write(mediaPayload("silent", server.url("/stall?size=100000&sent=0")));
        extension.write(R"({"aps":{"alert":"plain"},"request-id":"plain"})" "\n");
        ASSERT_NE(watch.await(IN_CREATE, ".partial-"), "") << "the stalled download never wrote its first bytes";
        EXPECT_EQ(nlohmann::json::parse(extension.readLine())["identifier"], "plain");

        extension.signal(signo);
        std::map<std::string, nlohmann::json> byId;
        for (std::string line; !(line = extension.readLine()).empty();) {
            auto json = nlohmann::json::parse(line);
            byId[json["identifier"]] = json;
        }
        EXPECT_EQ(extension.wait(), status) << signo;
        ASSERT_EQ(byId.size(), 2u) << signo;
        for (const char* id : {"begun", "silent"}) {
            EXPECT_EQ(byId[id]["via"], "expiry") << id;
            EXPECT_TRUE(byId[id]["attachments"].empty()) << id;
        }
        EXPECT_TRUE(std::filesystem::is_empty(attachments)) << "partial files left after signal " << signo;
    }
}

// A reader that goes away mid-burst ends the run as a signal would: what is outstanding is handed
// over at once, the stopped downloads leave no partial file, and the status is a pipeline's 141.
TEST_F(ExtensionTest, AReaderThatGoesAwayLeavesNoPartialFile)
{
    MediaServer server;
    const auto cache = folder.path() / "cache";
    const auto attachments = makePrivateFolder(cache);
    FolderWatch watch(attachments);
    Running extension({"--time-limit", "30"}, {"XDG_CACHE_HOME=" + cache.string(), "VEXO_ALLOW_LOOPBACK_HTTP=1"});
    extension.write(mediaPayload("begun", server.url("/stall?size=100000&sent=20000")));
    extension.write(R"({"aps":{"alert":"plain"},"request-id":"plain"})" "\n");
    ASSERT_NE(watch.await(IN_CREATE, ".partial-"), "") << "the stalled download never wrote its first bytes";
    EXPECT_EQ(nlohmann::json::parse(extension.readLine())["identifier"], "plain");

    extension.closeOutput();
    extension.write(R"({"aps":{"alert":"unread"},"request-id":"unread"})" "\n");
    EXPECT_EQ(extension.wait(), 141);
    EXPECT_TRUE(std::filesystem::is_empty(attachments)) << "partial files left after the reader went away";
}

// Nothing the extension opens may take the place of a closed standard stream: not the run loop's
// descriptor (read as if it were the payloads), nor the payload file (taken for standard input, or
// written to as the results). Each case ends with one line that names the right stream.
TEST_F(ExtensionTest, ClosedStandardStreamsAreNeverTakenForItsOwnDescriptors)
{
    const auto input = folder.path() / "three.jsonl";
    std::ofstream(input) << R"({"aps":{"alert":"a"},"request-id":"1"})" "\n" R"({"aps":{"alert":"b","mutable-content":1},"request-id":"2"})" "\n"
                         << "not json\n";
    const auto out = folder.path() / "stdout", err = folder.path() / "stderr";
    const std::string file = "'" + input.string() + "'";
    struct Case {
        std::string redirections;
        int status;
        std::string message;
        std::size_t lines;
    };
    for (const Case& c : {Case{"<&- >" + out.string(), 66, "cannot read standard input: Bad file descriptor", 0},
                          Case{"--payload " + file + " <&- >" + out.string(), 65, input.string() + ", line 3: payload is not valid JSON", 2},
                          Case{"--payload " + file + " >&-", 74, "cannot write the results", 0},
                          Case{"--payload " + file + " <&- >&-", 74, "cannot write the results", 0}}) {
        std::filesystem::remove(out);
        // (timeout: a run loop waiting on a descriptor it took for standard input would wait forever)
        const std::string command = "env XDG_CACHE_HOME='" + (folder.path() / "cache").string() + "' timeout 60 '" VEXO_PUSH_EXTENSION "' " +
            c.redirections + " 2>'" + err.string() + "'";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << c.redirections;
        const std::string said = slurp(err);
        EXPECT_NE(said.find(c.message), std::string::npos) << c.redirections << ": " << said;
        EXPECT_EQ(countLines(said), c.status == 74 ? 2u : 1u) << c.redirections << ": " << said; // 74: the refused line too
        EXPECT_EQ(countLines(slurp(out)), c.lines) << c.redirections;
    }
}

// With hardly a descriptor to spare, downloads fail (or go without the worker's wake-up) and the
// extension still ends at once after its last delivery, not a minute later.
TEST_F(ExtensionTest, WithFewDescriptorsLeftItEndsAfterItsLastDelivery)
{
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer probes memory through a pipe of its own; with no descriptor left it
    // takes every object for unreadable and reports a type mismatch that is not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    MediaServer server;
    const std::string payloads = mediaPayload("one", server.url("/media/a.png?size=500")) + mediaPayload("two", server.url("/media/b.png?size=500"));
    // Descriptors this process leaves open across exec (a test runner's, say) count against the limit too.
    int inherited = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const int flags = ::fcntl(fd, F_GETFD);
        inherited += fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC);
    }
    for (int spare : {3, 4, 5, 9}) {
        const int limit = 3 + inherited + spare;
        const auto started = std::chrono::steady_clock::now();
        Outcome r = run("--time-limit 30", payloads, "VEXO_ALLOW_LOOPBACK_HTTP=1 sh -c 'ulimit -n " + std::to_string(limit) + "; exec \"$0\" \"$@\"'");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.status, 0) << limit << ": " << r.err;
        EXPECT_EQ(r.lines.size(), 2u) << limit << ": " << r.out;
        // A download the shortage stopped says so, once, whether or not asked to.
        EXPECT_LE(countLines(r.err), 2u) << r.err;
        std::istringstream said(r.err);
        for (std::string line; std::getline(said, line);)
            EXPECT_EQ(line.rfind("VexoPush: media not attached: ", 0), 0u) << line;
        // The hang this guards against lasts a minute; a loaded machine stays far below this bound.
        EXPECT_LT(seconds, 20.0) << limit;
    }
}
