/*
 * Links a process to a push distributor over the D-Bus session bus: it picks a distributor, takes
 * a bus name, registers with a token and passes messages and endpoint changes to handlers. Setup
 * runs on the thread that calls start, and its order matters: the object is served before the name
 * is taken, and the name is taken before registering. Calls then arrive through a private GLib
 * context, run by a thread of its own, and end in handle. Both threads reach the registration and
 * the distributor's current owner under one mutex. stop undoes whatever part of the setup was
 * reached.
 */
#include "extension/UNUnifiedPushConnector.h"

#include "extension/GDBusSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// GDBus checks each incoming call against this description before methodCall sees it. That is why
// handle reads arguments by position without checking their types, and takes whatever is neither
// Message nor NewEndpoint for Unregistered. A method added here needs its own branch there.
constexpr const char* kIntrospection =
    "<node>"
    " <interface name='org.unifiedpush.Connector1'>"
    "  <method name='Message'>"
    "   <arg name='token' type='s' direction='in'/>"
    "   <arg name='message' type='ay' direction='in'/>"
    "   <arg name='id' type='s' direction='in'/>"
    "  </method>"
    "  <method name='NewEndpoint'>"
    "   <arg name='token' type='s' direction='in'/>"
    "   <arg name='endpoint' type='s' direction='in'/>"
    "  </method>"
    "  <method name='Unregistered'>"
    "   <arg name='token' type='s' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr std::size_t kMaximumEndpointSize = 4096;

// Consumes `arguments` when it is a floating variant, as g_variant_new returns, so callers do not
// release it. A reply of another type than `replyType` counts as a failure, so a non-null result
// can be unpacked directly.
GVariantPointer callBus(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType,
                        GErrorHolder& failure)
{
    return GVariantPointer(g_dbus_connection_call_sync(connection, kBus, kBusPath, kBus, method, arguments,
                                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                       UNUnifiedPushConnector::callTimeoutMilliseconds, nullptr, failure.out()));
}

// A failed call gives an empty list, just like a bus with no distributor. Sorting makes the
// front() taken by chooseDistributor independent of the order in which the bus lists names.
std::vector<std::string> namesFrom(GDBusConnection* connection, const char* method)
{
    std::vector<std::string> names;
    GErrorHolder failure;
    auto reply = callBus(connection, method, nullptr, "(as)", failure);
    if (!reply)
        return names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name))
        if (std::strncmp(name, UNUnifiedPushConnector::distributorPrefix, std::strlen(UNUnifiedPushConnector::distributorPrefix)) == 0)
            names.emplace_back(name);
    g_variant_iter_free(iter);
    std::sort(names.begin(), names.end());
    return names;
}

// The distributor to register with: the one of the last registration while it is still there,
// else the first running one, else the first the bus can start.
std::string chooseDistributor(GDBusConnection* connection, const std::string& previous)
{
    const auto running = namesFrom(connection, "ListNames");
    const auto startable = namesFrom(connection, "ListActivatableNames");
    auto has = [&](const std::vector<std::string>& names) { return std::find(names.begin(), names.end(), previous) != names.end(); };
    // Staying with the previous distributor outweighs one that is already running: if the last was
    // "…Distributor.b", only "…Distributor.a" runs and b is startable, the result is b, and
    // ownerOf then starts it.
    if (!previous.empty() && (has(running) || has(startable)))
        return previous;
    if (!running.empty())
        return running.front();
    return startable.empty() ? std::string() : startable.front();
}

// Turns a well-known name into the unique name behind it, which is what incoming calls carry as
// sender. If nobody owns the name, the bus is asked to start it and the question is put again; the
// error of the start itself is dropped, since the second answer decides. Empty means no owner was
// found.
std::string ownerOf(GDBusConnection* connection, const std::string& name, GErrorHolder& failure)
{
    auto reply = callBus(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", failure);
    if (!reply && failure.nobodyThere()) {
        GErrorHolder startFailure;
        callBus(connection, "StartServiceByName", g_variant_new("(su)", name.c_str(), 0u), "(u)", startFailure);
        reply = callBus(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", failure);
    }
    if (!reply)
        return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

// Refuses control bytes and DEL but lets bytes from 0x80 up pass, so UTF-8 text is accepted. The
// parameter must be unsigned: as a signed char such a byte would be negative and fall below 0x20.
// Empty text passes, so the caller tests for that itself.
bool printable(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

} // namespace

struct UNUnifiedPushConnector::Callbacks {
    static void methodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        static_cast<UNUnifiedPushConnector*>(self)->handle(sender ? sender : "", method, parameters, invocation);
    }

    // Follows the distributor across restarts. When it quits, `after` is empty and handle refuses
    // every call; when it returns under a new unique name, say from ":1.20" to ":1.45", calls from
    // the new one are accepted without registering again.
    static void ownerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                             gpointer data)
    {
        auto* self = static_cast<UNUnifiedPushConnector*>(data);
        const gchar* name = nullptr;
        const gchar* before = nullptr;
        const gchar* after = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
        std::lock_guard lock(self->mutex_);
        if (self->registration_.distributor == name)
            self->distributorOwner_ = after;
    }

    // Blocks in each iteration until there is work, so setting stopping_ is not enough to end the
    // loop: stop must also wake the context. A wakeup that comes between the test and the
    // iteration is not lost, as it makes the next iteration return without blocking.
    static void serve(UNUnifiedPushConnector* self)
    {
        g_main_context_push_thread_default(self->context_);
        while (!self->stopping_.load(std::memory_order_acquire))
            g_main_context_iteration(self->context_, TRUE);
        g_main_context_pop_thread_default(self->context_);
    }
};

UNUnifiedPushConnector::UNUnifiedPushConnector(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers))
{
}

UNUnifiedPushConnector::~UNUnifiedPushConnector()
{
    stop();
}

UNUnifiedPushRegistration UNUnifiedPushConnector::registration() const
{
    std::lock_guard lock(mutex_);
    return registration_;
}

void UNUnifiedPushConnector::ignore(const std::string& why) const
{
    if (handlers_.ignored)
        handlers_.ignored(why);
}

// A failed write is only reported, and the connector goes on with the registration in memory.
// connect calls this too, so the warning handler can also run on the thread that called start.
void UNUnifiedPushConnector::keep(const UNUnifiedPushRegistration& registration) const
{
    std::string error;
    if (!registration.writeToPath(options_.registrationPath, &error) && handlers_.warning)
        handlers_.warning("cannot keep the registration, so a restart registers anew: " + error);
}

std::unique_ptr<UNUnifiedPushConnector> UNUnifiedPushConnector::start(Options options, Handlers handlers, Failure* failure,
                                                                      std::string* error)
{
    std::unique_ptr<UNUnifiedPushConnector> connector(new UNUnifiedPushConnector(std::move(options), std::move(handlers)));
    Failure why = Failure::None;
    std::string message;
    if (!connector->connect(why, message)) {
        connector->stop();
        if (failure)
            *failure = why;
        if (error)
            *error = message;
        return nullptr;
    }
    if (failure)
        *failure = Failure::None;
    return connector;
}

// Returns false at the first step that fails and leaves what was already set up in the members;
// start then calls stop, which checks each of them.
bool UNUnifiedPushConnector::connect(Failure& failure, std::string& error)
{
    auto connection = GDBusConnectToSessionBus(&error);
    if (!connection) {
        failure = Failure::NoBus;
        return false;
    }
    connection_ = connection.release();

    std::string problem;
    UNUnifiedPushRegistration kept;
    if (auto stored = UNUnifiedPushRegistration::registrationAtPath(options_.registrationPath, &problem))
        kept = *stored;
    else if (!problem.empty() && handlers_.warning)
        handlers_.warning(problem + "; registering with a new token");
    // A stored token is used again, so a restart renews the same registration. A fresh one is made
    // on the first run, after an unreadable file, or once Unregistered has removed the file.
    if (kept.token.empty())
        kept.token = UNUnifiedPushRegistration::freshToken();

    const std::string distributor = chooseDistributor(connection_, kept.distributor);
    if (distributor.empty()) {
        failure = Failure::NoDistributor;
        error = std::string("no UnifiedPush distributor on the session bus (no bus name begins with ") + distributorPrefix + ")";
        return false;
    }
    // An endpoint belongs to the distributor that issued it, so a change of distributor drops it
    // while the token stays.
    if (distributor != kept.distributor) {
        kept.distributor = distributor;
        kept.endpoint.clear();
    }
    GErrorHolder failed;
    const std::string owner = ownerOf(connection_, distributor, failed);
    if (owner.empty()) {
        failure = Failure::NoDistributor;
        error = "the UnifiedPush distributor " + distributor + " is not running: " + failed.message();
        return false;
    }
    {
        // Must be filled in before the serving thread starts, because handle judges every sender
        // and token by these two values.
        std::lock_guard lock(mutex_);
        registration_ = kept;
        distributorOwner_ = owner;
    }

    context_ = g_main_context_new();
    // GDBus delivers signals and method calls to the context that is the thread default at the
    // time of subscribing or registering. Pushing ours here sends both callbacks to the serving
    // thread; it must be popped before that thread starts, since only one thread can own a
    // context.
    g_main_context_push_thread_default(context_);
    ownerSubscription_ = g_dbus_connection_signal_subscribe(connection_, kBus, kBus, "NameOwnerChanged", kBusPath, distributor.c_str(),
                                                            G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::ownerChanged, this, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Callbacks::methodCall, nullptr, nullptr, {}};
    GErrorHolder exportFailure;
    objectID_ = g_dbus_connection_register_object(connection_, connectorPath, node->interfaces[0], &vtable, this, nullptr,
                                                  exportFailure.out());
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    if (objectID_ == 0) {
        failure = Failure::NameTaken;
        error = std::string("cannot serve ") + connectorPath + ": " + exportFailure.message();
        return false;
    }
    // Runs before the name is requested and before Register, as the distributor may send
    // NewEndpoint while this thread is still blocked waiting for the Register reply.
    thread_ = std::thread([this] { Callbacks::serve(this); });

    // Do-not-queue: a second connector gives up at once rather than waiting behind the first.
    GErrorHolder nameFailure;
    auto reply = callBus(connection_, "RequestName", g_variant_new("(su)", options_.busName.c_str(), 4u), "(u)", nameFailure);
    guint32 result = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &result);
    // Without a reply `result` is still 0 and takes this branch too; the message below tells a
    // refusal from a failed call.
    if (result != 1 && result != 4) {
        failure = Failure::NameTaken;
        error = reply ? "another connector already owns the bus name " + options_.busName
                      : "cannot own the bus name " + options_.busName + ": " + nameFailure.message();
        return false;
    }
    ownsName_ = true;

    // Kept before registering, so a registration the distributor makes is never one we forget.
    keep(kept);
    GErrorHolder registerFailure;
    GVariantPointer answer(g_dbus_connection_call_sync(
        connection_, distributor.c_str(), distributorPath, distributorInterface, "Register",
        g_variant_new("(sss)", options_.busName.c_str(), kept.token.c_str(), options_.description.c_str()), G_VARIANT_TYPE("(ss)"),
        G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, registerFailure.out()));
    if (!answer) {
        failure = Failure::RegistrationFailed;
        error = "the UnifiedPush distributor " + distributor + " did not register us: " + registerFailure.message();
        return false;
    }
    const gchar* outcome = nullptr;
    const gchar* reason = nullptr;
    g_variant_get(answer.get(), "(&s&s)", &outcome, &reason);
    // A reply alone is not success: the distributor can answer the call and still refuse in its
    // first string.
    if (std::strcmp(outcome, "REGISTRATION_SUCCEEDED") != 0) {
        failure = Failure::RegistrationFailed;
        error = "the UnifiedPush distributor " + distributor + " refused the registration (" + outcome + ")";
        if (reason && *reason)
            error += std::string(": ") + reason;
        return false;
    }
    return true;
}

// Works on copies taken under the lock and calls handlers with the lock released, so a handler may
// call registration(). Answering gives up the invocation, so the strings borrowed from
// `parameters` are compared or copied before that.
void UNUnifiedPushConnector::handle(const std::string& sender, const std::string& method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation)
{
    UNUnifiedPushRegistration current;
    std::string owner;
    {
        std::lock_guard lock(mutex_);
        current = registration_;
        owner = distributorOwner_;
    }
    // The empty test covers the time when the distributor has no owner; without it, a missing
    // sender, passed on as empty text, would match.
    if (owner.empty() || sender != owner) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the distributor this connector registered with may call it");
        ignore(method + " from " + sender + ", which is not the distributor " + current.distributor);
        return;
    }
    const gchar* token = nullptr;
    g_variant_get_child(parameters, 0, "&s", &token);
    const bool ours = !current.token.empty() && current.token == token;

    if (method == "Message") {
        GVariant* bytes = g_variant_get_child_value(parameters, 1);
        const gchar* id = nullptr;
        g_variant_get_child(parameters, 2, "&s", &id);
        gsize length = 0;
        // An empty array may come back as a null pointer, which becomes an empty message and still
        // reaches the handler.
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
        std::string message(data ? data : "", data ? length : 0);
        std::string identifier = id ? id : "";
        g_variant_unref(bytes);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // These checks come after the answer, so the distributor sees success even for a dropped
        // message. The limit is inclusive: 4096 bytes pass, 4097 do not.
        if (!ours)
            ignore("a message for another token");
        else if (message.size() > maximumMessageSize)
            ignore("a message of " + std::to_string(message.size()) + " bytes, over the " + std::to_string(maximumMessageSize) +
                   "-byte limit");
        else if (handlers_.message)
            handlers_.message(std::move(message), std::move(identifier));
        return;
    }
    if (method == "NewEndpoint") {
        const gchar* endpoint = nullptr;
        g_variant_get_child(parameters, 1, "&s", &endpoint);
        std::string text = endpoint ? endpoint : "";
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (!ours) {
            ignore("an endpoint for another token");
            return;
        }
        if (text.empty() || text.size() > kMaximumEndpointSize || !printable(text)) {
            ignore("an endpoint that is empty, too long or not printable");
            return;
        }
        UNUnifiedPushRegistration changed;
        {
            // The copy lets keep write the file without holding the lock.
            std::lock_guard lock(mutex_);
            registration_.endpoint = text;
            changed = registration_;
        }
        keep(changed);
        if (handlers_.endpoint)
            handlers_.endpoint(text);
        return;
    }
    // Unregistered
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!ours) {
        ignore("an unregistration for another token");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // With an empty token `ours` is false for every later call, so nothing more is accepted in
        // this run. The distributor stays, so its calls still pass the sender check.
        registration_.token.clear();
        registration_.endpoint.clear();
    }
    if (::unlink(options_.registrationPath.c_str()) != 0 && errno != ENOENT && handlers_.warning)
        handlers_.warning("cannot remove the registration " + options_.registrationPath + ": " + std::strerror(errno));
    if (handlers_.unregistered)
        handlers_.unregistered();
}

// Must not be called from a handler: those run on the serving thread, which cannot join itself.
// The null connection_ makes a second call return at once.
void UNUnifiedPushConnector::stop()
{
    if (!connection_)
        return;
    // New calls are cut off first, and the name is released while the connection can still carry
    // the request. The connection and context go only after the join, because the serving thread
    // uses both.
    if (objectID_ != 0)
        g_dbus_connection_unregister_object(connection_, std::exchange(objectID_, 0));
    if (ownerSubscription_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_, std::exchange(ownerSubscription_, 0));
    if (std::exchange(ownsName_, false)) {
        GErrorHolder ignored;
        callBus(connection_, "ReleaseName", g_variant_new("(s)", options_.busName.c_str()), "(u)", ignored);
    }
    if (thread_.joinable()) {
        stopping_.store(true, std::memory_order_release);
        g_main_context_wakeup(context_);
        thread_.join();
    }
    // Answers already queued still go out before the connection closes.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(std::exchange(connection_, nullptr));
    if (context_) {
        // Drop what the connection left queued for the context (idle callbacks holding references).
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(std::exchange(context_, nullptr));
    }
}
