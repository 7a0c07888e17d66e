/*
 * Opens a private connection to the session bus named in the environment, blocking until it is
 * made, and hands ownership to the caller, or returns empty with a reason.
 */
#include "extension/GDBusSupport.h"

#include <cstdlib>

GObjectPointer<GDBusConnection> GDBusConnectToSessionBus(std::string* error)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        if (error)
            *error = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
        return nullptr;
    }
    GErrorHolder failure;
    // The address leads to a message bus, not a single peer, so GIO must also register there to
    // get a unique name.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GObjectPointer<GDBusConnection> connection(
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, failure.out()));
    if (!connection) {
        if (error)
            *error = "cannot reach the session bus: " + failure.message();
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}
