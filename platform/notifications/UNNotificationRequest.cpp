#include "notifications/UNNotificationRequest.h"

std::shared_ptr<UNNotificationRequest> UNNotificationRequest::requestWithIdentifierContentTrigger(
    std::string identifier, const std::shared_ptr<UNNotificationContent>& content, std::nullptr_t)
{
    auto snapshot = content ? content->copy() : UNNotificationContent::contentWithFields({});
    return std::make_shared<UNNotificationRequest>(Passkey{}, std::move(identifier), std::move(snapshot));
}
