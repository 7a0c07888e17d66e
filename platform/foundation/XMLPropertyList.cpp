/*
 * Turns a property list into XML bytes, and XML text back into a property list. Writing walks the
 * value through an XMLPropertyListWriter into memory. Reading is a recursive descent with one
 * cursor over the text: skipMisc() passes what carries no value, next() reads a tag, content()
 * reads the text of a leaf element, and parse() builds values from them. The low-level steps
 * record a reason and fail; parse() and read() then call bad(), which turns that reason into the
 * caller's message with a line number.
 */
#include "foundation/XMLPropertyList.h"

#include "foundation/Base64.h"
#include "foundation/ISO8601Date.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"
#include "foundation/XMLPropertyListWriter.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <limits>

namespace {

// The whole document in memory, for a caller that wants its bytes.
class MemoryOutput final : public ByteOutput {
public:
    MemoryOutput() : ByteOutput(4096) {}
    std::vector<std::uint8_t> bytes;

private:
    bool drain(std::string_view piece) override
    {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    }
};

// With Refuse, a value that XML cannot hold gives nullopt and the writer's reason in *refusal, if
// the caller passed one. With Approximate the writer never refuses, so the result is always
// engaged; write() relies on that.
std::optional<std::vector<std::uint8_t>> writeXML(const NSPropertyList& value, XMLPropertyListWriter::Unwritable unwritable,
                                                  std::string* refusal)
{
    MemoryOutput out;
    XMLPropertyListWriter writer(out, unwritable);
    writer.value(value);
    if (writer.refused()) {
        if (refusal)
            *refusal = writer.refusal();
        return std::nullopt;
    }
    // The tail must be written before the flush, and the flush must come before the bytes are
    // taken, or text still held in the output's buffer would be missing from the result.
    writer.finish();
    out.flush();
    return std::move(out.bytes);
}

// The property-list subset of XML: a declaration, a document type, comments and processing
// instructions are skipped; CDATA sections and character references are read in text.
class XMLReader {
public:
    // Both the cursor's text and the tag names are views of the caller's characters, so the text
    // must outlive the reader. A null error is allowed and turns messages off.
    XMLReader(std::string_view text, std::string* error) : s_(text), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        // A UTF-8 byte order mark is accepted at the very start only; anywhere else between
        // elements its bytes are neither space nor markup, and next() fails on them.
        if (s_.starts_with("\xEF\xBB\xBF"))
            i_ = 3;
        Tag tag;
        if (!skipMisc() || !next(tag))
            return bad();
        // The <plist> wrapper is optional: a document that is just <string>a</string> reads as
        // well. When the wrapper was opened, it must hold exactly one value and be closed after
        // it.
        bool wrapped = false;
        if (tag.name == "plist" && !tag.closing) {
            if (tag.empty)
                return bad("<plist> holds no value");
            wrapped = true;
            if (!skipMisc() || !next(tag))
                return bad();
        }
        // No bad() here on failure: parse() has already written the message, and a second call
        // would replace it with a vaguer one.
        auto value = parse(tag, 0);
        if (!value)
            return std::nullopt;
        if (wrapped && (!skipMisc() || !next(tag) || !tag.closing || tag.name != "plist"))
            return bad("expected </plist>");
        // Trailing space and comments are fine, but the cursor must then stand at the end, so a
        // second root element is refused.
        if (!skipMisc() || i_ != s_.size())
            return bad("unexpected content after the property list");
        return value;
    }

private:
    struct Tag {
        std::string_view name;
        bool closing = false;
        bool empty = false;
    };

    std::optional<NSPropertyList> bad(std::string message = {})
    {
        if (!error_)
            return std::nullopt;
        if (message.empty())
            message = reason_.empty() ? "unexpected end" : reason_;
        const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
        *error_ = "malformed XML property list: " + message + " (line " + std::to_string(line) + ")";
        return std::nullopt;
    }

    // For the steps that return bool: it stores the reason and yields false, leaving the cursor
    // where the fault was met so that bad() can name the line.
    bool expectFail(const char* message)
    {
        reason_ = message;
        return false;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // Bytes from 0x80 up count as name characters, so a UTF-8 name is taken whole without being
    // decoded. It then matches no known element and is reported by name.
    static bool isNameCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' ||
               c == '.' || static_cast<unsigned char>(c) >= 0x80;
    }

    bool skipTo(std::string_view end)
    {
        std::size_t at = s_.find(end, i_);
        if (at == std::string_view::npos)
            return expectFail("unterminated markup");
        i_ = at + end.size();
        return true;
    }

    // Whitespace, comments, processing instructions and the document type.
    bool skipMisc()
    {
        for (;;) {
            while (i_ < s_.size() && isSpace(s_[i_]))
                ++i_;
            std::string_view rest = s_.substr(i_);
            if (rest.starts_with("<!--")) {
                if (!skipTo("-->"))
                    return false;
            } else if (rest.starts_with("<?")) {
                if (!skipTo("?>"))
                    return false;
            } else if (rest.starts_with("<!DOCTYPE")) {
                // An internal subset in brackets holds declarations with their own '>'. In
                // <!DOCTYPE plist [<!ENTITY a "b">]> the first '>' is passed at depth 1, and the
                // last one, back at depth 0, ends the markup. Entities declared there are not
                // recorded, so reference() does not know them.
                int brackets = 0;
                for (; i_ < s_.size(); ++i_) {
                    if (s_[i_] == '[')
                        ++brackets;
                    else if (s_[i_] == ']')
                        --brackets;
                    else if (s_[i_] == '>' && brackets <= 0)
                        break;
                }
                if (i_ == s_.size())
                    return expectFail("unterminated document type");
                ++i_;
            } else {
                return true;
            }
        }
    }

    // The cursor must stand on '<', so callers run skipMisc() first. On success it stands just
    // after '>'. The tag may be an opening, closing or empty one; the caller decides which of
    // these it accepts.
    bool next(Tag& tag)
    {
        if (i_ >= s_.size() || s_[i_] != '<')
            return expectFail(i_ >= s_.size() ? "unexpected end" : "expected an element");
        ++i_;
        tag = Tag();
        if (i_ < s_.size() && s_[i_] == '/') {
            tag.closing = true;
            ++i_;
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && isNameCharacter(s_[i_]))
            ++i_;
        if (i_ == start)
            return expectFail("expected an element name");
        tag.name = s_.substr(start, i_ - start);
        // Attributes are allowed and ignored; quoted values may hold '>'.
        char quote = 0;
        // Whatever follows the name is passed up to the first '>' outside quotes, so </dict >
        // closes a <dict>. The slash of an empty element is looked for just before that '>', which
        // keeps a slash inside a quoted value from counting. A '<' outside quotes means the tag
        // was never ended.
        for (; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                if (tag.closing)
                    return expectFail("attributes in a closing tag");
                quote = c;
            } else if (c == '>') {
                tag.empty = !tag.closing && s_[i_ - 1] == '/';
                ++i_;
                return true;
            } else if (c == '<') {
                break;
            }
        }
        return expectFail("unterminated tag");
    }

    // The text of an element whose opening tag was just read, up to and including its end tag.
    std::optional<std::string> content(const Tag& open)
    {
        std::string out;
        if (open.empty)
            return out;
        for (;;) {
            // Plain runs are copied in one piece up to the next character with a meaning of its
            // own. A bare '>' is not one of them and stays in the text.
            std::size_t stop = s_.find_first_of("<&\r", i_);
            if (stop == std::string_view::npos) {
                i_ = s_.size();
                reason_ = "unexpected end";
                return std::nullopt;
            }
            out.append(s_.substr(i_, stop - i_));
            i_ = stop;
            const std::string_view rest = s_.substr(i_);
            if (rest[0] == '\r') {
                // Line ends read as one newline, as XML defines.
                out += '\n';
                i_ += rest.starts_with("\r\n") ? 2 : 1;
            } else if (rest[0] == '&') {
                if (!reference(out))
                    return std::nullopt;
            } else if (rest.starts_with("<![CDATA[")) {
                // 9 is the length of the opening mark. For <![CDATA[a<b]]> at position 0 the end
                // is found at 12, the 3 characters from 9 are taken, and reading goes on at 15.
                // Markup and references inside are not interpreted.
                std::size_t end = s_.find("]]>", i_ + 9);
                if (end == std::string_view::npos) {
                    reason_ = "unterminated CDATA section";
                    return std::nullopt;
                }
                out.append(s_.substr(i_ + 9, end - i_ - 9));
                i_ = end + 3;
            } else if (rest.starts_with("<!--")) {
                if (!skipTo("-->"))
                    return std::nullopt;
            } else if (rest.starts_with("</")) {
                Tag close;
                if (!next(close))
                    return std::nullopt;
                if (close.name != open.name) {
                    reason_ = "expected </" + std::string(open.name) + ">";
                    return std::nullopt;
                }
                return out;
            } else {
                reason_ = "unexpected element inside <" + std::string(open.name) + ">";
                return std::nullopt;
            }
        }
    }

    bool reference(std::string& out)
    {
        // The distance limit keeps a stray '&' from pairing with a semicolon far away. The longest
        // code point, &#x10FFFF; has its semicolon 9 characters on, which leaves room for a few
        // leading zeros.
        const std::size_t end = s_.find(';', i_);
        if (end == std::string_view::npos || end - i_ > 12)
            return expectFail("malformed character reference");
        const std::string_view name = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "amp")
            out += '&';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            // Parsing must use up all the digits: &#12a; stops at the 'a' and is refused. A number
            // too large for 32 bits comes back as an error, not as a wrapped code point. As an
            // example, &#x41; gives 65, the letter A.
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // Any character but a lone surrogate, control characters included: they have no other
            // form in XML, and this is how they are written.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                return expectFail("malformed character reference");
            NSString::appendUTF8(out, cp);
        } else {
            return expectFail("unknown entity");
        }
        return true;
    }

    static std::string_view trim(std::string_view v)
    {
        while (!v.empty() && isSpace(v.front()))
            v.remove_prefix(1);
        while (!v.empty() && isSpace(v.back()))
            v.remove_suffix(1);
        return v;
    }

    // Takes a tag that next() has just read and consumes the rest of its element. On nullopt the
    // message has already been set, so callers pass the failure on as it is. A closing tag here
    // means a value is lacking, as in a <dict> that ends right after a <key>.
    std::optional<NSPropertyList> parse(const Tag& tag, int depth)
    {
        if (tag.closing)
            return bad("unexpected </" + std::string(tag.name) + ">");
        // The recursion follows the nesting of the input, so this limit is what bounds the use of
        // the stack. The outermost value is at depth 0.
        if (depth > NSPropertyListSerialization::kMaximumDepth) {
            if (error_)
                *error_ = "property list nested too deeply";
            return std::nullopt;
        }
        const std::string_view name = tag.name;
        if (name == "dict" || name == "array") {
            const bool isDictionary = name == "dict";
            NSPropertyList::Array items;
            NSPropertyList::Dictionary entries;
            if (!tag.empty) {
                for (;;) {
                    Tag child;
                    if (!skipMisc() || !next(child))
                        return bad();
                    if (child.closing) {
                        if (child.name != name)
                            return bad("expected </" + std::string(name) + ">");
                        break;
                    }
                    std::string key;
                    if (isDictionary) {
                        if (child.name != "key")
                            return bad("expected <key> in <dict>");
                        auto text = content(child);
                        if (!text)
                            return bad();
                        if (!NSString::isValidUTF8(*text))
                            return bad("<key> is not UTF-8");
                        key = std::move(*text);
                        // The same tag variable now takes the value's tag; the key was moved out
                        // beforehand. Comments may stand between a key and its value.
                        if (!skipMisc() || !next(child))
                            return bad();
                    }
                    auto item = parse(child, depth + 1);
                    if (!item)
                        return std::nullopt;
                    // A key that occurs twice keeps its last value.
                    if (isDictionary)
                        entries.insert_or_assign(std::move(key), std::move(*item));
                    else
                        items.push_back(std::move(*item));
                }
            }
            return isDictionary ? NSPropertyList::dictionary(std::move(entries)) : NSPropertyList::array(std::move(items));
        }
        if (name == "true" || name == "false") {
            auto text = content(tag);
            // Both <true/> and <true> </true> are accepted, since only text other than space is an
            // error.
            if (!text || !trim(*text).empty())
                return bad(text ? "<" + std::string(name) + "> holds text" : std::string());
            return NSPropertyList::boolean(name == "true");
        }
        if (name != "string" && name != "integer" && name != "real" && name != "date" && name != "data")
            return bad(name == "key" ? "<key> outside a <dict>" : "unknown element <" + std::string(name) + ">");
        auto text = content(tag);
        if (!text)
            return bad();
        if (name == "string") {
            // Checked after references and CDATA sections are resolved, so it covers the string as
            // it will be stored. Strings are not trimmed: their outer space is part of the value.
            if (!NSString::isValidUTF8(*text))
                return bad("<string> is not UTF-8");
            return NSPropertyList::string(std::move(*text));
        }
        const std::string_view v = trim(*text);
        if (name == "integer") {
            // Tells a well-formed number that does not fit from text that is no number, so that
            // each gets its own message. Long text is cut to 40 characters there.
            bool beyond = false;
            if (auto n = NSPropertyListSerialization::integerWithString(v, &beyond))
                return *n;
            if (beyond)
                return bad("<integer> beyond 64 bits: " + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : ""));
            return bad("<integer> is not a whole number: \"" + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : "") + "\"");
        }
        if (name == "real") {
            // The names of the non-finite values are matched in any case, and they include the
            // spellings the writer produces: nan, +infinity and -infinity. The unsigned char
            // parameter matters, as std::tolower is undefined for negative values other than EOF.
            std::string lower(v);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "nan")
                return NSPropertyList::real(std::numeric_limits<double>::quiet_NaN());
            if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
                return NSPropertyList::real(std::numeric_limits<double>::infinity());
            if (lower == "-inf" || lower == "-infinity")
                return NSPropertyList::real(-std::numeric_limits<double>::infinity());
            bool beyond = false;
            if (auto d = NSPropertyListSerialization::realWithString(v.starts_with('+') ? v.substr(1) : v, &beyond))
                return NSPropertyList::real(*d);
            if (beyond)
                return bad("<real> beyond the range of a double: " + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : ""));
            return bad("<real> is not a number: \"" + std::string(v) + "\"");
        }
        if (name == "date") {
            if (auto interval = ISO8601Date::referenceDateIntervalFromString(v))
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*interval);
            return bad("<date> is not an ISO 8601 date and time: \"" + std::string(v) + "\"");
        }
        // The text goes to the decoder untrimmed, with the line breaks and tabs that the writer
        // puts around each line.
        if (auto bytes = Base64::decode(*text))
            return NSPropertyList::data(std::move(*bytes));
        return bad("<data> is not base64");
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string* error_;
    std::string reason_;
};

} // namespace

std::optional<NSPropertyList> XMLPropertyList::read(std::string_view text, std::string* error) { return XMLReader(text, error).read(); }

std::optional<std::vector<std::uint8_t>> XMLPropertyList::writeStrictly(const NSPropertyList& value, std::string* error)
{
    return writeXML(value, XMLPropertyListWriter::Unwritable::Refuse, error);
}

std::vector<std::uint8_t> XMLPropertyList::write(const NSPropertyList& value)
{
    // Dereferenced without a check because Approximate replaces a value where Refuse would give
    // nullopt.
    return *writeXML(value, XMLPropertyListWriter::Unwritable::Approximate, nullptr);
}
