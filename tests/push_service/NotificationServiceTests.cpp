/*
 * Drives NotificationService directly, without a host, and checks which content reaches which
 * handler. A request's content is copied into a mutable working content and passed to the
 * installed completer, whose answer goes to that request's handler; expiry instead hands the
 * stored working content to the stored handler. The service stores these for the latest request
 * only, while each completion carries its own handler, and most tests probe that difference.
 * FakeCompleter decides when the answer comes, and CompleterScope is put in place before the
 * service is made and removed when the test ends.
 */
#include "FakeCompleter.h"
#include "NotificationService.h"

#include "foundation/NSClassRegistry.h"
#include "notifications/UNNotificationRequest.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Every content a handler was given, in order.
struct Shown {
    std::vector<std::shared_ptr<UNNotificationContent>> contents;
    // The returned handler holds a plain pointer to this object, so a Shown must stay where it is
    // and outlive every service and completion that may still call it.
    UNNotificationContentHandler handler()
    {
        return [this](std::shared_ptr<UNNotificationContent> c) { contents.push_back(std::move(c)); };
    }
};

// The body doubles as the mark by which a test tells requests apart, and it makes the identifier
// too: "one" becomes "id-one".
std::shared_ptr<UNNotificationRequest> request(const std::string& body)
{
    return UNNotificationRequest::requestWithIdentifierContentTrigger(
        "id-" + body, UNNotificationContent::contentWithFields({.title = "T", .body = body, .badge = 1}));
}

// A content whose mutable copy is not a mutable content.
class StubbornContent final : public UNNotificationContent {
public:
    StubbornContent() : UNNotificationContent(Fields{.body = "stubborn"}) {}
    std::shared_ptr<UNMutableNotificationContent> mutableCopy() const override { return nullptr; }
};

} // namespace

TEST(NotificationService, IsThePrincipalClassByName)
{
    // A name the registry cannot make and an object of another class both end as null after the
    // cast, so either fails here.
    EXPECT_NE(std::dynamic_pointer_cast<NotificationService>(NSClassRegistry::instantiate("NotificationService")), nullptr);
}

TEST(NotificationService, ExpiryBeforeAnyRequestHandsBackNothing)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    // No request has stored a handler or a working content yet, so expiry must do nothing, and a
    // second expiry likewise.
    service->serviceExtensionTimeWillExpire();
    service->serviceExtensionTimeWillExpire();
    EXPECT_TRUE(completer->received.empty());
}

TEST(NotificationService, HandsTheCompleterAMutableCopyAndForwardsItsAnswer)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Immediate);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    auto req = request("hello");
    Shown shown;
    service->didReceiveNotificationRequestWithContentHandler(req, shown.handler());

    ASSERT_EQ(completer->received.size(), 1u);
    const auto& working = completer->received[0];
    // The completer must get a separate object with equal fields, so that its edits do not reach
    // the content held by the request.
    EXPECT_NE(std::static_pointer_cast<UNNotificationContent>(working), req->content());
    EXPECT_EQ(working->fields(), req->content()->fields());
    ASSERT_EQ(shown.contents.size(), 1u);
    // The handler gets the object the completer answered with, not another copy of it.
    EXPECT_EQ(shown.contents[0], working);
}

TEST(NotificationService, AnotherContentFromTheCompleterLeavesTheWorkingContentInPlace)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Replace);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    Shown shown;
    service->didReceiveNotificationRequestWithContentHandler(request("x"), shown.handler());
    ASSERT_EQ(shown.contents.size(), 1u);
    EXPECT_EQ(shown.contents[0], completer->replacement);

    // The service keeps no record of the first call: expiry hands back the working content too.
    service->serviceExtensionTimeWillExpire();
    ASSERT_EQ(shown.contents.size(), 2u);
    // One handler is called twice here, first with the replacement and then with the untouched
    // working content. The service does not limit a request to one delivery;
    // UNNotificationServiceHost does.
    EXPECT_EQ(shown.contents[1], completer->received[0]);
}

TEST(NotificationService, ExpiryHandsBackTheWorkingContentAsTheCompleterLeftIt)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    // The fake runs this inside completeContent, before it puts the completion aside, so the
    // subtitle is already set when the request call returns.
    completer->changeInPlace = [](UNMutableNotificationContent& c) { c.setSubtitle("added by the completer"); };
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    Shown shown;
    service->didReceiveNotificationRequestWithContentHandler(request("x"), shown.handler());
    EXPECT_TRUE(shown.contents.empty()); // the request returned without waiting

    service->serviceExtensionTimeWillExpire();
    ASSERT_EQ(shown.contents.size(), 1u);
    EXPECT_EQ(shown.contents[0], completer->received[0]); // the very object, not a copy
    EXPECT_EQ(shown.contents[0]->subtitle(), "added by the completer");
    EXPECT_EQ(shown.contents[0]->body(), "x");
}

// By the time the completer is called, the request's handler and working content are already the
// service's: an expiry that comes while the completer is still being handed the content finds them.
TEST(NotificationService, HandlerAndWorkingContentAreStoredBeforeTheCompleterIsCalled)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    Shown earlier, shown;
    service->didReceiveNotificationRequestWithContentHandler(request("one"), earlier.handler());
    // Set only after the first request, so that expiry fires from inside the second call to the
    // completer. Had the service stored its state after that call, expiry would have found the
    // first request's handler and shown "one".
    completer->changeInPlace = [&](UNMutableNotificationContent&) { service->serviceExtensionTimeWillExpire(); };
    service->didReceiveNotificationRequestWithContentHandler(request("two"), shown.handler());
    ASSERT_EQ(shown.contents.size(), 1u);
    // The fake records the content before it runs the change, so the second working content is
    // already at index 1.
    EXPECT_EQ(shown.contents[0], completer->received[1]);
    EXPECT_TRUE(earlier.contents.empty());
}

TEST(NotificationService, TwoRequestsEachCompletionGoesToItsOwnHandler)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    Shown first, second;
    service->didReceiveNotificationRequestWithContentHandler(request("one"), first.handler());
    service->didReceiveNotificationRequestWithContentHandler(request("two"), second.handler());
    ASSERT_EQ(completer->held.size(), 2u);

    // The second request has replaced the stored handler by now, yet this answer must reach the
    // first, because the completion has a handler of its own.
    completer->held[0](completer->received[0]);
    ASSERT_EQ(first.contents.size(), 1u);
    EXPECT_EQ(first.contents[0]->body(), "one");
    EXPECT_TRUE(second.contents.empty());

    // Expiry goes by the stored state, which belongs to the second request, so the first handler
    // is not called again.
    service->serviceExtensionTimeWillExpire();
    ASSERT_EQ(second.contents.size(), 1u);
    EXPECT_EQ(second.contents[0], completer->received[1]);
    EXPECT_EQ(first.contents.size(), 1u);
}

TEST(NotificationService, CompletionAfterTeardownStillReachesItsHandler)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    Shown shown;
    // A weak pointer lets the test see the service go without keeping it alive itself.
    std::weak_ptr<NotificationService> weak;
    {
        auto service = NotificationService::init();
        weak = service;
        service->didReceiveNotificationRequestWithContentHandler(request("late"), shown.handler());
    }
    // The completion the completer holds does not keep the service alive.
    EXPECT_TRUE(weak.expired());
    // The service is gone, so the completion can rely only on what it carries: the handler given
    // with the request.
    completer->held[0](completer->received[0]);
    ASSERT_EQ(shown.contents.size(), 1u);
    EXPECT_EQ(shown.contents[0]->body(), "late");
}

TEST(NotificationService, ACompleterThatAnswersFromAnotherThread)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    // The handler runs on the worker, so it takes this lock to add to the list. After the join no
    // other thread touches the list, and the checks read it without locking.
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<UNNotificationContent>, std::thread::id>> shown;
    service->didReceiveNotificationRequestWithContentHandler(request("x"), [&](std::shared_ptr<UNNotificationContent> c) {
        std::lock_guard lock(mutex);
        shown.emplace_back(std::move(c), std::this_thread::get_id());
    });
    std::thread::id worker;
    std::thread thread([&] {
        worker = std::this_thread::get_id();
        completer->received[0]->setBody("from the worker");
        completer->held[0](completer->received[0]);
    });
    thread.join();
    ASSERT_EQ(shown.size(), 1u);
    // The handler runs on the very thread that called the completion; the service does not move
    // the answer to another one.
    EXPECT_EQ(shown[0].second, worker);
    EXPECT_EQ(shown[0].first->body(), "from the worker");
}

TEST(NotificationService, WithoutACompleterOnlyExpiryHandsBack)
{
    // With no completer installed there is nobody to answer, but the handler and the working
    // content must still be stored for expiry.
    CompleterScope scope(nullptr);
    auto service = NotificationService::init();
    Shown shown;
    service->didReceiveNotificationRequestWithContentHandler(request("x"), shown.handler());
    EXPECT_TRUE(shown.contents.empty());
    service->serviceExtensionTimeWillExpire();
    ASSERT_EQ(shown.contents.size(), 1u);
    EXPECT_EQ(shown.contents[0]->body(), "x");
}

TEST(NotificationService, AContentWithNoMutableCopyIsShownAsItArrived)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Hold);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    Shown earlier, shown;
    // Leaves a handler and a working content in the service, so that the next request has
    // something stale to clear.
    service->didReceiveNotificationRequestWithContentHandler(request("earlier"), earlier.handler());

    auto stubborn = std::make_shared<StubbornContent>();
    auto req = UNNotificationRequest::requestWithIdentifierContentTrigger("s", stubborn);
    service->didReceiveNotificationRequestWithContentHandler(req, shown.handler());
    ASSERT_EQ(shown.contents.size(), 1u);
    // With no copy to work on, the original object goes to the handler before the call returns.
    EXPECT_EQ(shown.contents[0], stubborn);
    // The one content received is that of the earlier request.
    EXPECT_EQ(completer->received.size(), 1u); // the completer was given nothing

    // The earlier working content was released: expiry has nothing to hand back.
    service->serviceExtensionTimeWillExpire();
    EXPECT_EQ(shown.contents.size(), 1u);
    EXPECT_TRUE(earlier.contents.empty());
}

TEST(NotificationService, AnEmptyHandlerIsNeverCalled)
{
    auto completer = std::make_shared<FakeCompleter>(FakeCompleter::Behaviour::Immediate);
    CompleterScope scope(completer);
    auto service = NotificationService::init();
    // Both ways to the handler are tried: the completer answers at once, and then expiry comes.
    // The content still goes to the completer, and its answer is dropped.
    service->didReceiveNotificationRequestWithContentHandler(request("x"), UNNotificationContentHandler{});
    service->serviceExtensionTimeWillExpire();
    EXPECT_EQ(completer->received.size(), 1u);
}
