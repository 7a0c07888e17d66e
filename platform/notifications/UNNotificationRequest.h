#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"
#include "notifications/UNNotificationContent.h"

#include <cstddef>
#include <memory>
#include <string>

// One incoming notification: its identifier and the content it arrived with. Immutable.
class UNNotificationRequest final : public NSObject {
public:
    // Keeps `content`, or an immutable copy of it when it is mutable. Remote notifications have no trigger.
    static std::shared_ptr<UNNotificationRequest> requestWithIdentifierContentTrigger(
        std::string identifier, const std::shared_ptr<UNNotificationContent>& content, std::nullptr_t trigger = nullptr);

    const std::string& identifier() const { return identifier_; }
    const std::shared_ptr<UNNotificationContent>& content() const { return content_; }

    UNNotificationRequest(PassKey<UNNotificationRequest>, std::string identifier, std::shared_ptr<UNNotificationContent> content)
        : identifier_(std::move(identifier)), content_(std::move(content))
    {
    }

private:
    const std::string identifier_;
    const std::shared_ptr<UNNotificationContent> content_;
};
