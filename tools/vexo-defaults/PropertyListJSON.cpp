#include "PropertyListJSON.h"

#include "foundation/Base64.h"
#include "foundation/ISO8601Date.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Read and written here rather than through a JSON library, since JSON strings are UTF-16 at heart:
// "\ud83d" alone is valid JSON, and it is how a string with an unpaired surrogate is carried.

bool isTagKey(std::string_view key)
{
    return key == "$data" || key == "$date" || key == "$real" || key == "$dict";
}

class JSONWriter {
public:
    explicit JSONWriter(bool pretty) : pretty_(pretty) {}

    std::string write(const NSPropertyList& root)
    {
        value(root, 0);
        return std::move(out_);
    }

private:
    void newline(int depth)
    {
        if (!pretty_)
            return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void string(std::string_view s)
    {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                // Runs of well-formed UTF-8 go as they are; an unpaired surrogate as its escape.
                std::size_t end = i;
                while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80)
                    ++end;
                const std::string_view run = s.substr(i, end - i);
                if (NSString::isValidUTF8(run)) {
                    out_ += run;
                } else {
                    escapeIllFormed(run);
                }
                i = end;
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out_ += escape;
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++i;
        }
        out_ += '"';
    }

    // Code points as UTF-8, unpaired surrogates as escapes, other ill-formed bytes as U+FFFD.
    void escapeIllFormed(std::string_view run)
    {
        const std::u16string units = NSString::fromUTF8(run);
        for (std::size_t k = 0; k < units.size(); ++k) {
            const char16_t unit = units[k];
            const bool paired = unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF;
            if (paired) {
                out_ += NSString::toUTF8(units.substr(k, 2));
                ++k;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
                out_ += escape;
            } else {
                out_ += NSString::toUTF8(std::u16string_view(&unit, 1));
            }
        }
    }

    void tag(const char* name, const std::string& body, int depth)
    {
        out_ += '{';
        newline(depth + 1);
        string(name);
        out_ += pretty_ ? ": " : ":";
        out_ += body;
        newline(depth);
        out_ += '}';
    }

    static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
    // As a JSON number: the shortest digits that read back as the same double, and always with a
    // fraction or an exponent, so that it reads back as a real.
    static std::string number(double d) { return nlohmann::json(d).dump(); }

    void value(const NSPropertyList& v, int depth)
    {
        switch (v.type()) {
        case NSPropertyList::Type::String:
            string(*v.stringValue());
            break;
        case NSPropertyList::Type::Integer:
            out_ += v.integerValue() ? std::to_string(*v.integerValue()) : std::to_string(*v.unsignedIntegerValue());
            break;
        case NSPropertyList::Type::Real: {
            const double d = *v.realValue();
            if (std::isnan(d))
                tag("$real", quoted("nan"), depth);
            else if (std::isinf(d))
                tag("$real", quoted(d > 0 ? "inf" : "-inf"), depth);
            else
                out_ += number(d);
            break;
        }
        case NSPropertyList::Type::Boolean:
            out_ += *v.boolValue() ? "true" : "false";
            break;
        case NSPropertyList::Type::Data:
            tag("$data", quoted(Base64::encode(*v.dataValue())), depth);
            break;
        case NSPropertyList::Type::Date: {
            // ISO text where it reads back as the very double; else the seconds since 2001.
            const double interval = *v.dateTimeIntervalSinceReferenceDate();
            if (auto iso = ISO8601Date::stringFromReferenceDateInterval(interval))
                tag("$date", quoted(*iso), depth);
            else if (std::isnan(interval))
                tag("$date", quoted("nan"), depth);
            else if (std::isinf(interval))
                tag("$date", quoted(interval > 0 ? "inf" : "-inf"), depth);
            else
                tag("$date", number(interval), depth);
            break;
        }
        case NSPropertyList::Type::Array: {
            const auto& items = *v.arrayValue();
            out_ += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i)
                    out_ += ',';
                newline(depth + 1);
                value(items[i], depth + 1);
            }
            if (!items.empty())
                newline(depth);
            out_ += ']';
            break;
        }
        case NSPropertyList::Type::Dictionary: {
            const auto& entries = *v.dictionaryValue();
            // A dictionary that would read as a tag is wrapped in one.
            const bool wrapped = entries.size() == 1 && isTagKey(entries.begin()->first);
            if (wrapped) {
                out_ += '{';
                newline(depth + 1);
                string("$dict");
                out_ += pretty_ ? ": " : ":";
                ++depth;
            }
            out_ += '{';
            bool first = true;
            for (const auto& [key, item] : entries) {
                if (!first)
                    out_ += ',';
                first = false;
                newline(depth + 1);
                string(key);
                out_ += pretty_ ? ": " : ":";
                value(item, depth + 1);
            }
            if (!entries.empty())
                newline(depth);
            out_ += '}';
            if (wrapped) {
                newline(depth - 1);
                out_ += '}';
            }
            break;
        }
        }
    }

    bool pretty_;
    std::string out_;
};

class JSONReader {
public:
    JSONReader(std::string_view text, std::string* error) : s_(text), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        if (s_.starts_with("\xEF\xBB\xBF"))
            i_ = 3;
        skipSpace();
        auto parsed = value(0);
        if (!parsed)
            return std::nullopt;
        if (!parsed->tagError.empty()) {
            fail(error_, parsed->tagError);
            return std::nullopt;
        }
        skipSpace();
        if (i_ != s_.size()) {
            bad("unexpected text after the value");
            return std::nullopt;
        }
        return std::move(parsed->value);
    }

private:
    enum class Kind { String, Number, Literal, Array, Object, Tag };
    struct Parsed {
        NSPropertyList value;
        Kind kind;
        // For a tag, the object it was written as, should it be the body of a "$dict"; and why the
        // tag is malformed, which counts only when it is not.
        NSPropertyList::Dictionary asWritten = {};
        std::string tagError = {};
    };

    std::optional<Parsed> bad(std::string message)
    {
        if (error_) {
            const auto upTo = s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size()));
            const auto line = 1 + std::count(s_.begin(), upTo, '\n');
            *error_ = "malformed JSON: " + message + " (line " + std::to_string(line) + ")";
        }
        return std::nullopt;
    }

    std::optional<Parsed> refuse(std::string message)
    {
        fail(error_, std::move(message));
        return std::nullopt;
    }

    void skipSpace()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool literal(std::string_view word)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    std::optional<Parsed> value(int depth)
    {
        if (depth > NSPropertyListSerialization::kMaximumDepth)
            return refuse("JSON nested too deeply");
        if (i_ >= s_.size())
            return bad("unexpected end, expected a value");
        const char c = s_[i_];
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        if (c == '"') {
            auto text = string();
            if (!text)
                return std::nullopt;
            return Parsed{NSPropertyList::string(std::move(*text)), Kind::String};
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        if (literal("true"))
            return Parsed{NSPropertyList::boolean(true), Kind::Literal};
        if (literal("false"))
            return Parsed{NSPropertyList::boolean(false), Kind::Literal};
        if (literal("null"))
            return refuse("null has no property-list form");
        return bad("expected a value");
    }

    std::optional<Parsed> number()
    {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            return i_ - from;
        };
        if (s_[i_] == '-')
            ++i_;
        const std::size_t intStart = i_;
        const std::size_t intDigits = digits();
        if (intDigits == 0 || (intDigits > 1 && s_[intStart] == '0'))
            return bad("malformed number");
        bool isReal = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (digits() == 0)
                return bad("malformed number");
            isReal = true;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (digits() == 0)
                return bad("malformed number");
            isReal = true;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        const std::string shown = std::string(text.substr(0, 40)) + (text.size() > 40 ? "..." : "");
        if (!isReal) {
            if (auto n = NSPropertyListSerialization::integerWithString(text))
                return Parsed{std::move(*n), Kind::Number};
            return refuse("integer " + shown + " does not fit in 64 bits");
        }
        if (auto d = NSPropertyListSerialization::realWithString(text))
            return Parsed{NSPropertyList::real(*d), Kind::Number};
        return refuse("number " + shown + " is beyond the range of a double");
    }

    static int hexDigit(char c)
    {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }

    // Four hex digits after "\u" at i_.
    std::optional<char16_t> unit()
    {
        if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
            return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int d = hexDigit(s_[i_ + k]);
            if (d < 0)
                return std::nullopt;
            v = v * 16 + unsigned(d);
        }
        i_ += 6;
        return static_cast<char16_t>(v);
    }

    std::optional<std::string> string()
    {
        ++i_; // the opening quote
        std::string out;
        for (;;) {
            const std::size_t start = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            const std::string_view run = s_.substr(start, i_ - start);
            if (!NSString::isValidUTF8(run)) {
                bad("a string is not UTF-8");
                return std::nullopt;
            }
            out += run;
            if (i_ >= s_.size()) {
                bad("unterminated string");
                return std::nullopt;
            }
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c != '\\') {
                bad("a control character in a string");
                return std::nullopt;
            }
            if (i_ + 1 >= s_.size()) {
                bad("unterminated string");
                return std::nullopt;
            }
            const char e = s_[i_ + 1];
            if (e == 'u') {
                auto first = unit();
                if (!first) {
                    bad("malformed \\u escape");
                    return std::nullopt;
                }
                std::u16string units(1, *first);
                // A high surrogate pairs with a low one escaped right after it.
                if (*first >= 0xD800 && *first <= 0xDBFF) {
                    const std::size_t before = i_;
                    if (auto second = unit(); second && *second >= 0xDC00 && *second <= 0xDFFF)
                        units += *second;
                    else
                        i_ = before;
                }
                out += NSString::toGeneralizedUTF8(units);
                continue;
            }
            static constexpr std::string_view kEscapes = "\"\\/bfnrt";
            static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
            const std::size_t k = kEscapes.find(e);
            if (k == std::string_view::npos) {
                bad("unknown escape in a string");
                return std::nullopt;
            }
            out += kMeanings[k];
            i_ += 2;
        }
    }

    std::optional<Parsed> array(int depth)
    {
        ++i_;
        NSPropertyList::Array items;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return Parsed{NSPropertyList::array({}), Kind::Array};
        }
        for (;;) {
            skipSpace();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            if (!item->tagError.empty())
                return refuse(item->tagError);
            items.push_back(std::move(item->value));
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return Parsed{NSPropertyList::array(std::move(items)), Kind::Array};
            }
            return bad("expected ',' or ']'");
        }
    }

    std::optional<Parsed> object(int depth)
    {
        ++i_;
        NSPropertyList::Dictionary entries;
        std::optional<Parsed> only; // the one member's value, kept as parsed, for a tag
        std::size_t members = 0;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return Parsed{NSPropertyList::dictionary({}), Kind::Object};
        }
        std::string firstKey;
        std::string memberError;
        for (;;) {
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != '"')
                return bad("expected a key");
            auto key = string();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != ':')
                return bad("expected ':'");
            ++i_;
            skipSpace();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            if (memberError.empty())
                memberError = item->tagError;
            // The first member waits: it may be a tag, whose body must not be copied.
            if (members++ == 0) {
                firstKey = std::move(*key);
                only = std::move(*item);
            } else {
                if (members == 2)
                    entries.insert_or_assign(firstKey, std::move(only->value));
                entries.insert_or_assign(std::move(*key), std::move(item->value));
            }
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                break;
            }
            return bad("expected ',' or '}'");
        }
        if (members == 1 && isTagKey(firstKey)) {
            std::string why;
            auto tagged = tag(firstKey, *only, why);
            NSPropertyList::Dictionary asWritten;
            asWritten.emplace(std::move(firstKey), std::move(only->value));
            return Parsed{tagged ? std::move(*tagged) : NSPropertyList(), Kind::Tag, std::move(asWritten), std::move(why)};
        }
        if (members == 1)
            entries.emplace(std::move(firstKey), std::move(only->value));
        if (!memberError.empty())
            return refuse(memberError);
        return Parsed{NSPropertyList::dictionary(std::move(entries)), Kind::Object};
    }

    std::optional<NSPropertyList> tag(const std::string& name, const Parsed& body, std::string& why)
    {
        auto no = [&](std::string message) -> std::optional<NSPropertyList> {
            why = std::move(message);
            return std::nullopt;
        };
        if (name == "$dict") {
            if (body.kind == Kind::Tag)
                return NSPropertyList::dictionary(body.asWritten);
            if (body.kind != Kind::Object)
                return no("\"$dict\" must hold an object");
            return body.value;
        }
        if (name == "$date" && body.kind == Kind::Number) {
            const NSPropertyList& n = body.value;
            return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(n.realValue()      ? *n.realValue()
                                                                          : n.integerValue() ? double(*n.integerValue())
                                                                                             : double(*n.unsignedIntegerValue()));
        }
        if (body.kind != Kind::String)
            return no("\"" + name + "\" must hold a string");
        const std::string& text = *body.value.stringValue();
        if (name == "$data") {
            if (auto bytes = Base64::decode(text))
                return NSPropertyList::data(std::move(*bytes));
            return no("\"$data\" is not valid base64");
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const std::optional<double> special = text == "nan" ? nan : text == "inf" ? inf : text == "-inf" ? -inf : std::optional<double>();
        if (name == "$date") {
            if (auto interval = ISO8601Date::referenceDateIntervalFromString(text))
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*interval);
            if (special)
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*special);
            return no("\"$date\" is not an ISO 8601 date and time with a zone: \"" + text + "\"");
        }
        if (special)
            return NSPropertyList::real(*special);
        return no("\"$real\" must be \"nan\", \"inf\" or \"-inf\"");
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string* error_;
};

} // namespace

std::optional<NSPropertyList> PropertyListJSON::read(std::string_view text, std::string* error) { return JSONReader(text, error).read(); }

std::string PropertyListJSON::write(const NSPropertyList& value, bool pretty) { return JSONWriter(pretty).write(value); }
