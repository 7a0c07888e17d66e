// An incoming notification payload, as the notification service host reads it: parsed, turned into
// a request, copied for the service, and written back out as the host's JSON line.
#include "extension/UNNotificationServiceHost.h"
#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto payload = UNNotificationPayload::payloadWithJSON(text, &error);
    if (!payload) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort(); // every refusal is one line
        return 0;
    }
    if (size > UNNotificationPayload::maximumSize || !payload->content()->userInfo().isDictionary())
        std::abort();

    auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(
        payload->requestIdentifier().value_or("fuzz"), payload->content());
    auto working = request->content()->mutableCopy();
    if (!working || !(working->fields() == request->content()->fields()))
        std::abort();
    working->setBody(working->body() + "!");

    UNNotificationServiceHost::Delivery delivery;
    delivery.identifier = request->identifier();
    delivery.content = working;
    const std::string line = UNNotificationServiceHost::jsonForDelivery(delivery);
    if (line.find('\n') != std::string::npos || !nlohmann::json::accept(line))
        std::abort(); // the host's output is always one line of valid JSON
    return 0;
}
