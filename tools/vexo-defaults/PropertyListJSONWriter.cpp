/*
 * Writes a property list as JSON, one call at a time, straight into a ByteOutput. frames_ has an
 * entry for each open collection; beginValue() puts the comma and line break before an array item,
 * while key() does so for a dictionary member. Calls must nest, with an end for each begin and a
 * key() before each dictionary value. Data comes in chunks of any size between beginData() and
 * endData(), and up to two bytes wait in carry_ from one chunk to the next.
 */
#include "PropertyListJSONWriter.h"

#include "foundation/Base64.h"
#include "foundation/ISO8601Date.h"
#include "foundation/NSString.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A key that the reader takes for a tag but that is absent here would go out unwrapped and could
// read back as another type.
bool isTagKey(std::string_view key) { return key == "$data" || key == "$date" || key == "$real" || key == "$dict"; }

// Nothing is escaped, so this suits only text such as "inf" or an ISO date, with no quotes,
// backslashes or control characters.
std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// As a JSON number: the shortest digits that read back as the same double, and always with a
// fraction or an exponent, so that it reads back as a real.
std::string number(double d) { return nlohmann::json(d).dump(); }

} // namespace

PropertyListJSONWriter::PropertyListJSONWriter(ByteOutput& output, bool pretty) : out_(output), pretty_(pretty) {}

void PropertyListJSONWriter::newline(std::size_t depth)
{
    if (!pretty_)
        return;
    out_.append('\n');
    out_.append(depth * 2, ' ');
}

void PropertyListJSONWriter::separator() { out_.append(pretty_ ? ": " : ":"); }

// Must run before any output of the value itself. Returns the depth at which the value's closing
// bracket belongs: 0 at the top, 1 for an item of the outermost array.
std::size_t PropertyListJSONWriter::beginValue()
{
    if (frames_.empty())
        return 0;
    Frame& frame = frames_.back();
    if (!frame.array)
        return frame.inner + 1; // the key put the member on its line
    if (frame.members++ > 0)
        out_.append(',');
    newline(frame.depth + 1);
    return frame.depth + 1;
}

// Text from `plain` up to i is pending, not yet written. Each branch that writes an escape appends
// the pending text first and then moves `plain` past the escaped part.
void PropertyListJSONWriter::string(std::string_view s)
{
    out_.append('"');
    std::size_t plain = 0; // the start of the run of characters that go as they are
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // Runs of well-formed UTF-8 go as they are; an unpaired surrogate as its escape.
            std::size_t end = i;
            while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80)
                ++end;
            if (NSString::isValidUTF8(s.substr(i, end - i))) {
                // `plain` stays where it is, so this run goes out together with the text around
                // it.
                i = end;
                continue;
            }
            out_.append(s.substr(plain, i - plain));
            escapeIllFormed(s.substr(i, end - i));
            plain = i = end;
            continue;
        }
        out_.append(s.substr(plain, i - plain));
        switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out_.append(escape);
        }
        }
        plain = ++i;
    }
    out_.append(s.substr(plain));
    out_.append('"');
}

// Code points as UTF-8, unpaired surrogates as escapes, other ill-formed bytes as U+FFFD.
void PropertyListJSONWriter::escapeIllFormed(std::string_view run)
{
    const std::u16string units = NSString::fromUTF8(run);
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char16_t unit = units[k];
        // A character beyond U+FFFF is two units here, and they must be converted together; taken
        // singly, each would be escaped as if unpaired.
        const bool paired = unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF;
        if (paired) {
            out_.append(NSString::toUTF8(units.substr(k, 2)));
            ++k;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
            out_.append(escape);
        } else {
            out_.append(NSString::toUTF8(std::u16string_view(&unit, 1)));
        }
    }
}

// Leaves the output just where the tag's value goes; closeTag() with the same depth must follow
// that value.
void PropertyListJSONWriter::openTag(const char* name, std::size_t depth)
{
    out_.append('{');
    newline(depth + 1);
    string(name);
    separator();
}

void PropertyListJSONWriter::closeTag(std::size_t depth)
{
    newline(depth);
    out_.append('}');
}

// The body goes out as it is, so it must already be JSON: a quoted string or a number.
void PropertyListJSONWriter::tag(const char* name, std::string_view body, std::size_t depth)
{
    openTag(name, depth);
    out_.append(body);
    closeTag(depth);
}

void PropertyListJSONWriter::scalar(const NSPropertyList& v)
{
    const std::size_t depth = beginValue();
    switch (v.type()) {
    case NSPropertyList::Type::String:
        string(*v.stringValue());
        break;
    case NSPropertyList::Type::Integer:
        // The unsigned form serves integers above 2^63-1, for which there is no signed value.
        out_.append(v.integerValue() ? std::to_string(*v.integerValue()) : std::to_string(*v.unsignedIntegerValue()));
        break;
    case NSPropertyList::Type::Real: {
        // JSON has no number for NaN or infinity, and the library would write null for them, which
        // the reader refuses.
        const double d = *v.realValue();
        if (std::isnan(d))
            tag("$real", inQuotes("nan"), depth);
        else if (std::isinf(d))
            tag("$real", inQuotes(d > 0 ? "inf" : "-inf"), depth);
        else
            out_.append(number(d));
        break;
    }
    case NSPropertyList::Type::Boolean:
        out_.append(*v.boolValue() ? "true" : "false");
        break;
    case NSPropertyList::Type::Date: {
        // ISO text where it reads back as the very double; else the seconds since 2001.
        const double interval = *v.dateTimeIntervalSinceReferenceDate();
        if (auto iso = ISO8601Date::stringFromReferenceDateInterval(interval))
            tag("$date", inQuotes(*iso), depth);
        else if (std::isnan(interval))
            tag("$date", inQuotes("nan"), depth);
        else if (std::isinf(interval))
            tag("$date", inQuotes(interval > 0 ? "inf" : "-inf"), depth);
        else
            tag("$date", number(interval), depth);
        break;
    }
    default:
        // Data and collections come through their own calls.
        break;
    }
}

void PropertyListJSONWriter::beginData(std::uint64_t)
{
    // Kept for endData(), which has to line up the closing brace with this depth.
    dataDepth_ = beginValue();
    carried_ = 0;
    openTag("$data", dataDepth_);
    out_.append('"');
}

// Whole groups of three bytes, straight into the output's buffer.
void PropertyListJSONWriter::encode(std::span<const std::uint8_t> bytes)
{
    // Three bytes become four characters, so a piece fills at most half the buffer: a capacity of
    // 4096 gives 1536 bytes, or 2048 characters. A multiple of three keeps groups whole across
    // pieces.
    const std::size_t piece = out_.capacity() / 8 * 3;
    while (!bytes.empty()) {
        const auto part = bytes.first(std::min(piece, bytes.size()));
        char* const start = out_.room(Base64::encodedSize(part.size()));
        // encodeInto() returns the end of what it wrote, so the difference is the number of
        // characters added.
        out_.advance(static_cast<std::size_t>(Base64::encodeInto(part, start) - start));
        bytes = bytes.subspan(part.size());
    }
}

// Base64 may have a short group only at the very end, so leftovers wait for the next chunk. With
// chunks of 4 and 5 bytes, the first encodes 3 and carries 1; the second adds 2 to complete that
// group, encodes its other 3 and carries none.
void PropertyListJSONWriter::dataBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) // an empty span may have no bytes to copy from at all
        return;
    if (carried_ > 0) {
        const std::size_t taken = std::min(3 - carried_, bytes.size());
        std::memcpy(carry_ + carried_, bytes.data(), taken);
        carried_ += taken;
        bytes = bytes.subspan(taken);
        if (carried_ < 3)
            return;
        encode(carry_);
        carried_ = 0;
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    encode(bytes.first(whole));
    carried_ = bytes.size() - whole;
    std::memcpy(carry_, bytes.data() + whole, carried_);
}

void PropertyListJSONWriter::endData()
{
    // One or two bytes left over form the short last group; with none, encode() writes nothing.
    encode(std::span(carry_, carried_));
    carried_ = 0;
    out_.append('"');
    closeTag(dataDepth_);
}

void PropertyListJSONWriter::beginArray(std::uint64_t count)
{
    const std::size_t depth = beginValue();
    out_.append('[');
    frames_.push_back({true, count, depth, depth});
}

void PropertyListJSONWriter::endArray()
{
    // Copied, since a reference into frames_ would dangle after the pop.
    const Frame frame = frames_.back();
    frames_.pop_back();
    // An empty array stays "[]" even when pretty; the count announced at the start decides.
    if (frame.count > 0)
        newline(frame.depth);
    out_.append(']');
}

void PropertyListJSONWriter::beginDictionary(std::uint64_t count)
{
    const std::size_t depth = beginValue();
    Frame frame{false, count, depth, depth};
    // A dictionary that would read as a tag is wrapped in one; which it is, its one key tells.
    frame.opening = count == 1;
    // The brace of a one-member dictionary waits for key(), because a "$dict" wrapper would have
    // to go before it.
    if (!frame.opening)
        out_.append('{');
    frames_.push_back(frame);
}

// Also writes the opening brace that beginDictionary() held back. For the sole key "$data" with
// the value 5, the compact result is {"$dict":{"$data":5}}.
void PropertyListJSONWriter::key(std::string_view key)
{
    Frame& frame = frames_.back();
    if (frame.opening) {
        frame.opening = false;
        frame.wrapped = isTagKey(key);
        if (frame.wrapped) {
            openTag("$dict", frame.depth);
            // The wrapper adds a level: at depth 0 the inner braces belong to depth 1 and the
            // member to depth 2.
            frame.inner = frame.depth + 1;
        }
        out_.append('{');
    }
    if (frame.members++ > 0)
        out_.append(',');
    newline(frame.inner + 1);
    string(key);
    separator();
}

void PropertyListJSONWriter::endDictionary()
{
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.opening)
        out_.append('{'); // promised a member that never came
    // The inner object closes first, at its own depth, and then the wrapper one level further out.
    if (frame.count > 0)
        newline(frame.inner);
    out_.append('}');
    if (frame.wrapped)
        closeTag(frame.depth);
}
