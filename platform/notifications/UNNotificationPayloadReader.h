#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads a payload's JSON text in one pass, straight into what the payload is made of: the
// members of "aps" it knows, and every other top-level member as a property-list value of the
// user info. Nothing is judged here; the document reads as if it had been parsed whole first: the
// last of duplicate keys wins, and null reads as absent.
class UNNotificationPayloadReader {
public:
    // Deeper user info than this is marked rather than built.
    static constexpr int maximumDepth = 32;

    // The last value a known member had; Dictionary and Other (true, false, an array) say only
    // what kind it was.
    struct Field {
        enum class Kind : std::uint8_t { Absent, String, Integer, Unsigned, Real, Dictionary, Other };
        Kind kind = Kind::Absent;
        std::string text;
        std::int64_t integer = 0;
        std::uint64_t unsignedInteger = 0;
        double real = 0.0;
    };

    struct Document {
        // One line, when the text is not JSON: where it stops being JSON, or a number out of range.
        std::optional<std::string> syntaxError;
        bool isObject = false;
        Field aps;
        // Members of "aps", when it is a dictionary.
        Field alert, badge, sound, category, threadIdentifier, mutableContent;
        // Members of "aps.alert" and "aps.sound", when they are dictionaries.
        Field title, subtitle, body, soundName;
        // Every top-level member but "aps", without nulls (nor null elements and members inside).
        NSPropertyList::Dictionary userInfo;
        // A member of the user info nests deeper than maximumDepth (it is left out of userInfo).
        bool userInfoTooDeep = false;
    };

    static Document read(std::string_view text);
};
