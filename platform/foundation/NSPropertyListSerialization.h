#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Encodes and decodes property lists as XML or binary property-list files, and as JSON for tools.
//
// Binary keeps every value exactly (dates as the format's seconds since 2001 in double precision).
// XML keeps dates to the whole second, the format's own precision; it is written without a
// document type line, and strings that are not UTF-8 are written with U+FFFD in their place.
//
// JSON keeps every type that JSON can hold on a round trip: strings, booleans, arrays and
// dictionaries map directly; an integer is written without a fraction and a real always with one
// (6 and 6.0 stay different). Values JSON has no form for are tagged objects:
//   {"$data": "<base64>"}   {"$date": "2026-12-18T09:30:00Z"}   {"$real": "nan" | "inf" | "-inf"}
// and a dictionary that would read as one of those tags is wrapped as {"$dict": {...}}.
class NSPropertyListSerialization {
public:
    enum class Format { XML, Binary };

    // Parses XML or binary (told apart by content). nullopt, with *error set, when the bytes are not
    // a property list.
    static std::optional<NSPropertyList> propertyListWithData(std::span<const std::uint8_t> data, std::string* error = nullptr);
    static std::vector<std::uint8_t> dataWithPropertyList(const NSPropertyList& value, Format format);
    // Binary only, as a stored value must be; anything else is refused like damaged bytes.
    static std::optional<NSPropertyList> propertyListWithBinaryData(std::span<const std::uint8_t> data, std::string* error = nullptr);

    // JSON, as described above. nullopt, with *error set, on malformed JSON, a null, an integer
    // beyond 64 bits or a malformed tag.
    static std::optional<NSPropertyList> propertyListWithJSON(std::string_view json, std::string* error = nullptr);
    // Indented with two spaces when pretty, else on one line; no trailing newline.
    static std::string JSONWithPropertyList(const NSPropertyList& value, bool pretty = true);

    // ISO 8601 in UTC ("2026-12-18T09:30:00Z", with a fraction of up to six digits when there is
    // one); parsing also accepts a "+hh:mm" / "-hh:mm" offset.
    static std::string ISO8601StringFromDate(NSDate date);
    static std::optional<NSDate> dateFromISO8601String(std::string_view text);
};
