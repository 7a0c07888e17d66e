#pragma once

#include "extension/NSExtensionHost.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSRunLoop;
class UNNotificationContent;
class UNNotificationRequest;
class UNNotificationServiceExtension;

// The platform's side of a notification service extension. Requests run side by side, each on a
// service object of its own (as the phone runs several extension instances), with its own time
// limit, all on the thread that submits them. When a request's limit runs out its service is told,
// on that thread, that its time will expire; after a short grace the request's original content is
// shown if still nothing came back. The handler shows the first content of its request and ignores
// every later call, from any thread: one delivery per request. At most `maximumInFlight` requests
// run at once; later ones wait in order for a free place, and their time starts when they start.
class UNNotificationServiceHost {
public:
    enum class Via { Completer, Expiry, Original };
    struct Delivery {
        std::string identifier;
        std::shared_ptr<UNNotificationContent> content; // as it was when delivered
        Via via = Via::Original;
        double seconds = 0.0; // from the request's start to its delivery
    };
    using DeliveryHandler = std::function<void(const Delivery&)>;
    // Makes the service for one request; nullptr means no service (the original is shown).
    using ServiceFactory = std::function<std::shared_ptr<UNNotificationServiceExtension>()>;

    static constexpr double defaultTimeLimit = 30.0;
    static constexpr double defaultGrace = 1.0;
    static constexpr std::size_t defaultMaximumInFlight = 64;

    UNNotificationServiceHost(ServiceFactory makeService, double timeLimit, double grace = defaultGrace,
                              std::size_t maximumInFlight = defaultMaximumInFlight);
    ~UNNotificationServiceHost();
    UNNotificationServiceHost(const UNNotificationServiceHost&) = delete;
    UNNotificationServiceHost& operator=(const UNNotificationServiceHost&) = delete;

    // A factory that gives every request the one service `service`.
    static ServiceFactory sharing(std::shared_ptr<UNNotificationServiceExtension> service);

    // Starts `request` on the calling thread's run loop, or queues it until a place is free;
    // `delivered` runs there exactly once. A request whose content is not mutable is delivered as
    // it is, at once, without a service.
    void submit(std::shared_ptr<UNNotificationRequest> request, bool mutableContent, DeliveryHandler delivered);

    // Hands every outstanding request over as its time running out would, at once: each request in
    // flight is expired (its original follows after the grace if its service gives nothing back)
    // and each waiting request is shown as it came. Nothing starts afterwards; a later submit is
    // shown as it came. Called again, it shows the originals of those still in their grace.
    void expireAll();

    // Requests submitted and not yet delivered: in flight and waiting.
    std::size_t outstanding() const { return inFlight() + waiting(); }
    std::size_t inFlight() const;
    std::size_t waiting() const { return waiting_.size(); }

    double timeLimit() const { return timeLimit_; }
    double grace() const { return grace_; }
    std::size_t maximumInFlight() const { return maximumInFlight_; }

    // One line of JSON describing a delivery (without the newline).
    static std::string jsonForDelivery(const Delivery& delivery);
    static const char* nameOfVia(Via via);
    // A fresh request identifier (a random UUID).
    static std::string freshIdentifier();

    struct Request;

private:
    struct Queued {
        std::shared_ptr<UNNotificationRequest> request;
        DeliveryHandler delivered;
    };

    void start(std::shared_ptr<UNNotificationRequest> request, DeliveryHandler delivered);
    // Starts waiting requests while there is room; called when a request in flight is delivered.
    void startWaiting();

    const ServiceFactory makeService_;
    const double timeLimit_;
    const double grace_;
    const std::size_t maximumInFlight_;
    bool stopped_ = false;
    bool starting_ = false; // inside startWaiting(), which must not run again from a delivery it causes
    std::deque<Queued> waiting_;
    // Requests in flight, owned here; each removes itself when delivered. Teardown stops their timers.
    std::shared_ptr<std::vector<std::shared_ptr<Request>>> inFlight_;
    // Lets a delivery tell the host that a place is free, without keeping the host alive.
    std::shared_ptr<UNNotificationServiceHost*> self_;
};
