#include "notifications/UNNotificationContent.h"
#include "notifications/UNNotificationPayload.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(f.userInfo.objectForKey("aps"), nullptr);
    EXPECT_EQ(*f.userInfo.objectForKey("media-url")->stringValue(), "https://example.com/a.png");
    EXPECT_EQ(*f.userInfo.objectForKey("request-id")->stringValue(), "req-1");
    const auto* extra = f.userInfo.objectForKey("extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->objectForKey("nothing"), nullptr); // null has no property-list form
    const auto* list = extra->objectForKey("list")->arrayValue();
    ASSERT_NE(list, nullptr);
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
    deep = R"({"x":)" + deep + std::string(40, ']') + "}";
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
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.json << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(UNNotificationPayload, ExactlyTheSizeLimitIsAccepted)
{
    std::string json = R"({"aps":{"alert":""}})";
    json.insert(json.size() - 3, std::string(UNNotificationPayload::maximumSize - json.size(), 'x'));
    ASSERT_EQ(json.size(), UNNotificationPayload::maximumSize);
    EXPECT_TRUE(UNNotificationPayload::payloadWithJSON(json));
    json.insert(json.size() - 3, "x");
    EXPECT_FALSE(UNNotificationPayload::payloadWithJSON(json));
}
