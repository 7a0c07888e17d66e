#include "TerminalLine.h"

#include "foundation/NSString.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalLine, ColumnsAreWhatATerminalShows)
{
    struct Case {
        std::u16string text;
        std::size_t columns;
    } cases[] = {
        {u"00:01:30", 8},
        {u"残り", 4},          // wide
        {u"🎵", 2},            // a surrogate pair, one wide character
        {u"Cafe\u0301", 4},    // a combining accent takes no column of its own
        {u"a\u200Bb", 2},      // zero-width space
        {u"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalLine::columns(c.text), c.columns) << NSString::toUTF8(c.text);
}

// The line as drawn, and how wide it is.
std::pair<std::string, std::size_t> cutTo(const std::u16string& text, std::size_t keepFrom, std::size_t keepTo, std::size_t width)
{
    const TerminalLine::Cut cut = TerminalLine::fit(text, keepFrom, keepTo, width);
    const std::u16string shown = (cut.cutBefore ? u"…" : u"") + text.substr(cut.from, cut.to - cut.from) + (cut.cutAfter ? u"…" : u"");
    return {NSString::toUTF8(shown), TerminalLine::columns(shown)};
}

TEST(TerminalLine, CutsAroundTheTimeAndKeepsItWhole)
{
    const std::u16string ends = u"Ends in 00:01:30 min";        // the time at 8, 8 long
    const std::u16string launch = u"Countdown to launch: 00:00:10"; // the time at the end
    const std::u16string wide = u"残り時間 00:00:10 です🎵";       // the time at 5
    struct Case {
        const std::u16string& text;
        std::size_t keepFrom, keepTo, width;
        const char* shown;
    } cases[] = {
        {ends, 8, 16, 20, "Ends in 00:01:30 min"},
        {ends, 8, 16, 80, "Ends in 00:01:30 min"},
        {ends, 8, 16, 19, "…ds in 00:01:30 min"}, // the longer side gives way
        {ends, 8, 16, 12, "… 00:01:30 …"},
        {ends, 8, 16, 9, "…00:01:30"},
        {ends, 8, 16, 8, "00:01:30"},          // no room for an ellipsis: the time alone
        {ends, 8, 16, 5, "…1:30"},             // narrower than the time: its changing end
        {ends, 8, 16, 1, "…"},
        {ends, 8, 16, 0, ""},
        {launch, 21, 29, 12, "…h: 00:00:10"},
        {wide, 5, 13, 16, "…間 00:00:10 で…"},  // wide characters count two columns
        {wide, 5, 13, 13, "… 00:00:10 …"},      // ...and are never halved
        {u"e\u0301e\u0301e\u0301 00:00:10", 7, 15, 11, "…e\u0301 00:00:10"}, // accents stay on their letters
    };
    for (const Case& c : cases) {
        const auto [shown, columns] = cutTo(c.text, c.keepFrom, c.keepTo, c.width);
        EXPECT_EQ(shown, c.shown) << NSString::toUTF8(c.text) << " in " << c.width;
        EXPECT_LE(columns, c.width) << shown;
    }
}

} // namespace
