// Ten thousand notifications in one process against a loopback media server that is slow, huge,
// wrong-typed, redirecting, failing and dropping connections: every request is delivered exactly
// once, within its time limit and grace, and threads, file descriptors, files and memory all come
// back to where they were.
#include "MediaServer.h"
#include "NotificationService.h"
#include "EnvironmentScope.h"
#include "TemporaryFolder.h"

#include "extension/UNNotificationServiceHost.h"
#include "foundation/NSRunLoop.h"
#include "notifications/UNNotificationAttachment.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"
#include "push/PushContentCompleter.h"
#include "push/PushMessaging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

std::size_t entriesIn(const char* folder)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

double residentMB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int notificationCount()
{
    if (const char* value = std::getenv("VEXO_SOAK_NOTIFICATIONS"))
        return std::max(1, std::atoi(value));
    return 10'000;
}

} // namespace

TEST(PushSoak, HostileMediaServer)
{
    const int total = notificationCount();
    constexpr std::size_t inFlight = 64; // requests side by side, each on a service of its own
    constexpr double timeLimit = 1.0;
    constexpr double grace = 0.25;
    constexpr double lateness = 0.5; // what a loaded machine may add to a timer

    EnvironmentScope allowLoopback("VEXO_ALLOW_LOOPBACK_HTTP", "1");
    TemporaryFolder root("vexo-soak");
    MediaServer server;

    // The main run loop lives as long as the process; it is made before counting, and so is any
    // helper thread a sanitizer starts with the first thread of the program's own.
    auto loop = NSRunLoop::currentRunLoop();
    std::thread([] {}).join();
    const std::size_t threadsBefore = entriesIn("/proc/self/task");
    const std::size_t fdsBefore = entriesIn("/proc/self/fd");

    auto completer = PushContentCompleter::initWithPrivateFolder((root.path() / "private").string());
    // Longer than the time limit, so slow media is cut off by expiry and its late answer ignored.
    completer->setDownloadTimeout(timeLimit * 1.5);
    PushMessaging::setContentCompleter(completer);

    auto host = std::make_unique<UNNotificationServiceHost>(NotificationService::init, timeLimit, grace, inFlight);

    std::map<std::string, int> deliveriesPerRequest;
    std::map<std::string, int> byVia;
    int attached = 0, submitted = 0, delivered = 0, late = 0;
    double slowest = 0.0, rssWarm = 0.0, rssPeak = 0.0;
    std::vector<std::string> problems;

    auto payloadFor = [&](int i) {
        const std::string id = "n" + std::to_string(i);
        std::string json = R"({"aps":{"alert":{"title":"Soak","body":")" + id + R"("},"badge":)" + std::to_string(i % 50);
        switch (i % 20) {
        case 0: // not mutable: shown as it came
            return json + R"(},"request-id":")" + id + "\"}";
        case 1: // mutable, no media
            return json + R"(,"mutable-content":1},"request-id":")" + id + "\"}";
        case 2: // a URL refused before any fetch
            return json + R"(,"mutable-content":1},"request-id":")" + id + R"(","media-url":"file:///etc/passwd"})";
        default:
            return json + R"(,"mutable-content":1},"request-id":")" + id + R"(","media-url":")" +
                server.url("/hostile?seed=" + std::to_string(i) + "&limit=" + std::to_string(timeLimit)) + "\"}";
        }
    };

    auto submitNext = [&] {
        const int i = submitted++;
        std::string error;
        auto payload = UNNotificationPayload::payloadWithJSON(payloadFor(i), &error);
        ASSERT_TRUE(payload) << error;
        auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(*payload->requestIdentifier(), payload->content());
        host->submit(request, payload->isMutableContent(), [&](const UNNotificationServiceHost::Delivery& d) {
            ++delivered;
            ++deliveriesPerRequest[d.identifier];
            ++byVia[UNNotificationServiceHost::nameOfVia(d.via)];
            slowest = std::max(slowest, d.seconds);
            if (d.seconds > timeLimit + grace + lateness)
                ++late;
            if (d.content->body() != d.identifier)
                problems.push_back(d.identifier + " delivered another request's content");
            for (const auto& a : d.content->attachments()) {
                ++attached;
                if (std::filesystem::path(a->path()).parent_path() != root.path() / "private")
                    problems.push_back(d.identifier + " attached a file outside the private folder: " + a->path());
                std::filesystem::remove(a->path()); // the system takes attachments over; here they just go
            }
            if (delivered == total / 10)
                rssWarm = residentMB();
            rssPeak = std::max(rssPeak, residentMB());
        });
    };

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(600);
    std::size_t mostInFlight = 0;
    while (delivered < total && std::chrono::steady_clock::now() < deadline) {
        // As the program reads its input: more only while none waits for a place.
        while (submitted < total && host->waiting() == 0)
            submitNext();
        mostInFlight = std::max(mostInFlight, host->inFlight());
        loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::dateWithTimeIntervalSinceNow(1.0));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rssEnd = residentMB();

    // Let in-flight downloads of requests already cut off end, then tear everything down.
    host.reset();
    PushMessaging::resetContentCompleter();
    completer.reset();

    std::printf("soak: %d notifications in %.1f s, up to %zu side by side; via completer %d, expiry %d, original %d; "
                "%d attachments; slowest delivery %.3f s (limit %.2f + grace %.2f); resident %.1f MB after warm-up, "
                "%.1f MB peak, %.1f MB at the end\n",
                delivered, seconds, mostInFlight, byVia["completer"], byVia["expiry"], byVia["original"], attached, slowest,
                timeLimit, grace, rssWarm, rssPeak, rssEnd);

    EXPECT_EQ(delivered, total);
    EXPECT_EQ(mostInFlight, inFlight);
    EXPECT_EQ(deliveriesPerRequest.size(), static_cast<std::size_t>(total));
    for (const auto& [id, count] : deliveriesPerRequest)
        EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(late, 0) << "deliveries later than the time limit and its grace";
    for (const auto& problem : problems)
        ADD_FAILURE() << problem;
    EXPECT_GT(byVia["completer"], 0);
    EXPECT_GT(byVia["expiry"], 0);
    EXPECT_GT(attached, 0);

    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore) << "threads left running";
    EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore) << "file descriptors left open";
    EXPECT_EQ(root.files(), std::set<std::string>{}) << "files left behind";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (AddressSanitizer holds freed memory back in quarantine, and ThreadSanitizer keeps shadow memory
    // and a history for what the threads touched, so under them resident memory grows by design.)
    EXPECT_LT(rssPeak - rssWarm, 16.0) << "memory grew while the soak ran";
#endif
}
