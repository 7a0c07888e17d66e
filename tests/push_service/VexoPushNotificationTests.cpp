#include "MediaServer.h"
#include "EnvironmentScope.h"
#include "TemporaryFolder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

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
