#include "extension/JSONLineWriter.h"

#include <charconv>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool plain(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence that starts `text` (whose first byte is not
// ASCII), or 0 when there is none. *checked is how many bytes were looked at: the bytes up to the
// first that does not fit are the ill-formed sequence, and that byte may begin the next one.
std::size_t sequenceLength(std::string_view text, std::size_t* checked)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        *checked = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            *checked = i;
            return 0;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (i == 1 ? (c < low || c > high) : !continuation(c)) {
            *checked = i;
            return 0;
        }
    }
    *checked = length;
    return length;
}

} // namespace

void JSONLineWriter::appendString(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
            ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t checked = 0;
            if (const std::size_t length = sequenceLength(text.substr(i), &checked)) {
                out.append(text.data() + i, length);
                i += length;
            } else {
                // The ill-formed bytes give way to one replacement; a byte that broke a sequence
                // off is read again, as the start of the next.
                out.append(kReplacement);
                i += checked;
            }
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
        ++i;
    }
    out.push_back('"');
}

void JSONLineWriter::beginValue()
{
    if (needsComma_)
        out_.push_back(',');
    needsComma_ = true;
}

JSONLineWriter& JSONLineWriter::beginObject()
{
    beginValue();
    out_.push_back('{');
    needsComma_ = false;
    return *this;
}

JSONLineWriter& JSONLineWriter::endObject()
{
    out_.push_back('}');
    needsComma_ = true;
    return *this;
}

JSONLineWriter& JSONLineWriter::beginArray()
{
    beginValue();
    out_.push_back('[');
    needsComma_ = false;
    return *this;
}

JSONLineWriter& JSONLineWriter::endArray()
{
    out_.push_back(']');
    needsComma_ = true;
    return *this;
}

JSONLineWriter& JSONLineWriter::key(std::string_view name)
{
    beginValue();
    appendString(out_, name);
    out_.push_back(':');
    needsComma_ = false;
    return *this;
}

JSONLineWriter& JSONLineWriter::string(std::string_view value)
{
    beginValue();
    appendString(out_, value);
    return *this;
}

JSONLineWriter& JSONLineWriter::integer(std::int64_t value)
{
    beginValue();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

JSONLineWriter& JSONLineWriter::null()
{
    beginValue();
    out_.append("null");
    return *this;
}
