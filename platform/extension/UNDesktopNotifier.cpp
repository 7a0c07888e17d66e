/*
 * Turns notification contents into Notify calls on the session bus. notifierForSessionBus connects
 * and asks for the server's capabilities once; show then builds a Notification from the content
 * and those capabilities, packs it into D-Bus arguments and waits for the server's identifier.
 * notificationForContent is static and needs no connection, though it may read and decode a
 * picture file. The calls are synchronous, so the calling thread can be held up for as long as the
 * call timeout.
 */
#include "extension/UNDesktopNotifier.h"

#include "extension/GDBusSupport.h"
#include "extension/UNDesktopNotificationImageLoader.h"
#include "notifications/UNNotificationAttachment.h"

#include <array>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

bool isPicture(const std::string& type)
{
    return type == "public.png" || type == "public.jpeg" || type == "public.gif";
}

bool canShowPictures(const std::set<std::string>& capabilities)
{
    return capabilities.count("icon-static") || capabilities.count("icon-multi") || capabilities.count("body-images");
}

// Works in one pass over the original characters, so an ampersand it has written is not escaped
// again: "a<b" becomes "a&lt;b".
std::string escapedForMarkup(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Text a server can take: D-Bus strings must be UTF-8 without NUL, so anything else is replaced.
std::string validUTF8(const std::string& text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) && text.find('\0') == std::string::npos)
        return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

// Gives an empty string when GLib cannot make a URI, for instance from a relative path; show then
// leaves the hint out.
std::string fileURI(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

} // namespace

// Takes over the caller's reference to the connection; the destructor gives it up.
UNDesktopNotifier::UNDesktopNotifier(_GDBusConnection* connection, std::set<std::string> capabilities)
    : connection_(connection), capabilities_(std::move(capabilities))
{
}

UNDesktopNotifier::~UNDesktopNotifier()
{
    g_object_unref(connection_);
}

std::unique_ptr<UNDesktopNotifier> UNDesktopNotifier::notifierForSessionBus(std::string* error)
{
    auto connection = GDBusConnectToSessionBus(error);
    if (!connection)
        return nullptr;
    GErrorHolder failure;
    GVariantPointer reply(g_dbus_connection_call_sync(connection.get(), serverName, kPath, kInterface, "GetCapabilities",
                                                      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                      callTimeoutMilliseconds, nullptr, failure.out()));
    // A server that nobody owns and one that fails to answer are told apart in the message, but
    // both end without a notifier.
    if (!reply) {
        if (error)
            *error = failure.nobodyThere() ? std::string("no notification server on the session bus (nobody owns ") + serverName + ")"
                                           : "the notification server does not answer: " + failure.message();
        return nullptr;
    }
    std::set<std::string> capabilities;
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    const gchar* name = nullptr;
    // With "&s" the name points into the reply and must not be freed. The set makes its own copy,
    // which outlives the reply.
    while (g_variant_iter_next(names, "&s", &name))
        capabilities.insert(name);
    g_variant_iter_free(names);
    // The constructor is private, so make_unique cannot reach it. release() hands the connection's
    // reference over to the new object.
    return std::unique_ptr<UNDesktopNotifier>(new UNDesktopNotifier(connection.release(), std::move(capabilities)));
}

UNDesktopNotifier::Notification UNDesktopNotifier::notificationForContent(const UNNotificationContent::Fields& fields,
                                                                          const std::set<std::string>& capabilities)
{
    Notification notification;
    // The summary falls back to the application's name, so a content without a title does not send
    // an empty one.
    notification.summary = fields.title.empty() ? std::string(appName) : fields.title;
    if (capabilities.count("body")) {
        std::string body = fields.subtitle;
        // The line break goes in only between two texts: "Lunch" and "At noon" become two lines,
        // while either one alone stands without an empty line.
        if (!body.empty() && !fields.body.empty())
            body += '\n';
        body += fields.body;
        // Only the body is escaped, and only for a server that reads markup; another server would
        // show the escapes as they are. The summary stays unescaped.
        notification.body = capabilities.count("body-markup") ? escapedForMarkup(body) : body;
    }
    if (canShowPictures(capabilities)) {
        // The first attachment of a picture type is the only one used. If it cannot be decoded,
        // the loop still stops, and the notification carries just its path.
        for (const auto& attachment : fields.attachments) {
            if (!attachment || !isPicture(attachment->type()))
                continue;
            notification.imagePath = fileURI(attachment->path());
            notification.image = UNDesktopNotificationImageLoader::imageWithContentsOfFile(attachment->path());
            break;
        }
    }
    if (fields.sound && !fields.sound->empty())
        notification.soundName = fields.sound;
    if (!fields.threadIdentifier.empty())
        notification.thread = fields.threadIdentifier;
    return notification;
}

std::optional<std::uint32_t> UNDesktopNotifier::show(const UNNotificationContent::Fields& fields, std::string* error)
{
    const Notification notification = notificationForContent(fields, capabilities_);
    // The builder lives on the stack, and g_variant_new empties it when it takes it in as "a{sv}"
    // below. The values added are floating, so the builder takes them over and none is
    // unreferenced here.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.imagePath && !notification.imagePath->empty())
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(notification.imagePath->c_str()));
    // A picture without pixels is left out, since it has nothing to show.
    if (const auto& image = notification.image; image && image->width > 0 && image->height > 0) {
        // The bytes are copied into the variant. The "@ay" in the format below then takes this
        // array as it stands, without wrapping it.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->bytes.data(), image->bytes.size(), 1);
        g_variant_builder_add(&hints, "{sv}", "image-data",
                              g_variant_new("(iiibii@ay)", image->width, image->height, image->rowStride, gboolean(image->hasAlpha),
                                            image->bitsPerSample, image->channels, bytes));
    }
    if (notification.soundName)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(validUTF8(*notification.soundName).c_str()));
    if (notification.thread)
        g_variant_builder_add(&hints, "{sv}", "x-vexo-thread", g_variant_new_string(validUTF8(*notification.thread).c_str()));

    // Kept in named strings because g_variant_new reads them through c_str(); it copies them, so
    // they need to last only until that call.
    const std::string summary = validUTF8(notification.summary);
    const std::string body = validUTF8(notification.body);
    // In order: application name, 0 for a new notification that replaces none, no icon name,
    // summary, body, an empty list of actions, the hints, and -1 to leave the time on screen to
    // the server.
    GVariant* arguments = g_variant_new("(susss@asa{sv}i)", appName, guint32(0), "", summary.c_str(), body.c_str(),
                                        g_variant_new_strv(nullptr, 0), &hints, gint32(-1));
    GErrorHolder failure;
    // The call takes over the floating arguments, whether it succeeds or fails. The "(u)" makes
    // GLib report a reply of another type as an error, so the unpacking below can rely on it.
    GVariantPointer reply(g_dbus_connection_call_sync(connection_, serverName, kPath, kInterface, "Notify", arguments,
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds,
                                                      nullptr, failure.out()));
    if (!reply) {
        if (error)
            *error = failure.nobodyThere() ? std::string("no notification server on the session bus (nobody owns ") + serverName + ")"
                                           : "the notification server refused the notification: " + failure.message();
        return std::nullopt;
    }
    guint32 identifier = 0;
    g_variant_get(reply.get(), "(u)", &identifier);
    return identifier;
}
