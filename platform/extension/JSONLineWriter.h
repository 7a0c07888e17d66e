#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes one line of JSON straight into a string, members in the order they are given, with no
// document in between. Strings are written as UTF-8: `"` and `\` escaped, \b \f \n \r \t by
// their short escapes and the other control characters as \u00xx, every other character as it
// is, and each ill-formed UTF-8 sequence as one U+FFFD, so that any bytes make a printable line.
// The caller nests the calls properly; the writer only places the commas and colons.
class JSONLineWriter {
public:
    explicit JSONLineWriter(std::string& out) : out_(out) {}

    JSONLineWriter& beginObject();
    JSONLineWriter& endObject();
    JSONLineWriter& beginArray();
    JSONLineWriter& endArray();
    JSONLineWriter& key(std::string_view name);
    JSONLineWriter& string(std::string_view value);
    JSONLineWriter& integer(std::int64_t value);
    JSONLineWriter& null();

    // Appends `text` as a JSON string, quotes included.
    static void appendString(std::string& out, std::string_view text);

private:
    void beginValue();

    std::string& out_;
    bool needsComma_ = false;
};
