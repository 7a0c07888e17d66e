#include "foundation/NSPropertyListSerialization.h"

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Property lists come from other processes and files; a hostile one must not exhaust the stack.
constexpr int kMaximumDepth = 512;

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kPlistEpoch = 978'307'200.0;

// One rounding from whole microseconds, so a date read back equals the date that was written.
NSDate dateFromMicroseconds(std::int64_t micros)
{
    return NSDate::dateWithTimeIntervalSince1970(double(micros) / 1e6);
}

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// ---- libplist <-> NSPropertyList -------------------------------------------------------------

plist_t toPlist(const NSPropertyList& value)
{
    switch (value.type()) {
    case NSPropertyList::Type::String:
        return plist_new_string(value.stringValue()->c_str());
    case NSPropertyList::Type::Integer:
        return plist_new_uint(static_cast<std::uint64_t>(*value.integerValue()));
    case NSPropertyList::Type::Real:
        return plist_new_real(*value.realValue());
    case NSPropertyList::Type::Boolean:
        return plist_new_bool(*value.boolValue() ? 1 : 0);
    case NSPropertyList::Type::Data: {
        const auto* data = value.dataValue();
        return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
    }
    case NSPropertyList::Type::Date: {
        // libplist holds dates as 32-bit seconds since 2001 plus microseconds.
        constexpr std::int64_t kMin = std::int64_t(std::numeric_limits<std::int32_t>::min()) * 1'000'000;
        constexpr std::int64_t kMax = std::int64_t(std::numeric_limits<std::int32_t>::max()) * 1'000'000 + 999'999;
        double t = (value.dateValue()->timeIntervalSince1970() - kPlistEpoch) * 1e6;
        if (std::isnan(t))
            t = 0;
        t = std::clamp(t, double(kMin), double(kMax));
        std::int64_t micros = std::clamp(static_cast<std::int64_t>(std::llround(t)), kMin, kMax);
        std::int64_t seconds = micros / 1'000'000;
        micros %= 1'000'000;
        if (micros < 0) {
            micros += 1'000'000;
            --seconds;
        }
        return plist_new_date(static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(micros));
    }
    case NSPropertyList::Type::Array: {
        plist_t array = plist_new_array();
        for (const auto& item : *value.arrayValue())
            plist_array_append_item(array, toPlist(item));
        return array;
    }
    case NSPropertyList::Type::Dictionary: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : *value.dictionaryValue())
            plist_dict_set_item(dict, key.c_str(), toPlist(item));
        return dict;
    }
    }
    return plist_new_string("");
}

std::optional<NSPropertyList> fromPlist(plist_t node, int depth, std::string* error)
{
    if (depth > kMaximumDepth) {
        fail(error, "property list nested too deeply");
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return NSPropertyList::boolean(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return NSPropertyList::integer(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return NSPropertyList::real(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        return NSPropertyList::string(p ? std::string(p, length) : std::string());
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        return NSPropertyList::data(p ? NSPropertyList::Data(bytes, bytes + length) : NSPropertyList::Data());
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        return NSPropertyList::date(dateFromMicroseconds((std::int64_t(seconds) + std::int64_t(kPlistEpoch)) * 1'000'000 + micros));
    }
    case PLIST_ARRAY: {
        NSPropertyList::Array items;
        const std::uint32_t n = plist_array_get_size(node);
        items.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto item = fromPlist(plist_array_get_item(node, i), depth + 1, error);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
        }
        return NSPropertyList::array(std::move(items));
    }
    case PLIST_DICT: {
        NSPropertyList::Dictionary entries;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, MallocDeleter> iterOwner(it);
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &rawKey, &item);
            std::unique_ptr<char, MallocDeleter> key(rawKey);
            if (!item)
                break;
            auto converted = fromPlist(item, depth + 1, error);
            if (!converted)
                return std::nullopt;
            entries.insert_or_assign(std::string(key ? key.get() : ""), std::move(*converted));
        }
        return NSPropertyList::dictionary(std::move(entries));
    }
    case PLIST_UID:
        fail(error, "property list holds a keyed-archive reference, which is not a property-list value");
        return std::nullopt;
    case PLIST_NONE:
    default:
        fail(error, "property list holds a null, which is not a property-list value");
        return std::nullopt;
    }
}

// ---- base64 -----------------------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const NSPropertyList::Data& data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(data[i + 1]) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict apart from whitespace, which wrapped base64 commonly carries.
std::optional<NSPropertyList::Data> base64Decode(std::string_view text)
{
    NSPropertyList::Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        } else
            return std::nullopt;
        if (padding)
            return std::nullopt; // data after padding
        ++symbols;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xFF));
        }
    }
    if (symbols % 4 != 0 || padding > 2 || (padding && bits == 0))
        return std::nullopt;
    if ((acc & ((1u << bits) - 1)) != 0)
        return std::nullopt; // non-canonical trailing bits
    return out;
}

// ---- ISO 8601 ---------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// ---- JSON <-> NSPropertyList ------------------------------------------------------------------

using nlohmann::json;

bool isTagKey(std::string_view key)
{
    return key == "$data" || key == "$date" || key == "$real" || key == "$dict";
}

json toJSON(const NSPropertyList& value)
{
    switch (value.type()) {
    case NSPropertyList::Type::String:
        return *value.stringValue();
    case NSPropertyList::Type::Integer:
        return *value.integerValue();
    case NSPropertyList::Type::Real: {
        double v = *value.realValue();
        if (std::isnan(v))
            return json{{"$real", "nan"}};
        if (std::isinf(v))
            return json{{"$real", v > 0 ? "inf" : "-inf"}};
        return v;
    }
    case NSPropertyList::Type::Boolean:
        return *value.boolValue();
    case NSPropertyList::Type::Data:
        return json{{"$data", base64Encode(*value.dataValue())}};
    case NSPropertyList::Type::Date:
        return json{{"$date", NSPropertyListSerialization::ISO8601StringFromDate(*value.dateValue())}};
    case NSPropertyList::Type::Array: {
        json array = json::array();
        for (const auto& item : *value.arrayValue())
            array.push_back(toJSON(item));
        return array;
    }
    case NSPropertyList::Type::Dictionary: {
        json object = json::object();
        const auto& dict = *value.dictionaryValue();
        for (const auto& [key, item] : dict)
            object[key] = toJSON(item);
        if (dict.size() == 1 && isTagKey(dict.begin()->first))
            return json{{"$dict", std::move(object)}};
        return object;
    }
    }
    return nullptr;
}

std::optional<NSPropertyList> fromJSON(const json& j, int depth, std::string* error);

std::optional<NSPropertyList> dictionaryFromJSON(const json& object, int depth, std::string* error)
{
    NSPropertyList::Dictionary entries;
    for (const auto& [key, item] : object.items()) {
        auto converted = fromJSON(item, depth + 1, error);
        if (!converted)
            return std::nullopt;
        entries.insert_or_assign(key, std::move(*converted));
    }
    return NSPropertyList::dictionary(std::move(entries));
}

std::optional<NSPropertyList> tagFromJSON(const std::string& tag, const json& body, int depth, std::string* error)
{
    if (tag == "$dict") {
        if (!body.is_object()) {
            fail(error, "\"$dict\" must hold an object");
            return std::nullopt;
        }
        return dictionaryFromJSON(body, depth, error);
    }
    if (!body.is_string()) {
        fail(error, "\"" + tag + "\" must hold a string");
        return std::nullopt;
    }
    const auto& text = body.get_ref<const std::string&>();
    if (tag == "$data") {
        if (auto bytes = base64Decode(text))
            return NSPropertyList::data(std::move(*bytes));
        fail(error, "\"$data\" is not valid base64");
        return std::nullopt;
    }
    if (tag == "$date") {
        if (auto date = NSPropertyListSerialization::dateFromISO8601String(text))
            return NSPropertyList::date(*date);
        fail(error, "\"$date\" is not an ISO 8601 date and time with a zone: \"" + text + "\"");
        return std::nullopt;
    }
    if (text == "nan")
        return NSPropertyList::real(std::numeric_limits<double>::quiet_NaN());
    if (text == "inf")
        return NSPropertyList::real(std::numeric_limits<double>::infinity());
    if (text == "-inf")
        return NSPropertyList::real(-std::numeric_limits<double>::infinity());
    fail(error, "\"$real\" must be \"nan\", \"inf\" or \"-inf\"");
    return std::nullopt;
}

std::optional<NSPropertyList> fromJSON(const json& j, int depth, std::string* error)
{
    if (depth > kMaximumDepth) {
        fail(error, "JSON nested too deeply");
        return std::nullopt;
    }
    switch (j.type()) {
    case json::value_t::string:
        return NSPropertyList::string(j.get<std::string>());
    case json::value_t::boolean:
        return NSPropertyList::boolean(j.get<bool>());
    case json::value_t::number_integer:
        return NSPropertyList::integer(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
        auto v = j.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            fail(error, "integer " + std::to_string(v) + " does not fit in 64 bits");
            return std::nullopt;
        }
        return NSPropertyList::integer(static_cast<std::int64_t>(v));
    }
    case json::value_t::number_float:
        return NSPropertyList::real(j.get<double>());
    case json::value_t::array: {
        NSPropertyList::Array items;
        items.reserve(j.size());
        for (const auto& item : j) {
            auto converted = fromJSON(item, depth + 1, error);
            if (!converted)
                return std::nullopt;
            items.push_back(std::move(*converted));
        }
        return NSPropertyList::array(std::move(items));
    }
    case json::value_t::object:
        if (j.size() == 1 && isTagKey(j.begin().key()))
            return tagFromJSON(j.begin().key(), j.begin().value(), depth, error);
        return dictionaryFromJSON(j, depth, error);
    case json::value_t::null:
        fail(error, "null has no property-list form");
        return std::nullopt;
    default:
        fail(error, "JSON value has no property-list form");
        return std::nullopt;
    }
}

// Counts nesting without recursion, so over-deep JSON is refused before the parser builds it.
bool jsonNestingWithinLimit(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaximumDepth)
                return false;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

} // namespace

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithData(std::span<const std::uint8_t> data, std::string* error)
{
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail(error, "property list too large");
        return std::nullopt;
    }
    const char* bytes = reinterpret_cast<const char*>(data.data());
    const auto length = static_cast<std::uint32_t>(data.size());
    constexpr std::string_view kBinaryMagic = "bplist00";

    plist_t root = nullptr;
    bool binary = false;
    if (data.size() >= kBinaryMagic.size() && std::memcmp(bytes, kBinaryMagic.data(), kBinaryMagic.size()) == 0) {
        binary = true;
        plist_from_bin(bytes, length, &root);
    } else {
        std::size_t i = 0;
        if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
            i = 3;
        while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
            ++i;
        if (i >= data.size() || data[i] != '<') {
            fail(error, data.empty() ? "empty input is not a property list" : "neither an XML nor a binary property list");
            return std::nullopt;
        }
        plist_from_xml(bytes, length, &root);
    }
    PlistPtr owner(root);
    if (!root) {
        fail(error, binary ? "malformed binary property list" : "malformed XML property list");
        return std::nullopt;
    }
    return fromPlist(root, 0, error);
}

std::vector<std::uint8_t> NSPropertyListSerialization::dataWithPropertyList(const NSPropertyList& value, Format format)
{
    PlistPtr root(toPlist(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    if (format == Format::Binary)
        plist_to_bin(root.get(), &out, &length);
    else
        plist_to_xml(root.get(), &out, &length);
    std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + (out ? length : 0));
    if (format == Format::Binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    return bytes;
}

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithJSON(std::string_view text, std::string* error)
{
    if (!jsonNestingWithinLimit(text)) {
        fail(error, "JSON nested too deeply");
        return std::nullopt;
    }
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // nlohmann's messages begin with "[json.exception.parse_error.101] "; keep what follows.
        std::string message = e.what();
        if (auto pos = message.find("] "); pos != std::string::npos)
            message.erase(0, pos + 2);
        fail(error, "malformed JSON: " + message);
        return std::nullopt;
    }
    return fromJSON(parsed, 0, error);
}

std::string NSPropertyListSerialization::JSONWithPropertyList(const NSPropertyList& value, bool pretty)
{
    return toJSON(value).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::string NSPropertyListSerialization::ISO8601StringFromDate(NSDate date)
{
    double t = date.timeIntervalSince1970();
    if (std::isnan(t))
        t = 0;
    // Microseconds in 64 bits reach some 290,000 years either side of 1970.
    constexpr double kLimit = 9.0e12;
    t = std::clamp(t, -kLimit, kLimit);
    auto totalMicros = static_cast<std::int64_t>(std::llround(t * 1e6));
    std::int64_t seconds = totalMicros / 1'000'000;
    std::int64_t micros = totalMicros % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);

    char buffer[64];
    int n;
    if (year >= 0 && year <= 9999)
        n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
    else
        n = std::snprintf(buffer, sizeof buffer, "%+05lld", static_cast<long long>(year));
    n += std::snprintf(buffer + n, sizeof buffer - n, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                       static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                       static_cast<long long>(secondOfDay % 60));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (micros) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros));
        std::string digits(fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

std::optional<NSDate> NSPropertyListSerialization::dateFromISO8601String(std::string_view s)
{
    std::size_t i = 0;
    auto digits = [&](std::size_t count, std::int64_t& value) {
        if (i + count > s.size())
            return false;
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        i += count;
        return true;
    };
    auto literal = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };

    std::int64_t sign = 1;
    std::int64_t year = 0;
    if (literal('+') || (s.starts_with('-') && (sign = -1, ++i, true))) {
        // Expanded years carry a sign and at least four digits.
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9)
            year = year * 10 + (s[i++] - '0');
        if (i - start < 4)
            return std::nullopt;
        year *= sign;
    } else if (!digits(4, year)) {
        return std::nullopt;
    }
    std::int64_t month, day, hour, minute, second;
    if (!literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) || !literal('T') || !digits(2, hour) ||
        !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, unsigned(month)) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::int64_t micros = 0;
    if (literal('.')) {
        std::size_t start = i;
        std::int64_t scale = 100'000;
        std::int64_t roundDigit = -1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (scale > 0) {
                micros += (s[i] - '0') * scale;
                scale /= 10;
            } else if (roundDigit < 0) {
                roundDigit = s[i] - '0';
            }
            ++i;
        }
        if (i == start)
            return std::nullopt;
        if (roundDigit >= 5)
            ++micros;
    }

    std::int64_t offsetSeconds = 0;
    if (literal('Z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        std::int64_t offsetSign = s[i] == '-' ? -1 : 1;
        ++i;
        std::int64_t oh, om;
        if (!digits(2, oh))
            return std::nullopt;
        literal(':');
        if (!digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = offsetSign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    std::int64_t seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return dateFromMicroseconds(seconds * 1'000'000 + micros);
}
