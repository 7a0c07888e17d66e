/*
 * Replaces ranges of attributed text and converts between UTF-8 and UTF-16, checking characters,
 * attribute runs and what becomes of bad ranges and ill-formed input.
 */
#include "foundation/NSMutableAttributedString.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

namespace {

TEST(NSMutableAttributedString, ReplacingARangeKeepsTheRunsAroundItAndShiftsTheTail)
{
    auto text = NSMutableAttributedString::initWithString(u"Ends in 00:00:00 min");
    auto time = NSAttributedString::initWithStringAttributes(u"1:30", {{NSFontAttributeName, "Sans Bold 12"}});
    // "Ends in " takes 8 characters and the time another 8, so the tail starts at 16; the new text
    // has 4, which moves the tail to 12.
    ASSERT_TRUE(text->replaceCharactersInRangeWithAttributedString(NSMakeRange(8, 8), *time));
    EXPECT_EQ(text->string(), u"Ends in 1:30 min");
    ASSERT_EQ(text->runs().size(), 3u);
    EXPECT_EQ(text->runs()[0].range, NSMakeRange(0, 8));
    EXPECT_EQ(text->runs()[1].range, NSMakeRange(8, 4));
    EXPECT_EQ(text->runs()[1].attributes.at(NSFontAttributeName), "Sans Bold 12");
    EXPECT_EQ(text->runs()[2].range, NSMakeRange(12, 4));
    EXPECT_TRUE(text->runs()[2].attributes.empty());
}

TEST(NSMutableAttributedString, ARangeOutsideTheTextChangesNothing)
{
    auto text = NSMutableAttributedString::initWithString(u"abc");
    auto x = NSAttributedString::initWithString(u"x");
    // With length 3, the first range starts past the end and the second ends at 4. In the third, 1
    // + UINT64_MAX wraps to 0, so a plain check of the sum would let it through.
    for (NSRange r : {NSMakeRange(4, 0), NSMakeRange(2, 2), NSMakeRange(1, UINT64_MAX)})
        EXPECT_FALSE(text->replaceCharactersInRangeWithAttributedString(r, *x));
    EXPECT_EQ(text->string(), u"abc");
    // An empty range at the very end is valid and appends.
    EXPECT_TRUE(text->replaceCharactersInRangeWithAttributedString(NSMakeRange(3, 0), *x));
    EXPECT_EQ(text->string(), u"abcx");
}

TEST(NSString, ConvertsSurrogatePairsAndReplacesIllFormedInput)
{
    EXPECT_EQ(NSString::fromUTF8("Zoë 🎵"), u"Zoë 🎵");
    EXPECT_EQ(NSString::toUTF8(u"Zoë 🎵"), "Zoë 🎵");
    // Both bytes of the cut-off sequence e2 82 get their own U+FFFD. The literal is split because
    // the escape would otherwise take in the b as a hex digit.
    EXPECT_EQ(NSString::fromUTF8("a\xff" "b\xe2\x82"), u"a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(NSString::fromUTF8("\xc0\xaf"), u"\uFFFD\uFFFD"); // overlong "/"
    EXPECT_EQ(NSString::toUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(NSString, TellsWellFormedUTF8FromIllFormed)
{
    for (const char* good : {"", "plain", "Zoë 🎵", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(NSString::isValidUTF8(good)) << good;
    // ed a0 80 would be the surrogate U+D800, and f4 90 80 80 would be 0x110000, one past the last
    // code point.
    for (const char* bad : {"\xff", "a\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(NSString::isValidUTF8(bad)) << bad;
}

} // namespace
