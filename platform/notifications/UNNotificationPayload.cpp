#include "notifications/UNNotificationPayload.h"

#include "notifications/UNNotificationContent.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace {

using json = nlohmann::json;

// Deeper user info than this is refused rather than walked.
constexpr int kMaximumDepth = 32;

struct Refusal {
    std::string message;
};

// JSON null has no property-list form: null members and elements are left out.
std::optional<NSPropertyList> toPropertyList(const json& value, int depth)
{
    if (depth > kMaximumDepth)
        throw Refusal{"nested deeper than " + std::to_string(kMaximumDepth) + " levels"};
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        return std::nullopt;
    case json::value_t::boolean:
        return NSPropertyList::boolean(value.get<bool>());
    case json::value_t::number_integer:
        return NSPropertyList::integer(value.get<std::int64_t>());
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
        for (const auto& item : value)
            if (auto converted = toPropertyList(item, depth + 1))
                items.push_back(std::move(*converted));
        return NSPropertyList::array(std::move(items));
    }
    case json::value_t::object: {
        NSPropertyList::Dictionary entries;
        for (const auto& [key, item] : value.items())
            if (auto converted = toPropertyList(item, depth + 1))
                entries.emplace(key, std::move(*converted));
        return NSPropertyList::dictionary(std::move(entries));
    }
    }
    return std::nullopt;
}

std::string stringField(const json& object, const char* key, const std::string& where)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw Refusal{"\"" + where + key + "\" is not a string"};
    return it->get<std::string>();
}

} // namespace

std::optional<UNNotificationPayload> UNNotificationPayload::payloadWithJSON(std::string_view text, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<UNNotificationPayload> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    if (text.size() > maximumSize)
        return fail("payload of " + std::to_string(text.size()) + " bytes is over the " + std::to_string(maximumSize) + "-byte limit");

    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        return fail("payload is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const json::exception&) {
        // Numbers beyond a double's range and the like.
        return fail("payload is not valid JSON (a number out of range)");
    }
    if (!root.is_object())
        return fail("payload is not a JSON object");

    try {
        UNNotificationPayload payload;
        UNNotificationContent::Fields fields;

        if (auto aps = root.find("aps"); aps != root.end() && !aps->is_null()) {
            if (!aps->is_object())
                throw Refusal{"\"aps\" is not a dictionary"};
            if (auto alert = aps->find("alert"); alert != aps->end() && !alert->is_null()) {
                if (alert->is_string()) {
                    fields.body = alert->get<std::string>();
                } else if (alert->is_object()) {
                    fields.title = stringField(*alert, "title", "aps.alert.");
                    fields.subtitle = stringField(*alert, "subtitle", "aps.alert.");
                    fields.body = stringField(*alert, "body", "aps.alert.");
                } else {
                    throw Refusal{"\"aps.alert\" is neither a string nor a dictionary"};
                }
            }
            if (auto badge = aps->find("badge"); badge != aps->end() && !badge->is_null()) {
                if (!badge->is_number_integer() || badge->get<std::int64_t>() < 0)
                    throw Refusal{"\"aps.badge\" is not a whole number of 0 or more"};
                fields.badge = badge->get<std::int64_t>();
            }
            if (auto sound = aps->find("sound"); sound != aps->end() && !sound->is_null()) {
                if (sound->is_string())
                    fields.sound = sound->get<std::string>();
                else if (sound->is_object())
                    fields.sound = stringField(*sound, "name", "aps.sound.");
                else
                    throw Refusal{"\"aps.sound\" is neither a string nor a dictionary"};
                if (fields.sound->empty())
                    fields.sound.reset();
            }
            fields.categoryIdentifier = stringField(*aps, "category", "aps.");
            fields.threadIdentifier = stringField(*aps, "thread-id", "aps.");
            if (auto flag = aps->find("mutable-content"); flag != aps->end() && !flag->is_null()) {
                if (!flag->is_number())
                    throw Refusal{"\"aps.mutable-content\" is not a number"};
                payload.mutableContent_ = flag->get<double>() == 1.0;
            }
        }

        NSPropertyList::Dictionary userInfo;
        for (const auto& [key, value] : root.items()) {
            if (key == "aps")
                continue;
            if (auto converted = toPropertyList(value, 1))
                userInfo.emplace(key, std::move(*converted));
        }
        fields.userInfo = NSPropertyList::dictionary(std::move(userInfo));

        if (auto id = root.find("request-id"); id != root.end() && id->is_string() && !id->get<std::string>().empty())
            payload.requestIdentifier_ = id->get<std::string>();

        payload.content_ = UNNotificationContent::contentWithFields(std::move(fields));
        return payload;
    } catch (const Refusal& refusal) {
        return fail("payload refused: " + refusal.message);
    }
}
