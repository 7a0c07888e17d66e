#pragma once

#include "foundation/PassKey.h"
#include "notifications/UNNotificationContent.h"

#include <functional>
#include <utility>

// The changeable form of a notification content. Each setter, and each update(), is one change
// under the content's lock: readers on other threads see it whole or not at all.
class UNMutableNotificationContent final : public UNNotificationContent {
public:
    // An empty content.
    static std::shared_ptr<UNMutableNotificationContent> init();
    static std::shared_ptr<UNMutableNotificationContent> contentWithFields(Fields fields);

    void setTitle(std::string value) { write(&Fields::title, std::move(value)); }
    void setSubtitle(std::string value) { write(&Fields::subtitle, std::move(value)); }
    void setBody(std::string value) { write(&Fields::body, std::move(value)); }
    void setBadge(std::optional<std::int64_t> value) { write(&Fields::badge, value); }
    void setSound(std::optional<std::string> value) { write(&Fields::sound, std::move(value)); }
    // Non-dictionary values are ignored: user info is always a dictionary.
    void setUserInfo(NSPropertyList value);
    void setCategoryIdentifier(std::string value) { write(&Fields::categoryIdentifier, std::move(value)); }
    void setThreadIdentifier(std::string value) { write(&Fields::threadIdentifier, std::move(value)); }
    void setAttachments(std::vector<std::shared_ptr<UNNotificationAttachment>> value) { write(&Fields::attachments, std::move(value)); }
    void setFields(Fields fields);

    // Changes several fields as one change. `change` runs with the content locked, so it must not
    // call this content's accessors; it may only edit the fields it is given.
    void update(const std::function<void(Fields&)>& change);

    UNMutableNotificationContent(PassKey<UNMutableNotificationContent>, Fields&& fields) : UNNotificationContent(std::move(fields)) {}

private:
    template <class T, class V>
    void write(T Fields::*member, V&& value)
    {
        T old; // released after the lock, in case it was the last reference to something large
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(fields_.*member, std::forward<V>(value));
        }
    }
};
