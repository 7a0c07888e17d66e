#pragma once

#include "extension/UNDesktopNotificationImage.h"
#include "notifications/UNNotificationContent.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct _GDBusConnection;

// Shows delivered notification contents on the desktop, through the notification server on the
// session bus (org.freedesktop.Notifications). What the server says it cannot show (see
// capabilities()) is left out: the body without "body"; the picture without any of "icon-static",
// "icon-multi" or "body-images". A server that takes markup in the body ("body-markup") gets the
// texts escaped, so a title or body is always shown as the words it is.
class UNDesktopNotifier {
public:
    static constexpr const char* serverName = "org.freedesktop.Notifications";
    static constexpr const char* appName = "Vexo";
    // How long a call waits for the server's answer.
    static constexpr int callTimeoutMilliseconds = 10000;

    // What one Notify call carries, built from a content and the server's capabilities.
    struct Notification {
        std::string summary;
        std::string body;
        std::optional<std::string> imagePath; // "image-path": a file:// URI
        std::optional<UNDesktopNotificationImage> image; // "image-data"
        std::optional<std::string> soundName; // "sound-name"
        std::optional<std::string> thread; // "x-vexo-thread"
    };

    // Connects to the session bus and asks the server for its capabilities; nullptr, with *error
    // set to one line, when there is no bus or no notification server on it.
    static std::unique_ptr<UNDesktopNotifier> notifierForSessionBus(std::string* error = nullptr);
    ~UNDesktopNotifier();
    UNDesktopNotifier(const UNDesktopNotifier&) = delete;
    UNDesktopNotifier& operator=(const UNDesktopNotifier&) = delete;

    const std::set<std::string>& capabilities() const { return capabilities_; }

    static Notification notificationForContent(const UNNotificationContent::Fields& fields, const std::set<std::string>& capabilities);

    // Shows `fields`; the server's identifier for it, or nullopt with *error set to one line.
    std::optional<std::uint32_t> show(const UNNotificationContent::Fields& fields, std::string* error = nullptr);

private:
    UNDesktopNotifier(_GDBusConnection* connection, std::set<std::string> capabilities);

    _GDBusConnection* connection_;
    std::set<std::string> capabilities_;
};
