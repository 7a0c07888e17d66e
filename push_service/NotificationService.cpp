#include "NotificationService.h"

#include "foundation/NSClassRegistry.h"
#include "notifications/UNNotificationRequest.h"
#include "push/PushContentCompleter.h"
#include "push/PushMessaging.h"

NS_REGISTER_CLASS(NotificationService);

void NotificationService::didReceiveNotificationRequestWithContentHandler(std::shared_ptr<UNNotificationRequest> request,
                                                                          const UNNotificationContentHandler& contentHandler)
{
    // Our own copy of the platform's handler; the previous request's is released.
    contentHandler_ = contentHandler ? std::make_shared<const UNNotificationContentHandler>(contentHandler) : nullptr;

    // The working content: a mutable copy of the request's content, which is not kept (unless it
    // has no mutable copy, and is to be shown as it is).
    std::shared_ptr<UNMutableNotificationContent> working;
    std::shared_ptr<UNNotificationContent> unchangeable;
    {
        std::shared_ptr<UNNotificationContent> original = request ? request->content() : nullptr;
        working = original ? original->mutableCopy() : nullptr;
        if (!working)
            unchangeable = std::move(original);
    }
    content_ = working;

    // The completer, held only until it has been handed the content.
    std::shared_ptr<PushContentCompleter> completer = PushMessaging::contentCompleter();

    // A content that yields no mutable copy has nothing a completer could work on: it is shown as
    // it arrived, at once, rather than left to wait out the time limit.
    if (!working) {
        if (contentHandler_ && unchangeable)
            (*contentHandler_)(std::move(unchangeable));
        return;
    }

    // The forwarding completion holds this request's handler and nothing else, so it neither keeps
    // the service alive nor touches its fields, and it works after the service has gone.
    auto forwarding = [handler = contentHandler_](std::shared_ptr<UNNotificationContent> content) {
        if (handler)
            (*handler)(std::move(content));
    };

    // The completer answers now or later, on any thread; the request returns without waiting.
    if (completer)
        completer->completeContent(content_, std::move(forwarding));
}

void NotificationService::serviceExtensionTimeWillExpire()
{
    if (!contentHandler_)
        return;
    if (!content_)
        return;
    (*contentHandler_)(content_);
}

std::shared_ptr<NotificationService> NotificationService::init()
{
    return std::make_shared<NotificationService>(PassKey<NotificationService>{});
}

NotificationService::~NotificationService() = default;
