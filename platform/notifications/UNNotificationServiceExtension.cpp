/*
 * The base implementation answers at once with the request's own content, and does nothing without
 * a request or a handler.
 */
#include "notifications/UNNotificationServiceExtension.h"

#include "notifications/UNNotificationRequest.h"

void UNNotificationServiceExtension::didReceiveNotificationRequestWithContentHandler(
    std::shared_ptr<UNNotificationRequest> request, const UNNotificationContentHandler& contentHandler)
{
    if (request && contentHandler)
        contentHandler(request->content());
}
