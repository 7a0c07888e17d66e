// The per-request cost of the notification service host: a request through NotificationService
// and the push-messaging completer (no media, so it answers at once), against the host showing the
// original content without the service.
#include "NotificationService.h"

#include "extension/UNNotificationServiceHost.h"
#include "foundation/NSRunLoop.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"
#include "push/PushContentCompleter.h"
#include "push/PushMessaging.h"

#include <benchmark/benchmark.h>

namespace {

std::shared_ptr<UNNotificationRequest> sampleRequest(bool mutableContent)
{
    // The mutable-content flag follows the argument, so the payload agrees with the route the
    // request is sent along.
    const std::string json = std::string(R"({"aps":{"alert":{"title":"New release","body":"The album you follow is out now"},)")
        + R"("badge":1,"sound":"default","category":"NEW_RELEASE","mutable-content":)" + (mutableContent ? "1" : "0")
        + R"(},"request-id":"bench","album":{"id":42,"tracks":[1,2,3]}})";
    auto payload = UNNotificationPayload::payloadWithJSON(json);
    return UNNotificationRequest::requestWithIdentifierContentTrigger("bench", payload->content());
}

void runRequests(benchmark::State& state, bool throughService)
{
    // The request and the host are built once, before the timed loop, so parsing and set-up stay
    // out of these figures.
    auto request = sampleRequest(throughService);
    UNNotificationServiceHost host(NotificationService::init, 30);
    auto loop = NSRunLoop::currentRunLoop();
    std::size_t delivered = 0;
    for (auto _ : state) {
        bool done = false;
        // The callback writes to locals by reference, `done` being local to one iteration. The
        // iteration must not finish before the callback has run, which the wait below ensures.
        host.submit(request, throughService, [&](const UNNotificationServiceHost::Delivery& d) {
            benchmark::DoNotOptimize(d.content.get());
            done = true;
            ++delivered;
        });
        // With a distant limit the loop sleeps until there is work instead of spinning. If the
        // answer came during submit(), the wait is skipped.
        while (!done)
            loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture());
    }
    state.counters["delivered"] = static_cast<double>(delivered);
}

void BM_HostOriginalOnly(benchmark::State& state) { runRequests(state, false); }
void BM_HostThroughServiceAndCompleter(benchmark::State& state) { runRequests(state, true); }

// The same two, with each request's payload parsed from its JSON line as the program does.
void runLines(benchmark::State& state, bool throughService)
{
    const std::string json = std::string(R"({"aps":{"alert":{"title":"New release","body":"The album you follow is out now"},)")
        + R"("badge":1,"sound":"default","category":"NEW_RELEASE","mutable-content":)" + (throughService ? "1" : "0")
        + R"(},"request-id":"bench","album":{"id":42,"tracks":[1,2,3]}})";
    UNNotificationServiceHost host(NotificationService::init, 30);
    auto loop = NSRunLoop::currentRunLoop();
    for (auto _ : state) {
        auto payload = UNNotificationPayload::payloadWithJSON(json);
        // This refers to what the payload returned, so the payload is kept alive while the request
        // is built. A payload without an identifier gets a fresh one.
        const auto& named = payload->requestIdentifier();
        auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(
            named ? *named : UNNotificationServiceHost::freshIdentifier(), payload->content());
        bool done = false;
        std::string line;
        // Here the route is read from the parsed payload, not from `throughService`, which reaches
        // it only through the flag written into the JSON.
        host.submit(request, payload->isMutableContent(), [&](const UNNotificationServiceHost::Delivery& d) {
            // Turning the delivery into JSON is part of the measured time, as is the parsing
            // above.
            line = UNNotificationServiceHost::jsonForDelivery(d);
            done = true;
        });
        while (!done)
            loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture());
        benchmark::DoNotOptimize(line.data());
    }
}

void BM_LineOriginalOnly(benchmark::State& state) { runLines(state, false); }
void BM_LineThroughServiceAndCompleter(benchmark::State& state) { runLines(state, true); }

} // namespace

// Within each pair, the difference is the cost of going through the service. Between the Host and
// Line pairs, it is the cost of parsing the payload, building the request and writing the answer
// as JSON.
BENCHMARK(BM_HostOriginalOnly);
BENCHMARK(BM_HostThroughServiceAndCompleter);
BENCHMARK(BM_LineOriginalOnly);
BENCHMARK(BM_LineThroughServiceAndCompleter);
BENCHMARK_MAIN();
