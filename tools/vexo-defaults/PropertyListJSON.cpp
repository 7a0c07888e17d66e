/*
 * Turns JSON text into a property list with a recursive-descent parser that moves one cursor over
 * the text, and turns a property list into text through PropertyListJSONWriter. value() chooses a
 * method by the first character, and array() and object() call it again for what they hold.
 * Failure travels up as an empty optional, with the message stored where the trouble was found. A
 * one-member object with a tag key is converted to the type it names; when that conversion fails,
 * the reason rides along in the result, because an enclosing "$dict" can still make the object a
 * plain dictionary.
 */
#include "PropertyListJSON.h"

#include "PropertyListJSONWriter.h"

#include "foundation/Base64.h"
#include "foundation/ISO8601Date.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A caller may pass no error string, and then only the empty result tells of the failure.
bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Read here rather than through a JSON library, since JSON strings are UTF-16 at heart: "\ud83d"
// alone is valid JSON, and it is how a string with an unpaired surrogate is carried.

bool isTagKey(std::string_view key)
{
    // Any other key, even one starting with "$", leaves a one-member object an ordinary
    // dictionary.
    return key == "$data" || key == "$date" || key == "$real" || key == "$dict";
}

// The whole text in memory, for a caller that wants it as a string.
class StringOutput final : public ByteOutput {
public:
    StringOutput() : ByteOutput(4096) {}
    std::string text;

private:
    bool drain(std::string_view piece) override
    {
        text += piece;
        return true;
    }
};

// Each parsing method starts with i_ on the first character of its piece and, on success, leaves
// it just past the last one. The reader holds only a view, so the text must outlive it, and the
// cursor is not reset, so one reader serves one read().
class JSONReader {
public:
    JSONReader(std::string_view text, std::string* error) : s_(text), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        // A leading UTF-8 byte order mark is three bytes and not JSON whitespace, so value() would
        // reject it.
        if (s_.starts_with("\xEF\xBB\xBF"))
            i_ = 3;
        skipSpace();
        auto parsed = value(0);
        if (!parsed)
            return std::nullopt;
        // At the top level there is no enclosing "$dict" to excuse a malformed tag, so it becomes
        // an error here.
        if (!parsed->tagError.empty()) {
            fail(error_, parsed->tagError);
            return std::nullopt;
        }
        skipSpace();
        // For "1 2" the cursor stops at the 2 and the whole text is refused, rather than read as
        // 1.
        if (i_ != s_.size()) {
            bad("unexpected text after the value");
            return std::nullopt;
        }
        return std::move(parsed->value);
    }

private:
    // Records how a value was written, which the value alone cannot tell: {"$real": "nan"} and 1.5
    // both give a real, but only the second is a Number that "$date" accepts.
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

    // For input refused for its meaning or depth rather than its grammar; the message carries no
    // line number.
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

    // The cursor moves only on a match, so value() can try one word after another. What follows is
    // not looked at: "truex" gives true and leaves the x for the caller to reject.
    bool literal(std::string_view word)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    std::optional<Parsed> value(int depth)
    {
        // Each level of array or object adds one, which bounds the recursion and so the stack that
        // hostile or broken input can use up.
        if (depth > NSPropertyListSerialization::kMaximumDepth)
            return refuse("JSON nested too deeply");
        // Must come before s_[i_] is read; it also catches text that is empty or ends after a
        // comma or colon.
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
        // Recognized only so that valid JSON gets a more telling message than "expected a value".
        if (literal("null"))
            return refuse("null has no property-list form");
        return bad("expected a value");
    }

    // Checks the grammar itself before any conversion, noting on the way whether there is a
    // fraction or an exponent. That alone decides the type: 6 is an integer, while 6.0 and 6e0 are
    // reals.
    std::optional<Parsed> number()
    {
        const std::size_t start = i_;
        // Returns how many digits it passed; zero is left for the caller to judge.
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
        // Refuses a lone "-" and leading zeros such as "007", while a single "0" passes.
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
        // Keeps an endless run of digits from flooding the error message.
        const std::string shown = std::string(text.substr(0, 40)) + (text.size() > 40 ? "..." : "");
        if (!isReal) {
            if (auto n = NSPropertyListSerialization::integerWithString(text))
                return Parsed{std::move(*n), Kind::Number};
            // An oversized integer is not turned into a real, which would change its type and
            // could lose digits.
            return refuse("integer " + shown + " does not fit in 64 bits");
        }
        if (auto d = NSPropertyListSerialization::realWithString(text))
            return Parsed{NSPropertyList::real(*d), Kind::Number};
        return refuse("number " + shown + " is beyond the range of a double");
    }

    static int hexDigit(char c)
    {
        // Gives -1 for a character that is no hex digit; 'b' gives 11.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }

    // Four hex digits after "\u" at i_.
    std::optional<char16_t> unit()
    {
        // An escape takes six characters, so this one check covers the reads below. The cursor
        // moves only on success, which lets string() probe for a second escape.
        if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
            return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int d = hexDigit(s_[i_ + k]);
            if (d < 0)
                return std::nullopt;
            // For the digits 00e9, v goes 0, 0, 14, 233.
            v = v * 16 + unsigned(d);
        }
        i_ += 6;
        return static_cast<char16_t>(v);
    }

    // Copies stretches without escapes whole and decodes the escapes between them. The result is
    // UTF-8, except that an unpaired surrogate is kept in generalized UTF-8. On failure the error
    // is already set.
    std::optional<std::string> string()
    {
        ++i_; // the opening quote
        std::string out;
        for (;;) {
            const std::size_t start = i_;
            // Without the cast, a byte from 0x80 up would be negative where char is signed and
            // would pass for a control character.
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            const std::string_view run = s_.substr(start, i_ - start);
            // The bytes that end a run are ASCII, so no multi-byte character can be split between
            // two checks.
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
                // Both halves of a pair are converted together, to give one four-byte character
                // instead of two separate surrogates.
                out += NSString::toGeneralizedUTF8(units);
                continue;
            }
            // The two strings run in parallel: 'n' is at index 5 in the first, and index 5 of the
            // second is the newline.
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
        // The empty array is handled before the loop, which insists on an item after each comma;
        // so "[]" is accepted but "[1,]" fails in value() at the bracket.
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return Parsed{NSPropertyList::array({}), Kind::Array};
        }
        for (;;) {
            skipSpace();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            // Only the direct body of a "$dict" may be a malformed tag, so for an array item the
            // error is final.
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

    // Whether this is a tag is settled only after the closing brace, since a tag key counts only
    // when it is the sole member: {"$real": "nan", "x": 1} is a plain dictionary.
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
            // The first malformed member is the one reported; later ones do not replace it.
            if (memberError.empty())
                memberError = item->tagError;
            // The first member waits: it may be a tag, whose body must not be copied.
            if (members++ == 0) {
                firstKey = std::move(*key);
                only = std::move(*item);
            } else {
                // A second member rules out a tag, so the waiting first one goes in now, before
                // the second. With that order the later of two equal keys wins: {"a": 1, "a": 2}
                // gives 2.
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
            // tag() reads the body, so it must run before the body is moved into asWritten.
            auto tagged = tag(firstKey, *only, why);
            NSPropertyList::Dictionary asWritten;
            asWritten.emplace(std::move(firstKey), std::move(only->value));
            return Parsed{tagged ? std::move(*tagged) : NSPropertyList(), Kind::Tag, std::move(asWritten), std::move(why)};
        }
        // With no second member, the first is still waiting in `only`.
        if (members == 1)
            entries.emplace(std::move(firstKey), std::move(only->value));
        if (!memberError.empty())
            return refuse(memberError);
        return Parsed{NSPropertyList::dictionary(std::move(entries)), Kind::Object};
    }

    // Leaves the body as it is, since object() still needs it afterwards. A failure goes into
    // `why` and not into the reader's error, because it may yet turn out not to matter.
    std::optional<NSPropertyList> tag(const std::string& name, const Parsed& body, std::string& why)
    {
        auto no = [&](std::string message) -> std::optional<NSPropertyList> {
            why = std::move(message);
            return std::nullopt;
        };
        if (name == "$dict") {
            // The body looked like a tag, so its written form is taken instead of its converted
            // value. {"$dict": {"$data": 5}} is thus a dictionary holding 5 under "$data", though
            // that tag alone would be malformed.
            if (body.kind == Kind::Tag)
                return NSPropertyList::dictionary(body.asWritten);
            if (body.kind != Kind::Object)
                return no("\"$dict\" must hold an object");
            // A wrapper that was not needed is accepted too: {"$dict": {"a": 1}} reads the same as
            // {"a": 1}.
            return body.value;
        }
        if (name == "$date" && body.kind == Kind::Number) {
            const NSPropertyList& n = body.value;
            // The unsigned form comes last, for integers above 2^63-1 that the signed one cannot
            // hold. Large integers are rounded to the nearest double.
            return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(n.realValue()      ? *n.realValue()
                                                                          : n.integerValue() ? double(*n.integerValue())
                                                                                             : double(*n.unsignedIntegerValue()));
        }
        // This makes {"$real": 1.5} malformed; a finite real is written as a bare number.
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
        // Only these exact spellings count, so a "$real" of "NaN" or "+inf" is refused.
        const std::optional<double> special = text == "nan" ? nan : text == "inf" ? inf : text == "-inf" ? -inf : std::optional<double>();
        if (name == "$date") {
            if (auto interval = ISO8601Date::referenceDateIntervalFromString(text))
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*interval);
            if (special)
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*special);
            return no("\"$date\" is not an ISO 8601 date and time with a zone: \"" + text + "\"");
        }
        // object() calls with tag keys only and the others have returned by now, so the name here
        // is "$real".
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

std::string PropertyListJSON::write(const NSPropertyList& value, bool pretty)
{
    StringOutput out;
    PropertyListJSONWriter(out, pretty).value(value);
    // The last of the text may still be in the output's buffer, so the flush must come before
    // `text` is taken.
    out.flush();
    return std::move(out.text);
}
