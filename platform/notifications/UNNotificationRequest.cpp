#include "notifications/UNNotificationRequest.h"

#include "notifications/UNMutableNotificationContent.h"

std::shared_ptr<UNNotificationRequest> UNNotificationRequest::requestWithIdentifierContentTrigger(
    std::string identifier, const std::shared_ptr<UNNotificationContent>& content, std::nullptr_t)
{
    // An immutable content can be shared as it is; a mutable one is copied so later changes stay out.
    std::shared_ptr<UNNotificationContent> snapshot = content;
    if (!snapshot)
        snapshot = UNNotificationContent::contentWithFields({});
    else if (std::dynamic_pointer_cast<UNMutableNotificationContent>(snapshot))
        snapshot = snapshot->copy();
    return std::make_shared<UNNotificationRequest>(PassKey<UNNotificationRequest>{}, std::move(identifier), std::move(snapshot));
}
