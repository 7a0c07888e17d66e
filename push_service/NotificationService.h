#pragma once

#include "foundation/PassKey.h"
#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationServiceExtension.h"

#include <memory>

// The extension's principal class: each incoming notification's content is copied, handed to the
// push-messaging client's content completer, and whatever the completer gives back is passed on.
// When the time granted runs out first, the working copy is handed back as it is at that moment.
class NotificationService final : public UNNotificationServiceExtension {
public:
    void didReceiveNotificationRequestWithContentHandler(std::shared_ptr<UNNotificationRequest> request,
                                                         const UNNotificationContentHandler& contentHandler) override;
    void serviceExtensionTimeWillExpire() override;
    static std::shared_ptr<NotificationService> init();
    ~NotificationService() override;

    explicit NotificationService(PassKey<NotificationService>) {}

private:
    // One copy of the latest request's handler, shared with that request's forwarding completion.
    std::shared_ptr<const UNNotificationContentHandler> contentHandler_;
    // The latest request's working content: the very object handed to the completer.
    std::shared_ptr<UNMutableNotificationContent> content_;
};
