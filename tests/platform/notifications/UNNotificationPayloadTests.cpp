/*
 * Tests how a JSON push payload is turned into a notification content, a request identifier and a
 * mutable flag, or refused with a one-line error. Most tests are tables: each row is a JSON text
 * with the values or the error it must give, and the JSON is streamed into the failure message to
 * name the row. Together they fix the accepted forms, the order in which faults are reported, the
 * rule for duplicate keys, and the limits on size and nesting.
 */
#include "notifications/UNNotificationContent.h"
#include "notifications/UNNotificationPayload.h"

#include <gtest/gtest.h>

#include <limits>

TEST(UNNotificationPayload, ReadsTheAlertDictionaryAndTheOtherKeys)
{
    std::string error;
    auto payload = UNNotificationPayload::payloadWithJSON(R"({
        "aps": {"alert": {"title": "T", "subtitle": "S", "body": "B", "loc-key": "ignored"},
                "badge": 4, "sound": "chime.caf", "category": "C", "thread-id": "th", "mutable-content": 1},
        "request-id": "req-1", "media-url": "https://example.com/a.png",
        "extra": {"list": [1, 2.5, true, null, "s"], "nothing": null}
    })", &error);
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(payload->requestIdentifier(), "req-1");
    EXPECT_TRUE(payload->isMutableContent());
    const auto f = payload->content()->fields();
    EXPECT_EQ(f.title, "T");
    EXPECT_EQ(f.subtitle, "S");
    EXPECT_EQ(f.body, "B");
    EXPECT_EQ(f.badge, 4);
    EXPECT_EQ(f.sound, "chime.caf");
    EXPECT_EQ(f.categoryIdentifier, "C");
    EXPECT_EQ(f.threadIdentifier, "th");
    // "aps" is used up by the content's own fields and does not appear in userInfo, whereas
    // "media-url" and "request-id" stay there for later readers.
    EXPECT_EQ(f.userInfo.objectForKey("aps"), nullptr);
    EXPECT_EQ(*f.userInfo.objectForKey("media-url")->stringValue(), "https://example.com/a.png");
    EXPECT_EQ(*f.userInfo.objectForKey("request-id")->stringValue(), "req-1");
    const auto* extra = f.userInfo.objectForKey("extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->objectForKey("nothing"), nullptr); // null has no property-list form
    const auto* list = extra->objectForKey("list")->arrayValue();
    ASSERT_NE(list, nullptr);
    // The JSON list has five elements, but the null is dropped, which leaves 1, 2.5, true and "s".
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0], NSPropertyList::integer(1));
    EXPECT_EQ((*list)[1], NSPropertyList::real(2.5));
    EXPECT_EQ((*list)[2], NSPropertyList::boolean(true));
}

TEST(UNNotificationPayload, AcceptedForms)
{
    struct Case {
        const char* json;
        std::string body;
        std::optional<std::string> sound;
        bool mutableContent;
        bool hasIdentifier;
    };
    // An empty or non-string "request-id" counts as absent and does not refuse the payload. The
    // mutable flag needs the number 1, as 0 and 2 both leave it off. A sound dictionary gives its
    // "name", and an empty sound string gives no sound.
    const Case cases[] = {
        {R"({"aps":{"alert":"hello"}})", "hello", std::nullopt, false, false},
        {R"({})", "", std::nullopt, false, false},
        {R"({"aps":{}, "request-id": ""})", "", std::nullopt, false, false},
        {R"({"aps":{"alert":null,"sound":{"critical":1,"name":"alarm","volume":1.0}}})", "", "alarm", false, false},
        {R"({"aps":{"mutable-content":0}, "request-id": 5})", "", std::nullopt, false, false},
        {R"({"aps":{"mutable-content":2}})", "", std::nullopt, false, false},
        {R"({"aps":{"mutable-content":1,"sound":""}, "request-id":"x"})", "", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        std::string error;
        auto payload = UNNotificationPayload::payloadWithJSON(c.json, &error);
        ASSERT_TRUE(payload) << c.json << ": " << error;
        EXPECT_EQ(payload->content()->body(), c.body) << c.json;
        EXPECT_EQ(payload->content()->sound(), c.sound) << c.json;
        EXPECT_EQ(payload->isMutableContent(), c.mutableContent) << c.json;
        EXPECT_EQ(payload->requestIdentifier().has_value(), c.hasIdentifier) << c.json;
    }
}

TEST(UNNotificationPayload, RefusedWithOneClearLine)
{
    struct Case {
        std::string json;
        std::string mentions;
    };
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "[";
    // Forty arrays inside one object, with brackets that balance, so the text is valid JSON and
    // fails for its depth alone.
    deep = R"({"x":)" + deep + std::string(40, ']') + "}";
    // The text around the alert adds 20 bytes to maximumSize, so this is valid JSON that is
    // refused for its length.
    const std::string big = R"({"aps":{"alert":")" + std::string(UNNotificationPayload::maximumSize, 'x') + R"("}})";
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"aps\":", "not valid JSON"},
        {"[1,2]", "not a JSON object"},
        {"\"text\"", "not a JSON object"},
        {"null", "not a JSON object"},
        {R"({"aps":{"al":184467440737591e650}})", "not valid JSON"}, // a number no double holds
        {R"({"n":-1e400})", "not valid JSON"},
        {big, "4096-byte limit"},
        {R"({"aps":[]})", "\"aps\" is not a dictionary"},
        {R"({"aps":{"alert":7}})", "aps.alert"},
        {R"({"aps":{"alert":{"title":1}}})", "aps.alert.title"},
        {R"({"aps":{"badge":"3"}})", "aps.badge"},
        {R"({"aps":{"badge":-1}})", "aps.badge"},
        {R"({"aps":{"badge":1.5}})", "aps.badge"},
        {R"({"aps":{"sound":3}})", "aps.sound"},
        {R"({"aps":{"category":[]}})", "aps.category"},
        {R"({"aps":{"mutable-content":"1"}})", "aps.mutable-content"},
        {deep, "nested deeper"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(UNNotificationPayload::payloadWithJSON(c.json, &error)) << c.json;
        // Just a part of the message is compared here; the exact wording is fixed by the test of
        // the fault order.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.json << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(UNNotificationPayload, ExactlyTheSizeLimitIsAccepted)
{
    std::string json = R"({"aps":{"alert":""}})";
    // The last three bytes are the closing quote and two braces, so the filler lands inside the
    // alert string. The frame is 20 bytes long, and maximumSize - 20 letters bring it exactly to
    // the limit.
    json.insert(json.size() - 3, std::string(UNNotificationPayload::maximumSize - json.size(), 'x'));
    ASSERT_EQ(json.size(), UNNotificationPayload::maximumSize);
    EXPECT_TRUE(UNNotificationPayload::payloadWithJSON(json));
    // One more letter in the same place: the JSON stays valid and is now a single byte too long.
    json.insert(json.size() - 3, "x");
    EXPECT_FALSE(UNNotificationPayload::payloadWithJSON(json));
}

namespace {

// Wraps inner in the given number of arrays: nested(2, "1") gives [[1]].
std::string nested(int levels, const std::string& inner)
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

} // namespace

TEST(UNNotificationPayload, RefusalsTellTheFirstFaultInOneFixedOrder)
{
    struct Case {
        std::string json;
        std::string error;
    };
    // Byte positions count from 1 and name the byte where parsing fails: in {"a" 1} the 1 stands
    // at byte 6, where a colon was due. Text that stops too early is reported one past its end, so
    // 13 bytes give byte 14. In the row with a bad "mutable-content" and two bad alert members,
    // the title is named although the body comes first in the text, since the order of checks is
    // fixed. The badge row holds 2^63, one more than a signed 64-bit integer can hold. One object
    // around 32 arrays makes 33 levels and is refused.
    const Case cases[] = {
        {"", "payload is not valid JSON (at byte 1)"},
        {R"({"a" 1})", "payload is not valid JSON (at byte 6)"},
        {R"({"a":1}x)", "payload is not valid JSON (at byte 8)"},
        {"{\"a\":\"\xC3(\"}", "payload is not valid JSON (at byte 8)"},
        {R"({"n":-1e400})", "payload is not valid JSON (a number out of range)"},
        // Syntax first, then the kind of document, then "aps" member by member, then the depth.
        {R"({"aps":7,"x":)", "payload is not valid JSON (at byte 14)"},
        {R"([{"aps":7}])", "payload is not a JSON object"},
        {R"({"x":)" + nested(40, "") + R"(,"aps":{"mutable-content":true,"alert":{"body":1,"title":2}}})",
         "payload refused: \"aps.alert.title\" is not a string"},
        {R"({"aps":{"thread-id":1,"category":2,"sound":3}})", "payload refused: \"aps.sound\" is neither a string nor a dictionary"},
        {R"({"aps":{"sound":{"name":false}}})", "payload refused: \"aps.sound.name\" is not a string"},
        {R"({"aps":{"badge":9223372036854775808}})", "payload refused: \"aps.badge\" is not a whole number of 0 or more"},
        {R"({"x":)" + nested(32, "null") + "}", "payload refused: nested deeper than 32 levels"},
        {R"({"x":{"y":)" + nested(31, "{}") + "}}", "payload refused: nested deeper than 32 levels"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(UNNotificationPayload::payloadWithJSON(c.json, &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(UNNotificationPayload, TheLastOfDuplicateKeysWinsWholly)
{
    struct Case {
        std::string json;
        std::string title, body;
        std::optional<std::string> sound;
        std::optional<std::string> identifier;
    };
    // The later value replaces the earlier one as a whole and nothing is merged: an alert with
    // title and body followed by one with just a title leaves the body empty. A faulty value that
    // is replaced, such as "aps":7, causes no refusal. A later null also wins, so "request-id"
    // then counts as absent.
    const Case cases[] = {
        {R"({"aps":{"alert":{"title":"a","body":"b"},"alert":"c"}})", "", "c", std::nullopt, std::nullopt},
        {R"({"aps":{"alert":"c","alert":{"title":"a"}}})", "a", "", std::nullopt, std::nullopt},
        {R"({"aps":{"alert":{"title":"a","body":"b"},"alert":{"title":"t"}}})", "t", "", std::nullopt, std::nullopt},
        {R"({"aps":7,"aps":{"alert":"ok"}})", "", "ok", std::nullopt, std::nullopt},
        {R"({"aps":{"badge":"x","sound":"s"},"aps":{}})", "", "", std::nullopt, std::nullopt},
        {R"({"aps":{"sound":{"name":"a"},"sound":{"volume":1}}})", "", "", std::nullopt, std::nullopt},
        {R"({"aps":{"alert":{"title":1,"title":"t"}}})", "t", "", std::nullopt, std::nullopt},
        {R"({"request-id":"a","request-id":"b"})", "", "", std::nullopt, "b"},
        {R"({"request-id":"a","request-id":null})", "", "", std::nullopt, std::nullopt},
        // Too deep, then replaced: what is kept is not too deep.
        {R"({"x":)" + nested(40, "") + R"(,"x":1,"y":{"z":)" + nested(40, "") + R"(,"z":2}})", "", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        auto payload = UNNotificationPayload::payloadWithJSON(c.json, &error);
        ASSERT_TRUE(payload) << c.json << ": " << error;
        const auto f = payload->content()->fields();
        EXPECT_EQ(f.title, c.title) << c.json;
        EXPECT_EQ(f.body, c.body) << c.json;
        EXPECT_EQ(f.sound, c.sound) << c.json;
        EXPECT_EQ(payload->requestIdentifier(), c.identifier) << c.json;
    }
    // The same rule inside userInfo, at the top and one level down: the null removes the earlier
    // "k", "x" ends as 1 rather than [0], and "z" ends as the dictionary.
    auto payload = UNNotificationPayload::payloadWithJSON(R"({"k":1,"k":null,"x":[0],"x":1,"y":{"z":[0],"z":{"w":1}}})");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->content()->userInfo(),
              NSPropertyList::dictionary({{"x", NSPropertyList::integer(1)},
                                          {"y", NSPropertyList::dictionary({{"z", NSPropertyList::dictionary({{"w", NSPropertyList::integer(1)}})}})}}));
}

TEST(UNNotificationPayload, UserInfoKeepsEveryNumberAndDepthUpToTheLimit)
{
    // A leading UTF-8 byte order mark is accepted. The 60 arrays sit under an unknown "aps" member
    // and do not count against the depth limit. "deep" reaches exactly 32 levels: the outer
    // object, 30 arrays and the innermost [null,1].
    auto payload = UNNotificationPayload::payloadWithJSON(
        "\xEF\xBB\xBF" R"({"aps":{"x":)" + nested(60, "") + R"(},"u":18446744073709551615,"i":-9223372036854775808,)"
        R"("deep":)" + nested(30, "[null,1]") + "}");
    ASSERT_TRUE(payload);
    const NSPropertyList userInfo = payload->content()->userInfo();
    // 2^64 - 1 does not fit a signed 64-bit integer, so it is kept as a real. The lowest such
    // integer on the next line still fits and stays an integer.
    EXPECT_EQ(*userInfo.objectForKey("u"), NSPropertyList::real(18446744073709551615.0));
    EXPECT_EQ(*userInfo.objectForKey("i"), NSPropertyList::integer(std::numeric_limits<std::int64_t>::min()));
    const NSPropertyList* level = userInfo.objectForKey("deep");
    // Steps through the 30 wrapping arrays, which must hold one element each. The assertion comes
    // before the step down, so a missing level stops the test instead of dereferencing null.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(level && level->arrayValue() && level->arrayValue()->size() == 1u) << i;
        level = &level->arrayValue()->front();
    }
    // The innermost list was [null,1]; its null is dropped as well.
    EXPECT_EQ(*level, NSPropertyList::array({NSPropertyList::integer(1)}));
}
