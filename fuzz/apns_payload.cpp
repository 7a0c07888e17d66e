// An incoming notification payload, as the notification service host reads it: parsed, turned into
// a request, copied for the service, and written back out as the host's JSON line. The host reads
// and writes in one pass; a reference here does both the slow way, through a whole JSON document,
// and every result must be the same: the same refusal word for word, the same fields, and the
// same line byte for byte (also for strings that are not UTF-8, as a service may set them).
#include "extension/UNNotificationServiceHost.h"
#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationAttachment.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>

namespace {

using json = nlohmann::json;
using Fields = UNNotificationContent::Fields;

// Thrown from any depth of the reference reader and caught in referencePayload(), which puts
// "payload refused: " before the message.
struct Refusal {
    std::string message;
};

// A non-empty error means the payload was refused; the other members may then be half filled and
// are not compared.
struct Reference {
    std::string error;
    Fields fields;
    std::optional<std::string> identifier;
    bool mutableContent = false;
};

// Converts one JSON value, giving nothing for null so that the caller leaves the entry out. Depth
// counts from 1 at a custom key's value. It is checked before the type, so with 32 arrays inside
// one another the innermost may only be empty: even a null in it would be at depth 33 and refused.
std::optional<NSPropertyList> referenceValue(const json& value, int depth)
{
    if (depth > 32)
        throw Refusal{"nested deeper than 32 levels"};
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        return std::nullopt;
    case json::value_t::boolean:
        return NSPropertyList::boolean(value.get<bool>());
    case json::value_t::number_integer:
        return NSPropertyList::integer(value.get<std::int64_t>());
    // The parser stores whole numbers without a minus sign as unsigned. 9223372036854775807 still
    // fits and stays an integer; 9223372036854775808 becomes a real.
    case json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return NSPropertyList::integer(static_cast<std::int64_t>(u));
        return NSPropertyList::real(static_cast<double>(u));
    }
    case json::value_t::number_float:
        return NSPropertyList::real(value.get<double>());
    case json::value_t::string:
        return NSPropertyList::string(value.get<std::string>());
    case json::value_t::binary:
        return NSPropertyList::data(value.get_binary());
    case json::value_t::array: {
        NSPropertyList::Array items;
        // Nulls are dropped, not kept as gaps: [1, null, 2] becomes an array of two items.
        for (const auto& item : value)
            if (auto converted = referenceValue(item, depth + 1))
                items.push_back(std::move(*converted));
        return NSPropertyList::array(std::move(items));
    }
    case json::value_t::object: {
        NSPropertyList::Dictionary entries;
        for (const auto& [key, item] : value.items())
            if (auto converted = referenceValue(item, depth + 1))
                entries.emplace(key, std::move(*converted));
        return NSPropertyList::dictionary(std::move(entries));
    }
    }
    return std::nullopt;
}

// A missing key and a null both read as an empty string. Any other type is refused by its full
// path, as in "aps.alert.title" is not a string.
std::string referenceString(const json& object, const char* key, const std::string& where)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw Refusal{"\"" + where + key + "\" is not a string"};
    return it->get<std::string>();
}

// The order of the checks is part of the result: a payload with several faults is refused for the
// first one met, and the host must report that same one. Moving a check here changes which message
// is expected.
Reference referencePayload(std::string_view text)
{
    Reference result;
    // The limit is in bytes and comes before parsing, so an oversized text gets this message even
    // if it is not JSON. A text of exactly the maximum size goes on.
    if (text.size() > UNNotificationPayload::maximumSize) {
        result.error = "payload of " + std::to_string(text.size()) + " bytes is over the 4096-byte limit";
        return result;
    }
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so it has to be caught first to keep the byte
        // position. A number too large for a double, such as 1e999, is thrown as another type and
        // reaches the second handler.
        result.error = "payload is not valid JSON (at byte " + std::to_string(e.byte) + ")";
        return result;
    } catch (const json::exception&) {
        result.error = "payload is not valid JSON (a number out of range)";
        return result;
    }
    if (!root.is_object()) {
        result.error = "payload is not a JSON object";
        return result;
    }
    try {
        Fields& fields = result.fields;
        if (auto aps = root.find("aps"); aps != root.end() && !aps->is_null()) {
            if (!aps->is_object())
                throw Refusal{"\"aps\" is not a dictionary"};
            if (auto alert = aps->find("alert"); alert != aps->end() && !alert->is_null()) {
                // A plain string fills only the body; title and subtitle stay empty.
                if (alert->is_string()) {
                    fields.body = alert->get<std::string>();
                } else if (alert->is_object()) {
                    fields.title = referenceString(*alert, "title", "aps.alert.");
                    fields.subtitle = referenceString(*alert, "subtitle", "aps.alert.");
                    fields.body = referenceString(*alert, "body", "aps.alert.");
                } else {
                    throw Refusal{"\"aps.alert\" is neither a string nor a dictionary"};
                }
            }
            if (auto badge = aps->find("badge"); badge != aps->end() && !badge->is_null()) {
                // The type test admits signed and unsigned integers but not 3.0, which is a float.
                // An unsigned number beyond the signed 64-bit range turns negative in the
                // conversion, so the second test refuses it too.
                if (!badge->is_number_integer() || badge->get<std::int64_t>() < 0)
                    throw Refusal{"\"aps.badge\" is not a whole number of 0 or more"};
                fields.badge = badge->get<std::int64_t>();
            }
            if (auto sound = aps->find("sound"); sound != aps->end() && !sound->is_null()) {
                if (sound->is_string())
                    fields.sound = sound->get<std::string>();
                else if (sound->is_object())
                    fields.sound = referenceString(*sound, "name", "aps.sound.");
                else
                    throw Refusal{"\"aps.sound\" is neither a string nor a dictionary"};
                // An empty string, or a dictionary whose name is missing, null or empty, counts as
                // no sound at all. Every branch that gets here has set the field, so it can be
                // dereferenced.
                if (fields.sound->empty())
                    fields.sound.reset();
            }
            fields.categoryIdentifier = referenceString(*aps, "category", "aps.");
            fields.threadIdentifier = referenceString(*aps, "thread-id", "aps.");
            if (auto flag = aps->find("mutable-content"); flag != aps->end() && !flag->is_null()) {
                if (!flag->is_number())
                    throw Refusal{"\"aps.mutable-content\" is not a number"};
                // Both 1 and 1.0 turn the flag on and any other number leaves it off; true is not
                // a number in this library and was refused above.
                result.mutableContent = flag->get<double>() == 1.0;
            }
        }
        NSPropertyList::Dictionary userInfo;
        // Only "aps" is held back. "request-id" is copied into the user info like any custom key,
        // besides serving as the identifier below.
        for (const auto& [key, value] : root.items()) {
            if (key == "aps")
                continue;
            if (auto converted = referenceValue(value, 1))
                userInfo.emplace(key, std::move(*converted));
        }
        fields.userInfo = NSPropertyList::dictionary(std::move(userInfo));
        // A request-id that is empty or not a string is ignored, not refused, and leaves the
        // identifier unset.
        if (auto id = root.find("request-id"); id != root.end() && id->is_string() && !id->get<std::string>().empty())
            result.identifier = id->get<std::string>();
    } catch (const Refusal& refusal) {
        result.error = "payload refused: " + refusal.message;
    }
    return result;
}

// Builds the expected line as a whole document. The ordered JSON type keeps the keys as they are
// inserted, which a comparison byte for byte depends on; the default type would sort them.
std::string referenceLine(const UNNotificationServiceHost::Delivery& delivery)
{
    using ordered = nlohmann::ordered_json;
    const Fields fields = delivery.content->fields();
    // Made an array explicitly, so that a content without attachments prints [] and not null.
    ordered attachments = ordered::array();
    for (const auto& attachment : fields.attachments)
        if (attachment)
            attachments.push_back({{"identifier", attachment->identifier()}, {"path", attachment->path()}, {"type", attachment->type()}});
    ordered line = {
        {"identifier", delivery.identifier},
        {"title", fields.title},
        {"subtitle", fields.subtitle},
        {"body", fields.body},
        {"badge", fields.badge ? ordered(*fields.badge) : ordered(nullptr)},
        {"sound", fields.sound ? ordered(*fields.sound) : ordered(nullptr)},
        {"category", fields.categoryIdentifier},
        {"threadIdentifier", fields.threadIdentifier},
        {"attachments", std::move(attachments)},
        {"via", UNNotificationServiceHost::nameOfVia(delivery.via)},
    };
    // An indent of -1 keeps everything on one line, and false leaves non-ASCII characters
    // unescaped. With the replace handler, bytes that are not UTF-8 become U+FFFD; the default
    // handler would throw on them.
    return line.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::shared_ptr<UNNotificationAttachment> attachmentNamed(const std::string& identifier)
{
    // The file is created empty on the first call and reused for the rest of the process; only the
    // identifier changes from input to input.
    static const std::string file = [] {
        const std::string path = (std::filesystem::temp_directory_path() / "fuzz_apns_payload.attachment").string();
        std::fclose(std::fopen(path.c_str(), "w"));
        return path;
    }();
    return UNNotificationAttachment::attachmentWithIdentifierURLTypeError(identifier, file, "public.png");
}

// Equality alone would not do: both sides could agree on a line that is broken in two or is not
// JSON, so the form is tested as well.
bool sameLine(const UNNotificationServiceHost::Delivery& delivery)
{
    const std::string line = UNNotificationServiceHost::jsonForDelivery(delivery);
    // The host's output is always one line of valid JSON, the reference's.
    return line.find('\n') == std::string::npos && nlohmann::json::accept(line) && line == referenceLine(delivery);
}

} // namespace

// Each input is used twice, first as raw field values and then as a payload. A broken expectation
// ends in abort(), which the fuzzer records as a crash; a refused payload is a normal outcome and
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // What a service sets need not be UTF-8: the raw bytes, split among the fields.
    {
        // With 10 bytes a third is 3: the title gets bytes 0 to 2, the sound 3 to 5 and the
        // attachment's identifier 6 to 9, remainder included. The delivery's identifier overlaps
        // them with bytes 3 to 9. An empty input gives empty strings throughout.
        const std::size_t third = size / 3;
        auto content = UNMutableNotificationContent::init();
        content->setTitle(std::string(text.substr(0, third)));
        content->setSound(std::string(text.substr(third, third)));
        content->setAttachments({attachmentNamed(std::string(text.substr(2 * third)))});
        UNNotificationServiceHost::Delivery delivery{std::string(text.substr(third)), content, UNNotificationServiceHost::Via::Expiry};
        if (!sameLine(delivery))
            std::abort();
    }

    std::string error;
    auto payload = UNNotificationPayload::payloadWithJSON(text, &error);
    const Reference reference = referencePayload(text);
    if (!payload) {
        // This also catches a payload that only the host refuses: the reference's error is then
        // empty and cannot equal the host's.
        if (error.empty() || error.find('\n') != std::string::npos || error != reference.error)
            std::abort(); // every refusal is one line, and the reference's
        return 0;
    }
    // The opposite case, accepted by the host but refused by the reference. The user info has to
    // be a dictionary even when the payload has no custom keys.
    if (!reference.error.empty() || size > UNNotificationPayload::maximumSize || !payload->content()->userInfo().isDictionary())
        std::abort();
    // The identifier and the mutable flag are not among the content's fields, so they are compared
    // separately.
    if (!(payload->content()->fields() == reference.fields) || payload->requestIdentifier() != reference.identifier
        || payload->isMutableContent() != reference.mutableContent)
        std::abort();

    auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(
        payload->requestIdentifier().value_or("fuzz"), payload->content());
    // The copy is compared before it is edited, since the change to the body below would make the
    // two differ.
    auto working = request->content()->mutableCopy();
    if (!working || !(working->fields() == request->content()->fields()))
        std::abort();
    // The body is altered as a service would do it, so the line is also checked for a content that
    // no longer matches its payload.
    working->setBody(working->body() + "!");
    if (!sameLine({request->identifier(), working, UNNotificationServiceHost::Via::Completer}))
        std::abort();
    return 0;
}
