#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class UNNotificationContent;

// A remote notification as it arrives: one JSON object with the "aps" dictionary (alert, badge,
// sound, category, thread-id, mutable-content) beside the sender's own keys, which become the
// content's user info.
class UNNotificationPayload {
public:
    // The largest payload accepted, in bytes.
    static constexpr std::size_t maximumSize = 4096;

    // nullopt, with *error set to one line, when `json` is too large, not a JSON object, or has an
    // "aps" field of the wrong kind.
    static std::optional<UNNotificationPayload> payloadWithJSON(std::string_view json, std::string* error = nullptr);

    // The top-level "request-id", when it is a non-empty string.
    const std::optional<std::string>& requestIdentifier() const { return requestIdentifier_; }
    // "aps.mutable-content" is 1: the notification goes through the service extension.
    bool isMutableContent() const { return mutableContent_; }
    const std::shared_ptr<UNNotificationContent>& content() const { return content_; }

private:
    UNNotificationPayload() = default;

    std::optional<std::string> requestIdentifier_;
    bool mutableContent_ = false;
    std::shared_ptr<UNNotificationContent> content_;
};
