#pragma once

#include "extension/NSExtensionHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSRunLoop;
class UNNotificationContent;
class UNNotificationRequest;
class UNNotificationServiceExtension;

// The platform's side of a notification service extension. Each request is handed to the service
// with a content handler and a time limit, all on the thread that submits it. When the limit runs
// out the service is told, on that thread, that its time will expire; after a short grace the
// request's original content is shown if still nothing came back. The handler shows the first
// content of its request and ignores every later call, from any thread: one delivery per request.
class UNNotificationServiceHost {
public:
    enum class Via { Completer, Expiry, Original };
    struct Delivery {
        std::string identifier;
        std::shared_ptr<UNNotificationContent> content; // as it was when delivered
        Via via = Via::Original;
        double seconds = 0.0; // from the request to its delivery
    };
    using DeliveryHandler = std::function<void(const Delivery&)>;

    static constexpr double defaultTimeLimit = 30.0;
    static constexpr double defaultGrace = 1.0;

    UNNotificationServiceHost(std::shared_ptr<UNNotificationServiceExtension> service, double timeLimit, double grace = defaultGrace);
    ~UNNotificationServiceHost();
    UNNotificationServiceHost(const UNNotificationServiceHost&) = delete;
    UNNotificationServiceHost& operator=(const UNNotificationServiceHost&) = delete;

    // Starts `request` on the calling thread's run loop; `delivered` runs there exactly once. A
    // request whose content is not mutable is delivered as it is, without the service.
    void submit(std::shared_ptr<UNNotificationRequest> request, bool mutableContent, DeliveryHandler delivered);
    // Requests submitted and not yet delivered.
    std::size_t outstanding() const;

    const std::shared_ptr<UNNotificationServiceExtension>& service() const { return service_; }
    double timeLimit() const { return timeLimit_; }
    double grace() const { return grace_; }

    // One line of JSON describing a delivery (without the newline).
    static std::string jsonForDelivery(const Delivery& delivery);
    static const char* nameOfVia(Via via);
    // A fresh request identifier (a random UUID).
    static std::string freshIdentifier();

    // The command-line host registered for "usernotifications.service".
    static int main(const NSExtensionLaunch& launch);

    struct Request;

private:
    std::shared_ptr<UNNotificationServiceExtension> service_;
    const double timeLimit_;
    const double grace_;
    // Requests in flight, owned here; each removes itself when delivered. Teardown stops their timers.
    std::shared_ptr<std::vector<std::shared_ptr<Request>>> outstanding_;
};
