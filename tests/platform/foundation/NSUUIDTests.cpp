#include "foundation/NSUUID.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(NSUUID, IsARandomVersionFourIdentifierInBothSpellings)
{
    const NSUUID a = NSUUID::UUID();
    EXPECT_TRUE(std::regex_match(a.UUIDString(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a.UUIDString();
    EXPECT_TRUE(std::regex_match(a.hexString(), std::regex("[0-9a-f]{32}"))) << a.hexString();
    EXPECT_NE(a.UUIDString(), NSUUID::UUID().UUIDString());
}

} // namespace
