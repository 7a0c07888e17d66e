/*
 * Tests the step that downloads the media named in a notification's userInfo and attaches it
 * before the notification is shown. A content goes into the completer with a completion, and the
 * same content must come back through it exactly once, with one attachment or unchanged. Requests
 * that need no download complete on the calling thread, and downloads complete on a worker thread.
 * One loopback server serves the whole suite, while each test has its own completer and temporary
 * folder. Further tests cover many requests at once, teardown during a download and the completer
 * shared through PushMessaging.
 */
#include "MediaServer.h"
#include "EnvironmentScope.h"
#include "TemporaryFolder.h"

#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationAttachment.h"
#include "push/PushContentCompleter.h"
#include "push/PushMessaging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Without a URL the "media-url" key is left out altogether, which is a different case from a key
// with an unusable value.
std::shared_ptr<UNMutableNotificationContent> contentWithMedia(const std::optional<std::string>& url)
{
    UNNotificationContent::Fields fields;
    fields.title = "New single";
    NSPropertyList::Dictionary info{{"song", NSPropertyList::string("x")}};
    if (url)
        info.emplace("media-url", NSPropertyList::string(*url));
    fields.userInfo = NSPropertyList::dictionary(std::move(info));
    return UNMutableNotificationContent::contentWithFields(std::move(fields));
}

// What one completion saw.
struct Outcome {
    std::shared_ptr<UNNotificationContent> content;
    std::thread::id thread;
    int calls = 0;
};

class PushContentCompleterTest : public ::testing::Test {
protected:
    // The server process is started once for the suite, as its tests just read from it. It is a
    // pointer so that it can be stopped in TearDownTestSuite rather than at program exit.
    static void SetUpTestSuite() { server = new MediaServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        completer = PushContentCompleter::initWithPrivateFolder((root.path() / "private").string());
        // Short enough that the slow cases end quickly: a delay of 5 seconds must run into this
        // limit of 2.
        completer->setDownloadTimeout(2.0);
    }

    // Completes a content naming `url` and waits for the completion, which must come exactly once.
    Outcome complete(const std::optional<std::string>& url, std::shared_ptr<UNMutableNotificationContent>* working = nullptr)
    {
        auto content = contentWithMedia(url);
        if (working)
            *working = content;
        // Outcome and counter are shared with the completion and not kept on the stack, so a call
        // that comes after this function has returned still finds them alive.
        auto outcome = std::make_shared<Outcome>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::promise<void> done;
        auto future = done.get_future();
        // A promise can be moved but not copied. Holding it through a shared pointer lets the
        // lambda itself be copied.
        completer->completeContent(content, [outcome, calls, done = std::make_shared<std::promise<void>>(std::move(done))](
                                                std::shared_ptr<UNNotificationContent> c) {
            // Just the first call stores its result and sets the promise; setting a promise twice
            // would throw. Later calls are merely counted.
            if (calls->fetch_add(1) == 0) {
                outcome->content = std::move(c);
                outcome->thread = std::this_thread::get_id();
                done->set_value();
            }
        });
        // An ASSERT would not compile here, since it returns without a value and this function
        // must return an Outcome.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << url.value_or("");
        outcome->calls = calls->load();
        return *outcome;
    }

    std::set<std::string> privateFiles() const
    {
        std::set<std::string> names;
        const auto folder = root.path() / "private";
        // The folder may not exist yet, and iterating over a missing folder would throw. It counts
        // as empty.
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                names.insert(entry.path().filename().string());
        return names;
    }

    static MediaServer* server;
    EnvironmentScope allowLoopback{"VEXO_ALLOW_LOOPBACK_HTTP", "1"};
    TemporaryFolder root{"vexo-push"};
    // Declared last and therefore destroyed first, while the folder and the environment setting
    // are still in place.
    std::shared_ptr<PushContentCompleter> completer;
};

MediaServer* PushContentCompleterTest::server = nullptr;

TEST_F(PushContentCompleterTest, WithoutMediaCompletesAtOnceWithTheSameContent)
{
    std::shared_ptr<UNMutableNotificationContent> working;
    Outcome outcome = complete(std::nullopt, &working);
    EXPECT_EQ(outcome.content, working);
    // The completion ran inside completeContent(), on the caller's thread, and no worker was
    // involved.
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    EXPECT_TRUE(outcome.content->attachments().empty());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "private")); // nothing made for nothing
}

TEST_F(PushContentCompleterTest, RefusedURLsCompleteAtOnceUnchanged)
{
    // A local file, another scheme, plain HTTP to a host that is not loopback, and text that is no
    // URL. They are turned down before any download, which the thread check shows.
    for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/a.png"),
                                  std::string("http://192.0.2.1/a.png"), std::string("not a url")}) {
        std::shared_ptr<UNMutableNotificationContent> working;
        Outcome outcome = complete(url, &working);
        EXPECT_EQ(outcome.content, working) << url;
        EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << url;
        EXPECT_TRUE(outcome.content->attachments().empty()) << url;
    }
    {
        // Takes back the fixture's setting for this block. The same server that other tests
        // download from is now refused like any plain HTTP host.
        EnvironmentScope off("VEXO_ALLOW_LOOPBACK_HTTP", std::nullopt);
        Outcome outcome = complete(server->url("/media/a.png"));
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
        EXPECT_TRUE(outcome.content->attachments().empty());
    }
    // A media URL that is not a string is no media URL.
    auto content = contentWithMedia(std::nullopt);
    content->setUserInfo(NSPropertyList::dictionary({{"media-url", NSPropertyList::integer(3)}}));
    int calls = 0;
    completer->completeContent(content, [&](std::shared_ptr<UNNotificationContent> c) {
        ++calls;
        EXPECT_EQ(c, content);
    });
    // Checked with no wait in between, so the completion must have run before completeContent()
    // returned.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(PushContentCompleterTest, MediaIsAttachedFromTheWorkerThread)
{
    struct Case {
        std::string path;
        const char* type; // nullptr: nothing attached
        std::uintmax_t size;
    };
    const std::size_t MiB = 1024 * 1024;
    // Several sizes sit on or near a limit: a PNG of exactly 10 MiB and a WAV of exactly 5 MiB are
    // accepted, and the 12 MiB video shows that video may be larger than an image. In the redirect
    // row, %3F and %3D stand for ? and =, so that size=700 belongs to the target and not to the
    // redirect.
    const Case cases[] = {
        {"/media/cover.png?kind=png&size=5000", "public.png", 5000},
        // A generic Content-Type: the URL's extension decides.
        {"/media/cover.jpg?kind=jpg&size=3000&type=application/octet-stream", "public.jpeg", 3000},
        // No Content-Type, no extension: the first bytes decide, also when the body has no length.
        {"/media/cover?kind=gif&size=2000&type=none&chunked=1", "public.gif", 2000},
        {"/media/x?kind=mp3&size=4000&type=none", "public.mp3", 4000},
        {"/media/x?kind=m4a&size=4000", "public.mpeg-4-audio", 4000},
        {"/media/x?kind=mov&size=4000&type=none", "public.mov", 4000},
        {"/media/x.wav?kind=wav&size=" + std::to_string(5 * MiB), "public.wav", 5 * MiB},
        {"/media/x.mp4?kind=mp4&size=" + std::to_string(12 * MiB), "public.mpeg-4", 12 * MiB},
        // A short body that never reaches the sniffing length still gets its type from its bytes.
        {"/media/tiny?kind=png&size=9&type=none", "public.png", 9},
        {"/redirect?to=" + server->url("/media/r.png%3Fsize%3D700"), "public.png", 700},
        // Bytes of another type of the declared kind: the Content-Type still picks.
        {"/media/x?kind=jpg&size=3000&type=image/png", "public.png", 3000},
        {"/media/x?kind=mp4&size=4000&type=audio/mp4", "public.mpeg-4-audio", 4000},
        // Encoded bodies are stored decoded, and judged by their decoded bytes.
        {"/media/x?kind=png&size=300000&encoding=gzip", "public.png", 300000},
        {"/media/x?kind=gif&size=300000&encoding=deflate&chunked=1&type=none", "public.gif", 300000},
        {"/media/x?kind=mp3&size=200000&encoding=br", "public.mp3", 200000},
        {"/media/x?kind=png&size=" + std::to_string(10 * MiB) + "&encoding=gzip", "public.png", 10 * MiB},
    };
    for (const Case& c : cases) {
        std::shared_ptr<UNMutableNotificationContent> working;
        Outcome outcome = complete(server->url(c.path), &working);
        EXPECT_EQ(outcome.calls, 1) << c.path;
        // The completion hands back the very object that was passed in; the attachment is added to
        // it and not to a copy.
        EXPECT_EQ(outcome.content, working) << c.path;
        EXPECT_NE(outcome.thread, std::this_thread::get_id()) << c.path;
        auto attachments = outcome.content->attachments();
        ASSERT_EQ(attachments.size(), 1u) << c.path;
        const auto& a = attachments.front();
        EXPECT_EQ(a->type(), c.type) << c.path;
        EXPECT_EQ(std::filesystem::path(a->path()).parent_path(), root.path() / "private") << c.path;
        EXPECT_EQ(std::filesystem::file_size(a->path()), c.size) << c.path;
        // The name is ours, not the URL's.
        EXPECT_EQ(std::filesystem::path(a->path()).stem().string(), a->identifier());
        // The file name without its extension equals the identifier, which is 32 characters long
        // whatever the URL looked like.
        EXPECT_EQ(a->identifier().size(), 32u);
        EXPECT_EQ(outcome.content->title(), "New single");
        std::filesystem::remove(a->path());
    }
    const auto perms = std::filesystem::status(root.path() / "private").permissions();
    // The folder is open to its owner alone, mode 0700.
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
    EXPECT_TRUE(privateFiles().empty());
    EXPECT_EQ(root.files(), std::set<std::string>{}) << "files outside the private folder";
}

TEST_F(PushContentCompleterTest, FailedDownloadsCompleteOnceUnchangedAndLeaveNoFile)
{
    const std::size_t MiB = 1024 * 1024;
    // The sizes mirror the accepted ones: 10 MiB + 1 byte for an image and 5 MiB + 100 bytes for
    // audio are too much. The four-hop row is escaped once more per level, and each redirect
    // removes one layer: %25253F becomes %253F, then %3F, then a question mark. The trickling row
    // would need 400000 / 50000 = 8 seconds against a timeout of 2.
    const std::string cases[] = {
        "/media/big.png?kind=png&size=" + std::to_string(10 * MiB + 1),            // declared too large
        "/media/big?kind=png&type=none&chunked=1&size=" + std::to_string(11 * MiB), // too large while streaming
        "/media/a.mp3?kind=mp3&chunked=1&size=" + std::to_string(5 * MiB + 100),
        "/media/page?kind=html&size=400",                                     // refused type
        "/media/page.png?kind=html&size=400",                                 // refused type beats the extension
        "/media/t?kind=text&size=400&type=none",                              // no accepted type at all
        "/media/empty.png?kind=png&size=0",
        "/status?code=404",
        "/status?code=500",
        "/status?code=204",
        "/redirect?to=file:///etc/passwd",
        "/redirect?to=ftp://127.0.0.1/a.png",
        "/redirect?to=http://192.0.2.1/a.png",
        "/loop",                                                                   // redirects to itself
        "/redirect?to=/redirect%3Fto%3D/redirect%253Fto%253D/redirect%25253Fto%25253D/media/a.png",   // 4 hops
        "/drop?kind=jpg&size=400000",                                              // connection dropped midway
        "/media/slow.png?kind=png&size=100&delay=5",                               // past the timeout
        "/media/slow.png?kind=png&size=400000&rate=50000",                         // trickles past it
        // Bytes that belie the declared type, also where the lie would raise the size limit.
        "/media/page?kind=html&size=400&type=image/png",
        "/media/x?kind=png&size=5000&type=video/mp4",
        "/media/x?kind=png&size=" + std::to_string(12 * MiB) + "&type=video/mp4",
        "/media/x.mp4?kind=png&type=none&chunked=1&size=" + std::to_string(12 * MiB),
        // Encoded bodies: past the limit once decoded, compressed bytes under no Content-Encoding, an
        // encoding nobody asked for, and a body that is not what its encoding says.
        "/media/x?kind=png&encoding=gzip&size=" + std::to_string(11 * MiB),
        "/media/x?kind=mp4&encoding=gzip&chunked=1&size=" + std::to_string(60 * MiB),
        "/media/x?kind=png&size=500&encoding=gzip&label=none",
        "/media/x?kind=png&size=500&encoding=gzip&label=compress",
        "/media/x?kind=png&size=500&encoding=identity&label=zstd",
        "/media/x?kind=png&size=500&encoding=identity&label=gzip",
    };
    for (const std::string& path : cases) {
        std::shared_ptr<UNMutableNotificationContent> working;
        Outcome outcome = complete(server->url(path), &working);
        EXPECT_EQ(outcome.calls, 1) << path;
        EXPECT_EQ(outcome.content, working) << path;
        EXPECT_TRUE(outcome.content->attachments().empty()) << path;
        // Compared with a freshly built content for the same URL, so a change to any field would
        // show, not just a missing attachment.
        EXPECT_EQ(outcome.content->fields(), contentWithMedia(server->url(path))->fields()) << path;
        // A download that failed midway must have removed its partial file by the time the
        // completion runs.
        EXPECT_TRUE(privateFiles().empty()) << path;
    }
    EXPECT_EQ(root.files(), std::set<std::string>{});
}

TEST_F(PushContentCompleterTest, ManyAtOnceEachCompleteExactlyOnce)
{
    constexpr int count = 40;
    std::atomic<int> calls[count];
    for (auto& c : calls)
        c = 0;
    std::atomic<int> finished{0};
    std::promise<void> all;
    std::mutex mutex;
    std::vector<std::shared_ptr<UNNotificationContent>> completed;
    for (int i = 0; i < count; ++i) {
        // Remainder 0 gives a 404, 1 a real image and 2 a refused HTML page. For 0 to 39 that
        // makes 14, 13 and 13 requests, so 13 files are expected below, which is 40 / 3 rounded
        // down.
        const std::string path = i % 3 == 0 ? "/status?code=404" : i % 3 == 1 ? "/media/a.png?size=900" : "/media/b?kind=html";
        completer->completeContent(contentWithMedia(server->url(path)), [&, i](std::shared_ptr<UNNotificationContent> content) {
            {
                // The content is stored before the call is counted below, so once the promise is
                // set, completed holds all the contents.
                std::lock_guard lock(mutex);
                completed.push_back(std::move(content));
            }
            // Repeated calls for one index do not count as finished, so the total reaches 40 just
            // once and the promise is set a single time.
            if (++calls[i] == 1 && ++finished == count)
                all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Tearing the completer down joins its worker: any second call would have happened by then.
    completer.reset();
    for (auto& c : calls)
        EXPECT_EQ(c.load(), 1);
    // The files are still there because completed holds the contents, and these hold the
    // attachments.
    EXPECT_EQ(privateFiles().size(), static_cast<std::size_t>(count / 3));
    // Contents that are never shown take their media along when they go.
    completed.clear();
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(PushContentCompleterTest, TeardownCancelsWhatIsInFlight)
{
    std::atomic<int> calls{0};
    std::shared_ptr<UNNotificationContent> got;
    auto content = contentWithMedia(server->url("/media/slow.png?size=100&delay=20"));
    // Timeout (60 s) and server delay (20 s) both lie far beyond the 5 seconds allowed below, so
    // just a cancelled download can pass.
    completer->setDownloadTimeout(60);
    completer->completeContent(content, [&](std::shared_ptr<UNNotificationContent> c) {
        ++calls;
        got = std::move(c);
    });
    const auto started = std::chrono::steady_clock::now();
    completer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The cancelled request is still answered, and before reset() returns: the count and got are
    // read straight away with no further waiting.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(got, content);
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(PushContentCompleterTest, ACompletionMayDropTheLastReferenceToTheCompleter)
{
    // A shared pointer to a shared pointer: resetting the inner one in the completion also clears
    // it for this function, whose own copy of the outer one would otherwise keep the completer
    // alive.
    auto owner = std::make_shared<std::shared_ptr<PushContentCompleter>>(completer);
    std::promise<std::shared_ptr<UNNotificationContent>> done;
    auto future = done.get_future();
    completer->completeContent(contentWithMedia(server->url("/media/a.png?size=500")), [owner, &done](std::shared_ptr<UNNotificationContent> c) {
        owner->reset(); // the completer goes away here, on its own worker thread
        done.set_value(std::move(c));
    });
    // Gives up the fixture's reference, which leaves the one inside owner. A thread cannot join
    // itself, so teardown has to work from the worker too.
    completer.reset();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The content outlives the completer that filled it and still has its attachment.
    EXPECT_EQ(future.get()->attachments().size(), 1u);
}

TEST_F(PushContentCompleterTest, RefusesAPrivateFolderThatIsNotItsOwn)
{
    // A link where the folder should be is not followed.
    std::filesystem::create_directory(root.path() / "elsewhere");
    std::filesystem::create_directory_symlink(root.path() / "elsewhere", root.path() / "private");
    // The URL itself is a good one, so the missing attachment comes from the folder. The check
    // below also makes sure that nothing was written through the link.
    Outcome outcome = complete(server->url("/media/a.png?size=500"));
    EXPECT_TRUE(outcome.content->attachments().empty());
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "elsewhere"));
}

TEST(PushMessaging, GivesOneCompleterUnlessReplaced)
{
    TemporaryFolder cache("vexo-cache");
    // Set before the completer is asked for, because its private folder is expected below this
    // cache folder.
    EnvironmentScope xdg("XDG_CACHE_HOME", cache.path().c_str());
    auto first = PushMessaging::contentCompleter();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PushMessaging::contentCompleter(), first);
    // rfind with start 0 looks at the beginning alone, so this tests that the folder path starts
    // with the cache folder and /vexo/.
    EXPECT_EQ(first->privateFolder().rfind(cache.path().string() + "/vexo/", 0), 0u) << first->privateFolder();

    auto other = PushContentCompleter::initWithPrivateFolder(cache.path().string());
    PushMessaging::setContentCompleter(other);
    EXPECT_EQ(PushMessaging::contentCompleter(), other);
    // Setting null is a choice of its own and means no completer; it does not bring the default
    // back. resetContentCompleter() does that, and returns to the same object as at first, not a
    // new one.
    PushMessaging::setContentCompleter(nullptr);
    EXPECT_EQ(PushMessaging::contentCompleter(), nullptr);
    PushMessaging::resetContentCompleter();
    EXPECT_EQ(PushMessaging::contentCompleter(), first);
}

} // namespace
