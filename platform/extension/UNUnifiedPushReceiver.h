#pragma once

#include "extension/UNUnifiedPushConnector.h"

#include <functional>
#include <memory>
#include <string>

class NSRunLoop;
class NSTimer;

// The notification host's way in from a UnifiedPush distributor: the connector's calls brought
// onto the run loop of the thread that starts the receiver, and a word when the host has been idle
// (nothing received, nothing in flight) for the idle time, as the phone ends an extension that has
// nothing left to do.
class UNUnifiedPushReceiver {
public:
    static constexpr double defaultIdleSeconds = 30.0;

    struct Handlers {
        // All on the run loop's thread.
        std::function<void(std::string message, std::string id)> message;
        std::function<void(const std::string& endpoint)> endpoint;
        std::function<void(const std::string& why)> ignored;
        std::function<void(const std::string& problem)> warning;
        std::function<bool()> busy; // true while requests are in flight
        // Once, when the idle time has passed with nothing in flight; the name is given up by then,
        // and every message received before has been handed on.
        std::function<void()> idle;
    };

    // Starts the connector (see UNUnifiedPushConnector::start for failures) and the idle time.
    static std::unique_ptr<UNUnifiedPushReceiver> start(UNUnifiedPushConnector::Options options, double idleSeconds, Handlers handlers,
                                                       UNUnifiedPushConnector::Failure* failure = nullptr, std::string* error = nullptr);
    ~UNUnifiedPushReceiver();
    UNUnifiedPushReceiver(const UNUnifiedPushReceiver&) = delete;
    UNUnifiedPushReceiver& operator=(const UNUnifiedPushReceiver&) = delete;

    // Something happened (a delivery, say): the idle time starts again.
    void touch();
    // Gives up the bus name: no further messages (the bus starts a new host for the next one).
    // Calls already received are still handed on. Harmless twice.
    void stop();
    UNUnifiedPushRegistration registration() const;

private:
    struct Shared;
    UNUnifiedPushReceiver(std::shared_ptr<Shared> shared, double idleSeconds);
    void arm();

    std::shared_ptr<Shared> shared_;
    const double idleSeconds_;
    std::unique_ptr<UNUnifiedPushConnector> connector_;
    std::shared_ptr<NSTimer> idleTimer_;
};
