#include "TerminalLine.h"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <vector>

namespace {

int codePointColumns(UChar32 c)
{
    const std::int32_t category = U_GET_GC_MASK(c);
    if (c == 0x200B || (category & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK | U_GC_CC_MASK)))
        return 0;
    const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
    if (width == U_EA_WIDE || width == U_EA_FULLWIDTH || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION))
        return 2;
    return 1;
}

// A character and the zero-width marks after it: the smallest piece a cut may take or leave.
struct Cluster {
    std::size_t from;
    std::size_t to;
    std::size_t columns;
};

std::vector<Cluster> clusters(std::u16string_view text)
{
    std::vector<Cluster> out;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        U16_NEXT(text.data(), at, length, c);
        const int columns = codePointColumns(c);
        if (columns == 0 && !out.empty()) {
            out.back().to = static_cast<std::size_t>(at);
            continue;
        }
        out.push_back(Cluster{static_cast<std::size_t>(start), static_cast<std::size_t>(at), static_cast<std::size_t>(columns)});
    }
    return out;
}

} // namespace

std::size_t TerminalLine::columns(std::u16string_view text)
{
    std::size_t total = 0;
    for (const Cluster& cluster : clusters(text))
        total += cluster.columns;
    return total;
}

TerminalLine::Cut TerminalLine::fit(std::u16string_view text, std::size_t keepFrom, std::size_t keepTo, std::size_t width)
{
    const std::vector<Cluster> all = clusters(text);
    keepTo = std::min(keepTo, text.size());
    keepFrom = std::min(keepFrom, keepTo);
    // The span as whole clusters: [first, last) indexes `all`.
    std::size_t first = 0;
    while (first < all.size() && all[first].to <= keepFrom)
        ++first;
    std::size_t last = first;
    while (last < all.size() && all[last].from < keepTo)
        ++last;

    auto columnsOf = [&](std::size_t a, std::size_t b) {
        std::size_t sum = 0;
        for (std::size_t i = a; i < b; ++i)
            sum += all[i].columns;
        return sum;
    };
    auto bounds = [&](std::size_t a, std::size_t b, bool before, bool after) {
        Cut cut;
        cut.from = a < all.size() ? all[a].from : text.size();
        cut.to = b > 0 && b > a ? all[b - 1].to : cut.from;
        cut.cutBefore = before;
        cut.cutAfter = after;
        return cut;
    };

    if (columnsOf(0, all.size()) <= width)
        return bounds(0, all.size(), false, false);

    const std::size_t span = columnsOf(first, last);
    if (span > width) { // not even the time fits: its end, where the seconds change, after an ellipsis
        std::size_t room = width > 0 ? width - 1 : 0;
        std::size_t begin = last;
        while (begin > first && all[begin - 1].columns <= room)
            room -= all[--begin].columns;
        return bounds(begin, last, width > 0, false);
    }

    // Room around the span, each side taking clusters nearest the time first, in turns, until
    // neither can take another without pushing the line past `width`. A side that is cut gives a
    // column to its ellipsis.
    std::size_t begin = first, end = last, used = span;
    auto total = [&](std::size_t b, std::size_t e, std::size_t u) {
        return u + (b > 0 ? 1 : 0) + (e < all.size() ? 1 : 0);
    };
    for (bool grew = true; grew;) {
        grew = false;
        if (begin > 0 && total(begin - 1, end, used + all[begin - 1].columns) <= width) {
            used += all[--begin].columns;
            grew = true;
        }
        if (end < all.size() && total(begin, end + 1, used + all[end].columns) <= width) {
            used += all[end++].columns;
            grew = true;
        }
    }
    bool before = begin > 0, after = end < all.size();
    if (used + before + after > width) { // the time alone just fits: an ellipsis only where room is left
        before = before && used < width;
        after = after && used + before < width;
    }
    return bounds(begin, end, before, after);
}
