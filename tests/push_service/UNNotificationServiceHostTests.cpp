/*
 * Runs UNNotificationServiceHost on a clock that moves only when a test advances it, and checks
 * what is delivered, when and by which way. A submitted request gets a service and a time limit;
 * an answer is delivered on a later pass of the run loop, the limit makes the service expire, and
 * if the grace then passes without an answer the original content is shown. Whatever comes first
 * settles the request, and later answers or timers must change nothing. The tests submit, advance
 * the clock past a chosen moment and read the recorded deliveries in order. The last two need no
 * clock and check the JSON written for a delivery.
 */
#include "FakeCompleter.h"
#include "NotificationService.h"

#include "extension/UNNotificationServiceHost.h"
#include "notifications/UNNotificationAttachment.h"
#include "notifications/UNNotificationRequest.h"
#include "testing/NSManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Via = UNNotificationServiceHost::Via;

std::shared_ptr<UNNotificationRequest> request(const std::string& id, const std::string& body = "b")
{
    return UNNotificationRequest::requestWithIdentifierContentTrigger(id, UNNotificationContent::contentWithFields({.title = "T", .body = body}));
}

// A service that never hands anything back, not even on expiry.
class SilentService final : public UNNotificationServiceExtension {
public:
    // Keeps the handler without calling it, so a test can answer by hand long after the host has
    // given up waiting.
    void didReceiveNotificationRequestWithContentHandler(std::shared_ptr<UNNotificationRequest>, const UNNotificationContentHandler& h) override
    {
        kept = h;
        ++requests;
    }
    void serviceExtensionTimeWillExpire() override { ++expiries; }
    UNNotificationContentHandler kept;
    int requests = 0;
    int expiries = 0;
};

// The members outlive any host made in a test body, so the clock and the list are there for as
// long as a host can use them.
class HostTest : public ::testing::Test {
protected:
    NSManualClock::Scope clock;
    std::vector<UNNotificationServiceHost::Delivery> deliveries;

    // Appends each delivery as it happens, so an index in the list is the order of delivery, not
    // of submission.
    UNNotificationServiceHost::DeliveryHandler record()
    {
        return [this](const UNNotificationServiceHost::Delivery& d) { deliveries.push_back(d); };
    }
};

} // namespace

TEST_F(HostTest, ContentThatIsNotMutableSkipsTheService)
{
    auto service = std::make_shared<SilentService>();
    // The arguments after the service are the time limit in seconds, then the grace, then how many
    // requests may run side by side.
    UNNotificationServiceHost host(UNNotificationServiceHost::sharing(service), 30);
    auto req = request("plain");
    host.submit(req, false, record());
    // The clock has not moved: content that is not mutable is delivered before submit returns.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].via, Via::Original);
    EXPECT_EQ(deliveries[0].content, req->content());
    EXPECT_EQ(deliveries[0].identifier, "plain");
    EXPECT_EQ(service->requests, 0);
}

TEST_F(HostTest, AnAnswerAtOnceIsDeliveredOnTheNextPassOfTheRunLoop)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Immediate);
    CompleterScope scope(completer);
    UNNotificationServiceHost host(NotificationService::init, 30);
    host.submit(request("r"), true, record());
    // The completer has answered inside submit, but the caller's handler is not called from there.
    // The request counts as outstanding until the run loop comes round.
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(host.outstanding(), 1u);
    clock.advance(0.001);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].via, Via::Completer);
    EXPECT_EQ(deliveries[0].content->body(), "b");
    EXPECT_EQ(host.outstanding(), 0u);
    // The time limit passing later does nothing more.
    clock.advance(60);
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(HostTest, ACompleterThatNeverAnswersIsCutOffByExpiry)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    completer->changeInPlace = [](UNMutableNotificationContent& c) { c.setBody("changed in place"); };
    CompleterScope scope(completer);
    UNNotificationServiceHost host(NotificationService::init, 5, 0.5);
    host.submit(request("r"), true, record());
    clock.advance(4.99);
    EXPECT_TRUE(deliveries.empty());
    // Brings the time to 5.01, just past the limit of 5. The delivery still records 5.0 seconds,
    // the moment the timer was due, not the end of the step.
    clock.advance(0.02);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].via, Via::Expiry);
    EXPECT_EQ(deliveries[0].content->body(), "changed in place");
    EXPECT_NEAR(deliveries[0].seconds, 5.0, 1e-6);

    // A late answer, and later changes to the working content, change nothing that was shown.
    completer->received[0]->setBody("too late");
    completer->held[0](completer->received[0]);
    clock.advance(10);
    ASSERT_EQ(deliveries.size(), 1u);
    // The working content now says "too late", so what was delivered must be held apart from the
    // object the completer can still edit.
    EXPECT_EQ(deliveries[0].content->body(), "changed in place");
}

TEST_F(HostTest, AServiceThatIgnoresExpiryGetsTheOriginalShownAfterTheGrace)
{
    auto service = std::make_shared<SilentService>();
    UNNotificationServiceHost host(UNNotificationServiceHost::sharing(service), 2, 0.5);
    auto req = request("r");
    host.submit(req, true, record());
    // The limit of 2 has passed and the service was told once, but the host still waits out the
    // grace of 0.5 before it falls back to the original.
    clock.advance(2.01);
    EXPECT_EQ(service->expiries, 1);
    EXPECT_TRUE(deliveries.empty());
    clock.advance(0.5);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].via, Via::Original);
    EXPECT_EQ(deliveries[0].content, req->content());
    EXPECT_NEAR(deliveries[0].seconds, 2.5, 1e-6);
    // An answer after the original was shown is dropped, even though the handler can still be
    // called.
    service->kept(UNNotificationContent::contentWithFields({}));
    clock.advance(1);
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(HostTest, TwoOutstandingRequestsOnOneSharedService)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    // Sharing gives every request the same service, which stores only the latest handler and
    // working content.
    UNNotificationServiceHost host(UNNotificationServiceHost::sharing(NotificationService::init()), 10, 1);
    host.submit(request("first", "one"), true, record());
    clock.advance(3);
    host.submit(request("second", "two"), true, record());
    // Answered after the second request took over the stored state, and still credited to the
    // first.
    completer->held[0](completer->received[0]);
    clock.advance(0.001);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].identifier, "first");
    EXPECT_EQ(deliveries[0].via, Via::Completer);

    // The second's time runs out: expiry hands back the latest working content.
    clock.advance(10);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].identifier, "second");
    EXPECT_EQ(deliveries[1].via, Via::Expiry);
    EXPECT_EQ(deliveries[1].content->body(), "two");
}

TEST_F(HostTest, ExpiryOfTheFirstOfTwoOnASharedServiceHandsBackOnlyTheLatest)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    UNNotificationServiceHost host(UNNotificationServiceHost::sharing(NotificationService::init()), 10, 1);
    host.submit(request("first", "one"), true, record());
    clock.advance(3);
    host.submit(request("second", "two"), true, record());
    // The time is now 10.001. Expiry on a shared service calls the stored handler, so the second
    // request is delivered after about 7 seconds although its own limit is at 13.
    clock.advance(7.001); // the first's limit: the service hands back its latest working content
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].identifier, "second");
    EXPECT_EQ(deliveries[0].via, Via::Expiry);
    clock.advance(1); // the first's grace: nothing came back for it, so its original is shown
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].identifier, "first");
    EXPECT_EQ(deliveries[1].via, Via::Original);
    EXPECT_EQ(deliveries[1].content->body(), "one");
    // Passes the second request's own limit at 13, which must do nothing now that it has been
    // delivered.
    clock.advance(20);
    EXPECT_EQ(deliveries.size(), 2u);
}

TEST_F(HostTest, EachRequestHasItsOwnServiceAndItsOwnExpiry)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    completer->changeInPlace = [](UNMutableNotificationContent& c) { c.setTitle("worked on " + c.body()); };
    CompleterScope scope(completer);
    // Weak pointers, so that the list shows when the host lets a service go and does not itself
    // keep one alive.
    std::vector<std::weak_ptr<UNNotificationServiceExtension>> made;
    // Called once for each request that starts, which gives each its own stored state; the shared
    // service above has one for all.
    UNNotificationServiceHost host([&] {
        auto service = NotificationService::init();
        made.push_back(service);
        return service;
    }, 10, 1);
    host.submit(request("first", "one"), true, record());
    clock.advance(3);
    host.submit(request("second", "two"), true, record());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(host.inFlight(), 2u);

    clock.advance(7.001); // the first's limit: its own service hands back its own working content
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].identifier, "first");
    EXPECT_EQ(deliveries[0].via, Via::Expiry);
    EXPECT_EQ(deliveries[0].content->title(), "worked on one");
    EXPECT_TRUE(made[0].expired()) << "a delivered request's service is let go";
    EXPECT_FALSE(made[1].expired());

    // Stops at 12.999. The second request started at 3 with a limit of 10, so it is due at 13 and
    // the next small step reaches it.
    clock.advance(2.998);
    EXPECT_EQ(deliveries.size(), 1u);
    clock.advance(0.004);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].identifier, "second");
    EXPECT_EQ(deliveries[1].via, Via::Expiry);
    EXPECT_EQ(deliveries[1].content->title(), "worked on two");
    EXPECT_NEAR(deliveries[1].seconds, 10.0, 0.01);
    EXPECT_TRUE(made[1].expired());
}

TEST_F(HostTest, RequestsBeyondTheLimitWaitAndTheirTimeStartsWhenTheyStart)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    // A limit of 5 seconds, a grace of 1 and two places: "a" and "b" start, while "c" and "d" wait
    // in the order they came.
    UNNotificationServiceHost host(NotificationService::init, 5, 1, 2);
    for (const char* id : {"a", "b", "c", "d"})
        host.submit(request(id, id), true, record());
    EXPECT_EQ(host.inFlight(), 2u);
    EXPECT_EQ(host.waiting(), 2u);
    EXPECT_EQ(completer->received.size(), 2u);

    clock.advance(2);
    // The place is freed when the answer is delivered, not when the completion is called, so the
    // small step that follows is needed before "c" reaches the completer.
    completer->held[0](completer->received[0]); // "a" answers: "c" takes its place, at t = 2
    clock.advance(0.001);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(completer->received.size(), 3u);
    EXPECT_EQ(completer->received[2]->body(), "c");
    EXPECT_EQ(host.waiting(), 1u);

    clock.advance(3); // t = 5: "b" runs out, and "d" starts
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].identifier, "b");
    EXPECT_EQ(host.waiting(), 0u);
    clock.advance(2); // t = 7: "c", five seconds after its start
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[2].identifier, "c");
    // "c" was submitted at 0 and delivered at about 7, yet 5 seconds are recorded: time spent
    // waiting for a place counts neither towards the limit nor in the delivery.
    EXPECT_NEAR(deliveries[2].seconds, 5.0, 0.01);
    clock.advance(3);
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries[3].identifier, "d");
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, ExpireAllHandsOverEveryOutstandingRequestAsExpiryWould)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    completer->changeInPlace = [](UNMutableNotificationContent& c) { c.setTitle("partly done"); };
    CompleterScope scope(completer);
    auto silent = std::make_shared<SilentService>();
    int made = 0;
    // The second request's service ignores expiry.
    UNNotificationServiceHost host([&]() -> std::shared_ptr<UNNotificationServiceExtension> {
        // Counts the services made, so the test can also show that none is made after the stop.
        // The cast gives both branches of the conditional a common type.
        return ++made == 2 ? std::static_pointer_cast<UNNotificationServiceExtension>(silent) : NotificationService::init();
    }, 30, 1, 2);
    host.submit(request("working"), true, record());
    host.submit(request("silent"), true, record());
    host.submit(request("waiting", "queued"), true, record());
    // Far short of the limit of 30, so whatever is delivered next is the work of expireAll.
    clock.advance(4);

    // Three outcomes follow. The waiting request is shown as it came before the call returns, the
    // working one is handed back by its service and delivered on the next pass, and the silent one
    // stays outstanding for its grace.
    host.expireAll();
    ASSERT_EQ(deliveries.size(), 1u) << "a request that never started is shown as it came, at once";
    EXPECT_EQ(deliveries[0].identifier, "waiting");
    EXPECT_EQ(deliveries[0].via, Via::Original);
    EXPECT_EQ(silent->expiries, 1);
    clock.advance(0.001);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].identifier, "working");
    EXPECT_EQ(deliveries[1].via, Via::Expiry);
    EXPECT_EQ(deliveries[1].content->title(), "partly done");

    // A place is free by now, as only "silent" is still running, so the original is shown because
    // the host has stopped and not because it is full.
    host.submit(request("after"), true, record());
    ASSERT_EQ(deliveries.size(), 3u) << "nothing starts once stopped";
    EXPECT_EQ(deliveries[2].via, Via::Original);
    EXPECT_EQ(made, 2);

    host.expireAll(); // again: the grace is cut short
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries[3].identifier, "silent");
    EXPECT_EQ(deliveries[3].via, Via::Original);
    EXPECT_EQ(host.outstanding(), 0u);
    // Runs past every limit and grace to show that no timer left behind delivers a second time.
    clock.advance(60);
    EXPECT_EQ(deliveries.size(), 4u);
}

// The completer answers on its own thread at the very moment the time runs out: whichever comes
// first is shown, and only that.
TEST_F(HostTest, CompleterAndExpiryRacingGiveOneDelivery)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    UNNotificationServiceHost host(UNNotificationServiceHost::sharing(service), 1, 0.1);
    int viaCompleter = 0, viaExpiry = 0;
    for (int i = 0; i < 200; ++i) {
        deliveries.clear();
        host.submit(request("r" + std::to_string(i)), true, record());
        // The completer is never emptied between rounds, so the last entries are the ones of this
        // round.
        auto working = completer->received.back();
        auto completion = completer->held.back();
        // The thread spins on this flag so that it can be let go right before the clock moves,
        // which brings the answer and the expiry as close together as possible.
        std::atomic<bool> go{false};
        std::thread answer([&] {
            while (!go) {
            }
            completion(working);
            // A second call with the same answer must be ignored, whichever side won.
            completion(working);
        });
        go = true;
        clock.advance(1.0);
        // Joined before the clock moves again, so both calls of the completion are in before the
        // grace is passed and the deliveries are counted.
        answer.join();
        clock.advance(0.2);
        ASSERT_EQ(deliveries.size(), 1u) << i;
        (deliveries[0].via == Via::Expiry ? viaExpiry : viaCompleter)++;
        // Which side wins depends on thread timing, so only the sum is checked. The original must
        // not be shown, since both sides hand something back.
        EXPECT_NE(deliveries[0].via, Via::Original);
    }
    EXPECT_EQ(viaCompleter + viaExpiry, 200);
}

TEST_F(HostTest, TeardownWithARequestOutstandingDeliversNothingLater)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    {
        // The inner block destroys the host while its request is still outstanding.
        UNNotificationServiceHost host(NotificationService::init, 1, 0.1);
        host.submit(request("r"), true, record());
    }
    // The completer still holds the completion, so calling it must be harmless with the host gone.
    // The clock then passes the limit and the grace to show that no timer of the host is left
    // either.
    completer->held[0](completer->received[0]);
    clock.advance(5);
    EXPECT_TRUE(deliveries.empty());
}

TEST(UNNotificationServiceHostJSON, OneLineOfTheDocumentedShape)
{
    // Filled in by hand, without a host. The quote and the line break in the texts must come out
    // escaped, so that the result stays on one line.
    UNNotificationServiceHost::Delivery d;
    d.identifier = "id-1";
    d.via = Via::Expiry;
    d.content = UNNotificationContent::contentWithFields({.title = "T \"q\"", .subtitle = "S", .body = "line\nbreak", .badge = 3});
    // Unset fields differ in form: a missing sound is null, a missing category or thread
    // identifier is an empty string, and no attachments make an empty array.
    EXPECT_EQ(UNNotificationServiceHost::jsonForDelivery(d),
              R"({"identifier":"id-1","title":"T \"q\"","subtitle":"S","body":"line\nbreak","badge":3,"sound":null,)"
              R"("category":"","threadIdentifier":"","attachments":[],"via":"expiry"})");

    const std::string file = ::testing::TempDir() + "vexo-json-a.png";
    // Creates an empty file, so that the attachment is made from a path that exists.
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    auto attachment = UNNotificationAttachment::attachmentWithIdentifierURLTypeError("att", file, "public.png");
    // The other way round from the first case: the sound is set and the badge is missing, so each
    // is seen both with a value and as null.
    d.content = UNNotificationContent::contentWithFields(
        {.sound = "default", .categoryIdentifier = "C", .threadIdentifier = "th", .attachments = {attachment}});
    d.via = Via::Completer;
    EXPECT_EQ(UNNotificationServiceHost::jsonForDelivery(d),
              R"({"identifier":"id-1","title":"","subtitle":"","body":"","badge":null,"sound":"default","category":"C",)"
              R"("threadIdentifier":"th","attachments":[{"identifier":"att","path":")" + file + R"(","type":"public.png"}],"via":"completer"})");
    std::remove(file.c_str());

    // The value cannot be known beforehand, so only its length is checked and that two calls in a
    // row differ.
    const std::string id = UNNotificationServiceHost::freshIdentifier();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, UNNotificationServiceHost::freshIdentifier());
}

// Strings from a service need not be UTF-8; the line stays valid JSON all the same.
TEST(UNNotificationServiceHostJSON, StringsEscapedAndIllFormedUTF8Replaced)
{
    // The three UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string written;
    };
    // A sequence that starts well and breaks off becomes one replacement: E2 82 before "z" gives
    // one. A byte that cannot begin or continue a sequence gets its own: after E0 the byte 80 is
    // not allowed, so E0 80 80 gives three. Control characters are escaped, while the slash and 7F
    // pass as they are. The text with a NUL is given its length, or it would end there.
    const Case cases[] = {
        {"\b\f\n\r\t\"\\/", R"(\b\f\n\r\t\"\\/)"},
        {std::string("a\0\x01\x1f\x7f", 5), "a\\u0000\\u0001\\u001f\x7f"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
        {"x\xC3", "x" + fffd},                            // cut short at the end
        {"\xF0\x9F\x8E", fffd},                          // one replacement for the whole stub
        {"\xE2\x82z", fffd + "z"},                       // the byte that broke it off is kept
        {"\xC3\xC3\xA9", fffd + "\xC3\xA9"},             // ... and may begin a sequence itself
        {"\x80\xBF", fffd + fffd},                        // continuation bytes alone
        {"\xC0\xAF\xE0\x80\x80", fffd + fffd + fffd + fffd + fffd}, // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80\xF5\xFF", std::string() + fffd + fffd + fffd + fffd + fffd + fffd}, // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        UNNotificationServiceHost::Delivery d;
        d.identifier = "i";
        d.content = UNNotificationContent::contentWithFields({.title = c.text});
        const std::string line = UNNotificationServiceHost::jsonForDelivery(d);
        // These frame the title in the line. A quote inside the title is written with a backslash,
        // so the first match of the end marker is the true end, and what lies between is compared
        // with the expected bytes.
        const std::string start = R"({"identifier":"i","title":")", end = R"(","subtitle":)";
        ASSERT_EQ(line.rfind(start, 0), 0u) << line;
        EXPECT_EQ(line.substr(start.size(), line.find(end) - start.size()), c.written) << c.text;
    }
}
