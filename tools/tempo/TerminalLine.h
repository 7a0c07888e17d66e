#pragma once

#include <cstddef>
#include <string_view>

// How a text meets the width of a terminal: the columns it takes (wide East Asian characters
// and emoji take two, combining marks and other zero-width characters none), and how to cut it
// to a width while keeping one span of it, the time, whole. Positions are UTF-16 code units.
class TerminalLine {
public:
    static std::size_t columns(std::u16string_view text);

    // A part of the text to show, with an ellipsis in place of what was cut on either side.
    struct Cut {
        std::size_t from = 0;
        std::size_t to = 0;
        bool cutBefore = false;
        bool cutAfter = false;
        bool operator==(const Cut&) const = default;
    };
    // The largest part around [keepFrom, keepTo) that fits `width` columns, ellipses counted,
    // sharing the room left fairly between the text before and the text after the span. The span
    // itself is cut only when it alone is wider than `width`. Never splits a character from the
    // marks that follow it.
    static Cut fit(std::u16string_view text, std::size_t keepFrom, std::size_t keepTo, std::size_t width);
};
