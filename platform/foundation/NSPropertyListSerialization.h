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
// Binary keeps every value exactly: integers from -2^63 to 2^64-1 (from 2^63 up in sixteen bytes,
// as other writers put them), dates as the format's seconds since 2001 in double precision, and
// UTF-16 strings unit for unit, unpaired surrogates included.
//
// XML keeps dates to the whole second, the format's own precision (a fraction is dropped); it is
// written without a document type line. XMLDataWithPropertyList refuses what XML cannot hold: a
// string with an unpaired surrogate or that is otherwise not UTF-8, a date that is not finite or
// lies beyond ISO years. dataWithPropertyList writes such values as near as XML goes (U+FFFD).
//
// JSON keeps every type that JSON can hold on a round trip: strings, booleans, arrays and
// dictionaries map directly; an integer is written without a fraction and a real always with one
// (6 and 6.0 stay different). Values JSON has no form for are tagged objects:
//   {"$data": "<base64>"}   {"$date": "2026-12-18T09:30:00.25Z"}   {"$real": "nan" | "inf" | "-inf"}
// and a dictionary that would read as one of those tags is wrapped as {"$dict": {...}}. A date's
// ISO text has as many fraction digits as its double needs to read back exactly; one that no ISO
// text holds is {"$date": SECONDS SINCE 2001} (a number, as for -0.0 or 10^20) or "nan", "inf",
// "-inf".
// An unpaired surrogate in a string is written as its "\ud83d" escape, and read back as that unit.
class NSPropertyListSerialization {
public:
    enum class Format { XML, Binary };

    // Parses XML or binary (told apart by content). nullopt, with *error set, when the bytes are not
    // a property list.
    static std::optional<NSPropertyList> propertyListWithData(std::span<const std::uint8_t> data, std::string* error = nullptr);
    static std::vector<std::uint8_t> dataWithPropertyList(const NSPropertyList& value, Format format);
    // XML, or nullopt with *error naming the first value that XML cannot hold and where it stands.
    static std::optional<std::vector<std::uint8_t>> XMLDataWithPropertyList(const NSPropertyList& value, std::string* error = nullptr);
    // Binary only, as a stored value must be; anything else is refused like damaged bytes.
    static std::optional<NSPropertyList> propertyListWithBinaryData(std::span<const std::uint8_t> data, std::string* error = nullptr);

    // JSON, as described above. nullopt, with *error set, on malformed JSON, a null, an integer
    // beyond -2^63 to 2^64-1 or a malformed tag.
    static std::optional<NSPropertyList> propertyListWithJSON(std::string_view json, std::string* error = nullptr);
    // Indented with two spaces when pretty, else on one line; no trailing newline.
    static std::string JSONWithPropertyList(const NSPropertyList& value, bool pretty = true);

    // A property-list date (seconds since 2001-01-01) as ISO 8601 in UTC: "2026-12-18T09:30:00Z",
    // with the fewest fraction digits that read back as the very same double. nullopt when no ISO
    // text holds it: not finite, -0.0, or 10^16 seconds or more from 2001.
    static std::optional<std::string> ISO8601StringFromReferenceDateInterval(double seconds);
    // Also accepts a "+hh:mm" / "-hh:mm" offset; a fraction of any length is read exactly.
    static std::optional<double> referenceDateIntervalFromISO8601String(std::string_view text);
    // A decimal integer, optionally signed, within the range a property list holds.
    static std::optional<NSPropertyList> integerWithString(std::string_view text);
};
