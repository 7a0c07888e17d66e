/*
 * Checks the UTF-8 encoder and validator of NSString at the first and last code point of each
 * encoded length, including surrogates, which are written in three bytes yet make the result
 * invalid UTF-8.
 */
#include "foundation/NSString.h"

#include <gtest/gtest.h>

namespace {

TEST(NSStringTest, AppendUTF8WritesEachLengthAtItsEdges)
{
    struct Case {
        char32_t codePoint;
        const char* bytes;
    } cases[] = {
        {0x24, "$"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // A surrogate in the three-byte form, which fromUTF8 reads back as that one unit.
        {0xD800, "\xED\xA0\x80"}, {0xDFFF, "\xED\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The leading x shows that appendUTF8 adds to what the string already holds instead of
        // replacing it.
        std::string out = "x";
        NSString::appendUTF8(out, c.codePoint);
        EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << unsigned(c.codePoint);
        const bool surrogate = c.codePoint >= 0xD800 && c.codePoint <= 0xDFFF;
        EXPECT_EQ(NSString::isValidUTF8(out), !surrogate) << std::hex << unsigned(c.codePoint);
    }
    std::string lone;
    NSString::appendUTF8(lone, 0xD83D);
    EXPECT_EQ(NSString::fromUTF8(lone), std::u16string(1, u'\xD83D'));
    EXPECT_EQ(lone, NSString::toGeneralizedUTF8(u"\xD83D"));
}

} // namespace
