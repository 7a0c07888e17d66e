#pragma once

#include "extension/UNNotificationServiceHost.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class UNDesktopNotifier;

// Where the notification host puts what it delivers: one JSON line on standard output, a
// notification on the desktop, or both. With the desktop alone, a delivery the desktop cannot
// take is written as its JSON line instead, so nothing is lost; the first such failure is told
// in one line, and from then on every delivery goes to standard output.
class UNNotificationPresenter {
public:
    enum class Mode { JSON, Desktop, Both };
    static std::optional<Mode> modeNamed(std::string_view name);

    using LineWriter = std::function<void(const std::string& line)>;   // one JSON line, without its newline
    using Complaint = std::function<void(const std::string& problem)>; // one line for the user

    // With the desktop in `mode`, connects to the notification server at once, so a missing one
    // is told before the first delivery.
    UNNotificationPresenter(Mode mode, LineWriter writeLine, Complaint complain);
    ~UNNotificationPresenter();
    UNNotificationPresenter(const UNNotificationPresenter&) = delete;
    UNNotificationPresenter& operator=(const UNNotificationPresenter&) = delete;

    void present(const UNNotificationServiceHost::Delivery& delivery);
    // True once a delivery meant for the desktop could not be shown there.
    bool desktopFailed() const { return desktopFailed_; }
    Mode mode() const { return mode_; }

private:
    void fail(const std::string& problem);

    const Mode mode_;
    const LineWriter writeLine_;
    const Complaint complain_;
    std::unique_ptr<UNDesktopNotifier> notifier_;
    bool desktopFailed_ = false;
};
