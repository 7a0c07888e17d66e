#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The XML property-list format. Dates keep the whole second, the format's own precision (a
// fraction is dropped); it is written without a document type line. Read, the property-list
// subset of XML is taken: a declaration, a document type, comments and processing instructions are
// skipped, CDATA sections and character references are read in text.
class XMLPropertyList {
public:
    // nullopt, with *error naming the fault and its line, when the text is not a property list.
    static std::optional<NSPropertyList> read(std::string_view text, std::string* error = nullptr);
    // Refuses what XML cannot hold: a string with an unpaired surrogate or that is otherwise not
    // UTF-8, a date that is not finite or lies beyond ISO years. nullopt then, with *error naming
    // the first such value and where it stands.
    static std::optional<std::vector<std::uint8_t>> writeStrictly(const NSPropertyList& value, std::string* error = nullptr);
    // Writes such values as near as XML goes: U+FFFD for what is not UTF-8, the nearest ISO year.
    static std::vector<std::uint8_t> write(const NSPropertyList& value);
};
