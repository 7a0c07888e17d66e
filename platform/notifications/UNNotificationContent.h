#pragma once

#include "foundation/NSObject.h"
#include "foundation/NSPropertyList.h"
#include "foundation/PassKey.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class UNMutableNotificationContent;
class UNNotificationAttachment;

// What a notification shows. Every reader gets a copy taken under the content's lock, so a
// content may be read on one thread while another thread changes its mutable form: a reader sees
// each change whole or not at all, never half of it.
class UNNotificationContent : public NSObject {
public:
    // All fields at one moment.
    struct Fields {
        std::string title;
        std::string subtitle;
        std::string body;
        std::optional<std::int64_t> badge;
        // The name of the sound to play ("default" for the standard one); none when silent.
        std::optional<std::string> sound;
        // A dictionary: the payload's custom keys.
        NSPropertyList userInfo = NSPropertyList::dictionary({});
        std::string categoryIdentifier;
        std::string threadIdentifier;
        std::vector<std::shared_ptr<UNNotificationAttachment>> attachments;

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    static std::shared_ptr<UNNotificationContent> contentWithFields(Fields fields);

    std::string title() const { return read(&Fields::title); }
    std::string subtitle() const { return read(&Fields::subtitle); }
    std::string body() const { return read(&Fields::body); }
    std::optional<std::int64_t> badge() const { return read(&Fields::badge); }
    std::optional<std::string> sound() const { return read(&Fields::sound); }
    NSPropertyList userInfo() const { return read(&Fields::userInfo); }
    std::string categoryIdentifier() const { return read(&Fields::categoryIdentifier); }
    std::string threadIdentifier() const { return read(&Fields::threadIdentifier); }
    std::vector<std::shared_ptr<UNNotificationAttachment>> attachments() const { return read(&Fields::attachments); }

    // Every field read at once, consistent with each other.
    Fields fields() const
    {
        std::lock_guard lock(mutex_);
        return fields_;
    }

    // Calls `visit` with the fields as they are now, under the content's lock and without a copy:
    // `visit` must not call back into this content.
    template <class Visit>
    decltype(auto) withFields(Visit&& visit) const
    {
        std::lock_guard lock(mutex_);
        return std::forward<Visit>(visit)(std::as_const(fields_));
    }

    // An immutable content equal to this one as it is now.
    std::shared_ptr<UNNotificationContent> copy() const;
    // A new mutable content equal to this one, owned by the caller.
    virtual std::shared_ptr<UNMutableNotificationContent> mutableCopy() const;

    UNNotificationContent(PassKey<UNNotificationContent>, Fields&& fields) : UNNotificationContent(std::move(fields)) {}

protected:
    explicit UNNotificationContent(Fields&& fields) : fields_(std::move(fields)) {}

    template <class T>
    T read(T Fields::*member) const
    {
        std::lock_guard lock(mutex_);
        return fields_.*member;
    }

    mutable std::mutex mutex_;
    Fields fields_;
};
