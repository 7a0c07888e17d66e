#pragma once

#include "extension/UNUnifiedPushRegistration.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct _GDBusConnection;
struct _GMainContext;

// A UnifiedPush connector on the session bus: it owns the extension's bus name, serves
// org.unifiedpush.Connector1 at /org/unifiedpush/Connector, and registers with a distributor (a
// bus name that begins with "org.unifiedpush.Distributor."). The distributor is trusted by its bus
// name: a call is taken only from the unique name that owns the distributor's name at that moment,
// and only for our token; anything else is answered and ignored. Every method is answered at once,
// before its handler runs, so the distributor never waits on us.
//
// Calls are served on a thread of the connector's own; the handlers run there, one at a time.
class UNUnifiedPushConnector {
public:
    static constexpr const char* connectorPath = "/org/unifiedpush/Connector";
    static constexpr const char* connectorInterface = "org.unifiedpush.Connector1";
    static constexpr const char* distributorPath = "/org/unifiedpush/Distributor";
    static constexpr const char* distributorInterface = "org.unifiedpush.Distributor1";
    static constexpr const char* distributorPrefix = "org.unifiedpush.Distributor.";
    // Larger messages are not payloads and are ignored.
    static constexpr std::size_t maximumMessageSize = 4096;
    static constexpr int callTimeoutMilliseconds = 10000;

    enum class Failure { None, NoBus, NameTaken, NoDistributor, RegistrationFailed };

    struct Options {
        std::string busName;          // the bundle identifier
        std::string description;      // shown by the distributor
        std::string registrationPath; // where the token and endpoint are kept
    };
    struct Handlers {
        std::function<void(std::string message, std::string id)> message;
        std::function<void(const std::string& endpoint)> endpoint;
        std::function<void()> unregistered;
        // A call that was answered and ignored, and why (for a verbose log).
        std::function<void(const std::string& why)> ignored;
        // Something the user should know that does not stop the connector (one line).
        std::function<void(const std::string& problem)> warning;
    };

    // Connects, serves the connector, owns the bus name and registers; nullptr, with *failure and
    // *error (one line) set, when any of that fails.
    static std::unique_ptr<UNUnifiedPushConnector> start(Options options, Handlers handlers, Failure* failure = nullptr,
                                                         std::string* error = nullptr);
    ~UNUnifiedPushConnector();
    UNUnifiedPushConnector(const UNUnifiedPushConnector&) = delete;
    UNUnifiedPushConnector& operator=(const UNUnifiedPushConnector&) = delete;

    UNUnifiedPushRegistration registration() const;
    // Gives up the bus name and stops serving; no handler runs once it has returned. Harmless twice.
    void stop();

private:
    UNUnifiedPushConnector(Options options, Handlers handlers);

    struct Callbacks; // GLib's entry points, in the source
    friend struct Callbacks;

    void handle(const std::string& sender, const std::string& method, struct _GVariant* parameters,
                struct _GDBusMethodInvocation* invocation);
    bool connect(Failure& failure, std::string& error);
    void ignore(const std::string& why) const;
    void keep(const UNUnifiedPushRegistration& registration) const;

    const Options options_;
    const Handlers handlers_;
    _GDBusConnection* connection_ = nullptr;
    _GMainContext* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    unsigned objectID_ = 0;
    unsigned ownerSubscription_ = 0;
    bool ownsName_ = false;

    mutable std::mutex mutex_;
    UNUnifiedPushRegistration registration_;
    std::string distributorOwner_; // the unique name that owns registration_.distributor
};
