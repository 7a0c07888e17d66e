#pragma once

#include "foundation/NSPropertyList.h"

#include <optional>
#include <string>
#include <string_view>

// Property lists as JSON, for reading and writing the store from the shell.
//
// Every type that JSON can hold survives a round trip: strings, booleans, arrays and dictionaries
// map directly; an integer is written without a fraction and a real always with one (6 and 6.0
// stay different). Values JSON has no form for are tagged objects:
//   {"$data": "<base64>"}   {"$date": "2026-12-18T09:30:00.25Z"}   {"$real": "nan" | "inf" | "-inf"}
// and a dictionary that would read as one of those tags is wrapped as {"$dict": {...}}. A date's
// ISO text has as many fraction digits as its double needs to read back exactly; one that no ISO
// text holds is {"$date": SECONDS SINCE 2001} (a number, as for -0.0 or 10^20) or "nan", "inf",
// "-inf".
// An unpaired surrogate in a string is written as its "\ud83d" escape, and read back as that unit.
class PropertyListJSON {
public:
    // nullopt, with *error set, on malformed JSON, a null, an integer beyond -2^63 to 2^64-1 or a
    // malformed tag.
    static std::optional<NSPropertyList> read(std::string_view json, std::string* error = nullptr);
    // Indented with two spaces when pretty, else on one line; no trailing newline.
    static std::string write(const NSPropertyList& value, bool pretty = true);
};
