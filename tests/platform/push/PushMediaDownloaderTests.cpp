#include "MediaServer.h"
#include "TemporaryFolder.h"

#include "push/PushMediaDownloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

// Past its limit of transfers at once, the downloader ends the oldest, so abandoned downloads that
// never finish cannot pile up sockets and files without bound.
TEST(PushMediaDownloader, ANewTransferPastTheLimitEndsTheOldest)
{
    MediaServer server;
    TemporaryFolder root("vexo-downloader");
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> ended; // (name, error)
    std::promise<void> first;
    {
        PushMediaDownloader downloader((root.path() / "private").string(), {.maximumRedirects = 3, .maximumTransfers = 2});
        for (const char* name : {"oldest", "middle", "newest"}) {
            downloader.download(server.url("/stall?size=100000&sent=0"), PushURLPolicy(true), 60, [&, name](PushMediaDownloader::Result result) {
                std::lock_guard lock(mutex);
                ended.emplace_back(name, result.error);
                if (ended.size() == 1)
                    first.set_value();
            });
        }
        ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        std::lock_guard lock(mutex);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].first, "oldest");
        EXPECT_EQ(ended[0].second, "download cancelled: too many downloads at once");
    }
    // Teardown ends the other two.
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[1].second, "download cancelled");
    EXPECT_EQ(ended[2].second, "download cancelled");
    EXPECT_EQ(root.files(), std::set<std::string>{});
}

// An answer that is no media says what the server answered; only a real redirect is called one.
TEST(PushMediaDownloader, AnAnswerWithoutMediaIsNamedByItsStatus)
{
    MediaServer server;
    TemporaryFolder root("vexo-downloader");
    const std::pair<const char*, const char*> cases[] = {
        {"/status?code=304", "server answered HTTP 304"},
        {"/status?code=302", "redirect (HTTP 302) without a target"},
        {"/status?code=404", "server answered HTTP 404"},
    };
    PushMediaDownloader downloader((root.path() / "private").string(), {});
    for (const auto& [path, error] : cases) {
        std::promise<PushMediaDownloader::Result> ended;
        downloader.download(server.url(path), PushURLPolicy(true), 20, [&](PushMediaDownloader::Result result) { ended.set_value(std::move(result)); });
        auto future = ended.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
        EXPECT_EQ(future.get().error, error) << path;
    }
    EXPECT_EQ(root.files(), std::set<std::string>{});
}

// The body of a redirect is never used, so an encoding that cannot decode it does not stop the
// media it points to.
TEST(PushMediaDownloader, ARedirectIsFollowedWhateverItsBodyClaimsToBe)
{
    MediaServer server;
    TemporaryFolder root("vexo-downloader");
    PushMediaDownloader downloader((root.path() / "private").string(), {});
    for (const char* label : {"gzip", "br", "zstd"}) {
        std::promise<PushMediaDownloader::Result> ended;
        const std::string url = server.url(std::string("/redirect?to=/media/a.png%3Fsize%3D500&label=") + label);
        downloader.download(url, PushURLPolicy(true), 20, [&](PushMediaDownloader::Result result) { ended.set_value(std::move(result)); });
        auto future = ended.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << label;
        const auto result = future.get();
        EXPECT_TRUE(result.succeeded()) << label << ": " << result.error;
        if (result.path)
            std::filesystem::remove(*result.path);
    }
}
