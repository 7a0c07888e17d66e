#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Encodes and decodes property lists in the two file formats, binary and XML (see
// BinaryPropertyList and XMLPropertyList for what each keeps), and reads the numbers they share.
class NSPropertyListSerialization {
public:
    enum class Format { XML, Binary };

    // Property lists come from other processes and files; a hostile one must not exhaust the
    // stack, so one nested deeper than this is refused.
    static constexpr int kMaximumDepth = 512;

    // Parses XML or binary (told apart by content). nullopt, with *error set, when the bytes are not
    // a property list.
    static std::optional<NSPropertyList> propertyListWithData(std::span<const std::uint8_t> data, std::string* error = nullptr);
    // Writes values that XML cannot hold as near as XML goes (U+FFFD for what is not UTF-8).
    static std::vector<std::uint8_t> dataWithPropertyList(const NSPropertyList& value, Format format);
    // XML, or nullopt with *error naming the first value that XML cannot hold and where it stands.
    static std::optional<std::vector<std::uint8_t>> XMLDataWithPropertyList(const NSPropertyList& value, std::string* error = nullptr);
    // Binary only, as a stored value must be; anything else is refused like damaged bytes.
    static std::optional<NSPropertyList> propertyListWithBinaryData(std::span<const std::uint8_t> data, std::string* error = nullptr);

    // A decimal integer, optionally signed, within the range a property list holds (-2^63 to
    // 2^64-1). nullopt when it is not one; *beyondRange tells a number out of that range.
    static std::optional<NSPropertyList> integerWithString(std::string_view text, bool* beyondRange = nullptr);
    // A decimal number (no leading '+') as the nearest double; one too small for a double is zero
    // with its sign. nullopt when it is not a number, or is too large (*beyondRange then).
    static std::optional<double> realWithString(std::string_view text, bool* beyondRange = nullptr);
};
