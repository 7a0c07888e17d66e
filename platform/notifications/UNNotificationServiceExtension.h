#pragma once

#include "foundation/NSObject.h"

#include <functional>
#include <memory>

class UNNotificationContent;
class UNNotificationRequest;

// The platform's callable that shows the content it is given.
using UNNotificationContentHandler = std::function<void(std::shared_ptr<UNNotificationContent>)>;

// Base of a notification service extension: the platform hands it each incoming request before
// showing it, and tells it when the time granted for the latest request is about to run out.
class UNNotificationServiceExtension : public NSObject {
public:
    // The base hands the request's content back unchanged.
    virtual void didReceiveNotificationRequestWithContentHandler(std::shared_ptr<UNNotificationRequest> request,
                                                                 const UNNotificationContentHandler& contentHandler);
    // The base does nothing.
    virtual void serviceExtensionTimeWillExpire() {}

protected:
    // Only a subclass's own factory makes one.
    UNNotificationServiceExtension() = default;
};
