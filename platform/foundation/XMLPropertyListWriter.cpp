/*
 * Writes a property list as XML while a walk feeds it one event at a time. A stack of frames holds
 * the open collections; its size is the indent, and its indexes and keys give the path that a
 * refusal names. Scalars are written at once, while data arrives in pieces of any size and is
 * regrouped into base64 lines of fixed length. The constructor writes the head and finish() the
 * tail, so the events must come between them, with each begin matched by its end and each
 * dictionary value preceded by its key.
 */
#include "foundation/XMLPropertyListWriter.h"

#include "foundation/Base64.h"
#include "foundation/ISO8601Date.h"
#include "foundation/NSString.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

XMLPropertyListWriter::XMLPropertyListWriter(ByteOutput& output, Unwritable unwritable) : out_(output), unwritable_(unwritable)
{
    out_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
}

void XMLPropertyListWriter::finish() { out_.append("</plist>\n"); }

// Has to run once per value, before the value's own frame is pushed, so that it counts in the
// parent. The outermost value gets 0 and no indent.
std::size_t XMLPropertyListWriter::beginValue()
{
    if (!frames_.empty() && frames_.back().array)
        ++frames_.back().next;
    return frames_.size();
}

// Builds a path from the outermost frame in. A dictionary at key a, holding an array at its third
// item, holding a dictionary at key b, gives "a[2].b"; next is already 3 there, hence the minus
// one. A frame with no current item adds nothing, and an empty path reads as "the value". Keys are
// kept as they came, so they are repaired here to keep the message valid UTF-8.
std::string XMLPropertyListWriter::where() const
{
    std::string out;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const Frame& frame = frames_[i];
        if (frame.array && frame.next > 0)
            out += "[" + std::to_string(frame.next - 1) + "]";
        else if (frame.keyed)
            out += (i > 0 ? "." : "") + NSString::toUTF8(NSString::fromUTF8(frame.key));
    }
    return out.empty() ? "the value" : "\"" + out + "\"";
}

// The first refusal stays; later ones are dropped, as the walk goes on after it.
void XMLPropertyListWriter::refuse(std::string message)
{
    if (refusal_.empty())
        refusal_ = std::move(message);
}

void XMLPropertyListWriter::text(std::string_view raw, bool isKey)
{
    // Declared out here because raw becomes a view of it and is read until the end of the method.
    std::string repaired;
    if (!NSString::isValidUTF8(raw)) {
        if (unwritable_ == Unwritable::Refuse) {
            const std::string what = isKey ? "a key in " + where() : where();
            const char16_t surrogate = NSString::unpairedSurrogate(raw);
            char unit[8];
            std::snprintf(unit, sizeof unit, "%04X", unsigned(surrogate));
            refuse(surrogate ? what + " holds an unpaired UTF-16 surrogate (U+" + unit + "), which XML cannot hold"
                             : what + " is not UTF-8, which XML cannot hold");
            // The text is left out, but element() still writes the end tag.
            return;
        }
        repaired = NSString::toUTF8(NSString::fromUTF8(raw));
        raw = repaired;
    }
    // For a<b the loop stops at 1, writes the run "a", sets the start to 2 and writes the
    // reference; the last append then writes "b". Text with nothing to escape goes out in a single
    // append.
    std::size_t plain = 0; // the start of the run of characters that go as they are
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // XML keeps tab and newline as they are; every other control character (and a carriage
        // return, which readers would turn into a newline) goes as a reference.
        const bool control = static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n';
        if (c != '&' && c != '<' && c != '>' && !control)
            continue;
        out_.append(raw.substr(plain, i - plain));
        plain = i + 1;
        if (c == '&') {
            out_.append("&amp;");
        } else if (c == '<') {
            out_.append("&lt;");
        } else if (c == '>') {
            out_.append("&gt;");
        } else {
            char ref[8];
            const int n = std::snprintf(ref, sizeof ref, "&#%d;", c);
            out_.append(std::string_view(ref, static_cast<std::size_t>(n)));
        }
    }
    out_.append(raw.substr(plain));
}

// The text sits directly between the tags, since any indent or newline there would become part of
// a string when read back.
void XMLPropertyListWriter::element(const char* name, std::string_view content, std::size_t depth, bool isKey)
{
    out_.append(depth, '\t');
    out_.append('<');
    out_.append(name);
    out_.append('>');
    text(content, isKey);
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
}

void XMLPropertyListWriter::scalar(const NSPropertyList& v)
{
    // Comes before anything that can refuse, so that where() names this value and not the one
    // before it.
    const std::size_t depth = beginValue();
    switch (v.type()) {
    case NSPropertyList::Type::String:
        element("string", *v.stringValue(), depth);
        break;
    case NSPropertyList::Type::Integer:
        element("integer", v.integerValue() ? std::to_string(*v.integerValue()) : std::to_string(*v.unsignedIntegerValue()), depth);
        break;
    case NSPropertyList::Type::Real: {
        const double d = *v.realValue();
        if (std::isnan(d)) {
            element("real", "nan", depth);
        } else if (std::isinf(d)) {
            element("real", d > 0 ? "+infinity" : "-infinity", depth);
        } else {
            char buffer[32];
            // Without a precision, to_chars gives the shortest text that reads back as the same
            // double, so 0.1 is written as 0.1. That takes at most 24 characters, which fits the
            // buffer.
            auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
            element("real", std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), depth);
        }
        break;
    }
    case NSPropertyList::Type::Boolean:
        out_.append(depth, '\t');
        out_.append(*v.boolValue() ? "<true/>\n" : "<false/>\n");
        break;
    case NSPropertyList::Type::Date: {
        // Whole seconds, as the format's readers take it: a fraction is dropped.
        const double interval = *v.dateTimeIntervalSinceReferenceDate();
        // floor goes to the earlier second on both sides of the reference date: 1.9 becomes 1 and
        // -0.5 becomes -1. Adding 0.0 turns a negative zero into a plain one.
        auto iso = ISO8601Date::stringFromReferenceDateInterval(std::floor(interval) + 0.0);
        if (!iso && unwritable_ == Unwritable::Refuse) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", interval);
            refuse(where() + " is a date that XML cannot hold (" + seconds + " s from 2001)");
            break;
        }
        // Not a number becomes the reference date itself; anything else takes the largest double
        // below the limit, with the sign of the interval, so an infinite date lands at the near
        // end of the range.
        if (!iso)
            iso = ISO8601Date::stringFromReferenceDateInterval(
                std::isnan(interval) ? 0.0 : std::copysign(std::nextafter(ISO8601Date::kLimit, 0.0), interval));
        element("date", *iso, depth);
        break;
    }
    default:
        // Data and collections come through their own calls.
        break;
    }
}

void XMLPropertyListWriter::beginData(std::uint64_t)
{
    // Remembered because the lines and the end tag are written by later calls.
    dataDepth_ = beginValue();
    carried_ = 0;
    out_.append(dataDepth_, '\t');
    out_.append("<data>\n");
}

// Takes at most kLineBytes. 51 bytes are 17 groups of three and encode without padding, so joined
// lines still form one base64 text; a shorter piece may end in padding and must therefore come
// last. The line is encoded straight into the output's space, which is reserved for the longest
// case and advanced by what was used.
void XMLPropertyListWriter::line(std::span<const std::uint8_t> bytes)
{
    char* const start = out_.room(dataDepth_ + Base64::encodedSize(kLineBytes) + 1);
    std::memset(start, '\t', dataDepth_);
    char* end = Base64::encodeInto(bytes, start + dataDepth_);
    *end++ = '\n';
    out_.advance(static_cast<std::size_t>(end - start));
}

void XMLPropertyListWriter::dataBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) // an empty span may have no bytes to copy from at all
        return;
    // Between calls fewer than 51 bytes are carried. With 30 carried and 80 arriving, 21 complete
    // the first line, 51 of the remaining 59 make another, and 8 are carried on.
    if (carried_ > 0) {
        const std::size_t taken = std::min(kLineBytes - carried_, bytes.size());
        std::memcpy(carry_ + carried_, bytes.data(), taken);
        carried_ += taken;
        bytes = bytes.subspan(taken);
        if (carried_ < kLineBytes)
            return;
        line(carry_);
        carried_ = 0;
    }
    for (; bytes.size() >= kLineBytes; bytes = bytes.subspan(kLineBytes))
        line(bytes.first(kLineBytes));
    std::memcpy(carry_, bytes.data(), bytes.size());
    carried_ = bytes.size();
}

void XMLPropertyListWriter::endData()
{
    if (carried_ > 0)
        line(std::span(carry_, carried_));
    carried_ = 0;
    out_.append(dataDepth_, '\t');
    out_.append("</data>\n");
}

void XMLPropertyListWriter::beginArray(std::uint64_t count)
{
    // The count must be true: at 0 the element is closed right here, and endCollection() then
    // writes nothing.
    out_.append(beginValue(), '\t');
    out_.append(count == 0 ? "<array/>\n" : "<array>\n");
    frames_.push_back({true, count == 0});
}

void XMLPropertyListWriter::beginDictionary(std::uint64_t count)
{
    out_.append(beginValue(), '\t');
    out_.append(count == 0 ? "<dict/>\n" : "<dict>\n");
    frames_.push_back({false, count == 0});
}

void XMLPropertyListWriter::key(std::string_view key)
{
    frames_.back().keyed = false; // a key that cannot be written is in its dictionary, not at the last value
    // The key belongs to the open dictionary, so the frame count is already the indent of its
    // entries. A dictionary must be open.
    element("key", key, frames_.size(), true);
    frames_.back().keyed = true;
    frames_.back().key.assign(key);
}

void XMLPropertyListWriter::endCollection(const char* close)
{
    const bool empty = frames_.back().empty;
    // Popped first, so that the end tag gets the same indent as the opening one.
    frames_.pop_back();
    if (!empty) {
        out_.append(frames_.size(), '\t');
        out_.append(close);
    }
}

void XMLPropertyListWriter::endArray() { endCollection("</array>\n"); }

void XMLPropertyListWriter::endDictionary() { endCollection("</dict>\n"); }
