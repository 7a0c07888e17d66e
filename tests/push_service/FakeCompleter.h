#pragma once

#include "notifications/UNMutableNotificationContent.h"
#include "push/PushContentCompleter.h"
#include "push/PushMessaging.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A content completer the test steers: it can answer at once, hand back another content, change
// the working content in place, or keep everything and answer only when told.
class FakeCompleter final : public PushContentCompleter {
public:
    enum class Behaviour { Immediate, Replace, Hold };

    explicit FakeCompleter(Behaviour behaviour) : PushContentCompleter("/nonexistent"), behaviour_(behaviour) {}

    void completeContent(std::shared_ptr<UNMutableNotificationContent> content, Completion completion) override
    {
        std::lock_guard lock(mutex_);
        received.push_back(content);
        if (changeInPlace)
            changeInPlace(*content);
        switch (behaviour_) {
        case Behaviour::Immediate:
            completion(content);
            break;
        case Behaviour::Replace:
            completion(replacement);
            break;
        case Behaviour::Hold:
            held.push_back(std::move(completion));
            break;
        }
    }

    std::vector<std::shared_ptr<UNMutableNotificationContent>> received;
    std::vector<Completion> held;
    std::shared_ptr<UNNotificationContent> replacement = UNNotificationContent::contentWithFields({.title = "replacement"});
    std::function<void(UNMutableNotificationContent&)> changeInPlace;

private:
    Behaviour behaviour_;
    std::mutex mutex_;
};

// Installs a completer as the library's for the life of the guard.
class CompleterScope {
public:
    explicit CompleterScope(std::shared_ptr<PushContentCompleter> completer) { PushMessaging::setContentCompleter(std::move(completer)); }
    ~CompleterScope() { PushMessaging::resetContentCompleter(); }
    CompleterScope(const CompleterScope&) = delete;
    CompleterScope& operator=(const CompleterScope&) = delete;
};
