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
