/*
 * Encodes known texts and all 256 byte values and reads them back, then feeds the decoder text
 * that is damaged or not canonical and expects a refusal.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, EncodesWithPaddingAndReadsBackEveryLength)
{
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"hi!", "aGkh"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::encode(bytes(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(Base64::decode(c.encoded), bytes(c.plain)) << c.encoded;
    }
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
    // Wrapped as XML writes it.
    EXPECT_EQ(Base64::decode("\tZm9v\n\tYg==\r\n"), bytes("foob"));
}

TEST(Base64Test, RefusesWhatIsNotCanonicalBase64)
{
    // In "Zh==" the h is 33, 100001, so the four bits left over after the byte "f" are 0001 and
    // not zero; "Zm9=" likewise leaves 01.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9", "Z===", "====", "Zg==Zg==", "Zm9v-", "Zm9v_", "Zh==", "Zm9=", "@@@@"})
        EXPECT_FALSE(Base64::decode(bad)) << bad;
}

} // namespace
