#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The archive an object is decoded from: one JSON object of the bundle's interface file.
// Keys that are missing or of the wrong type decode as absent.
class NSCoder {
public:
    explicit NSCoder(nlohmann::json object) : object_(std::move(object)) {}

    bool containsValueForKey(std::string_view key) const { return object_.is_object() && object_.contains(key); }
    std::optional<std::string> decodeStringForKey(std::string_view key) const
    {
        auto* v = find(key);
        return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    }
    std::optional<double> decodeDoubleForKey(std::string_view key) const
    {
        auto* v = find(key);
        return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
    }
    std::optional<bool> decodeBoolForKey(std::string_view key) const
    {
        auto* v = find(key);
        return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
    }
    const nlohmann::json* find(std::string_view key) const
    {
        if (!object_.is_object())
            return nullptr;
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    const nlohmann::json& object() const { return object_; }

private:
    nlohmann::json object_;
};
