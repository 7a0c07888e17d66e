#pragma once

// Small owners for GLib's reference-counted objects, used by the desktop's D-Bus pieces.

#include <gio/gio.h>

#include <memory>
#include <utility>
#include <string>

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPointer = std::unique_ptr<T, GObjectRelease>;

struct GVariantRelease {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPointer = std::unique_ptr<GVariant, GVariantRelease>;

// Owns the GError a GLib call may fill in through `out()`.
class GErrorHolder {
public:
    GErrorHolder() = default;
    ~GErrorHolder() { clear(); }
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;

    GError** out()
    {
        clear();
        return &error_;
    }
    explicit operator bool() const { return error_ != nullptr; }
    const GError* get() const { return error_; }
    // The error's text, with the D-Bus error name GLib puts in front of remote errors removed.
    std::string message() const
    {
        if (!error_)
            return {};
        if (g_dbus_error_is_remote_error(error_)) {
            GError* copy = g_error_copy(error_);
            g_dbus_error_strip_remote_error(copy);
            std::string text = copy->message ? copy->message : "";
            g_error_free(copy);
            return text;
        }
        return error_->message ? error_->message : "";
    }
    // The D-Bus error name of a remote error ("org.freedesktop.DBus.Error.ServiceUnknown"), or empty.
    std::string remoteName() const
    {
        if (!error_ || !g_dbus_error_is_remote_error(error_))
            return {};
        gchar* name = g_dbus_error_get_remote_error(error_);
        std::string text = name ? name : "";
        g_free(name);
        return text;
    }
    // True when the call found nobody at the name it was sent to.
    bool nobodyThere() const
    {
        return error_ && (g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error_, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    }

private:
    void clear()
    {
        if (error_)
            g_error_free(std::exchange(error_, nullptr));
    }
    GError* error_ = nullptr;
};

// A connection of our own to the session bus (never GLib's shared one, which ends the process when
// the bus goes away). Empty, with *error set to one line, when there is no bus to reach.
GObjectPointer<GDBusConnection> GDBusConnectToSessionBus(std::string* error);
