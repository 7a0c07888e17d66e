/*
 * Tests how notification content becomes a desktop notification, first as plain data and then over
 * D-Bus. The first two tests pass fields and a set of server capabilities to
 * notificationForContent and need no bus. The others start a private bus, mostly with a mock
 * notification server on it, and a helper script prints the Notify calls that server received. The
 * bus has to be created before the server and the notifier, because both find it through the
 * environment.
 */
#include "extension/UNDesktopNotifier.h"

#include "SessionBus.h"
#include "TemporaryFolder.h"
#include "TestPictures.h"
#include "notifications/UNNotificationAttachment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using Fields = UNNotificationContent::Fields;
// Allows body text, pictures and sound together; a test takes capabilities away by passing a
// smaller set.
const std::set<std::string> kEverything = {"body", "icon-static", "sound"};

// Throws instead of returning null, so it can be used inside a braced list of attachments without
// putting an empty pointer there.
std::shared_ptr<UNNotificationAttachment> attachment(const std::string& path, const std::string& type)
{
    auto made = UNNotificationAttachment::attachmentWithIdentifierURLTypeError("media", path, type);
    if (!made)
        throw std::runtime_error("cannot attach " + path);
    return made;
}

TEST(UNDesktopNotifier, SummaryAndBodyFollowTheContentAndTheServersCapabilities)
{
    struct Case {
        const char* name;
        Fields fields;
        std::set<std::string> capabilities;
        std::string summary, body;
    };
    // Subtitle and body are joined by a newline, and a missing one leaves no blank line behind. A
    // missing title becomes "Vexo". A server without the "body" capability gets an empty body,
    // whatever the content holds. In the markup case the body has &, <, > and quotes escaped,
    // while the summary goes out as written.
    const Case cases[] = {
        {"title, subtitle and body", {.title = "New release", .subtitle = "Night Drive", .body = "Out now"}, {"body"},
         "New release", "Night Drive\nOut now"},
        {"no title", {.body = "Out now"}, {"body"}, "Vexo", "Out now"},
        {"subtitle alone", {.title = "T", .subtitle = "Only this"}, {"body"}, "T", "Only this"},
        {"a server without bodies", {.title = "T", .subtitle = "S", .body = "B"}, {"actions"}, "T", ""},
        {"markup is escaped, the summary is not", {.title = "R&B <3", .body = "Tom & Jerry <b>\"x\"</b>"}, {"body", "body-markup"},
         "R&B <3", "Tom &amp; Jerry &lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = UNDesktopNotifier::notificationForContent(c.fields, c.capabilities);
        EXPECT_EQ(n.summary, c.summary);
        EXPECT_EQ(n.body, c.body);
    }
}

TEST(UNDesktopNotifier, HintsCarryThePictureTheSoundAndTheThread)
{
    TemporaryFolder folder;
    // The space in the name forces percent-encoding, seen below as %20 in the file URL.
    const std::string png = (folder.path() / "cover art.png").string();
    writePNG(png, 512, 512, [](auto, auto) { return RGBA{200, 10, 10, 255}; });
    const std::string gif = (folder.path() / "anim.gif").string();
    // The file exists but holds only a header, so it can be named by path and not decoded.
    std::ofstream(gif) << "GIF89a";
    const std::string audio = (folder.path() / "tune.mp3").string();
    std::ofstream(audio) << "ID3";

    // The audio file comes first, so the picture has to be found by its kind and not by its place
    // in the list.
    const Fields full{.title = "T", .sound = "default", .threadIdentifier = "album-7", .attachments = {attachment(audio, "public.mp3"), attachment(png, "public.png")}};
    const auto n = UNDesktopNotifier::notificationForContent(full, kEverything);
    ASSERT_TRUE(n.imagePath);
    EXPECT_EQ(*n.imagePath, "file://" + folder.path().string() + "/cover%20art.png");
    ASSERT_TRUE(n.image);
    // The picture is shrunk on the way: 512 pixels a side become 256.
    EXPECT_EQ(n.image->width, 256);
    EXPECT_EQ(n.image->height, 256);
    EXPECT_EQ(n.soundName, "default");
    EXPECT_EQ(n.thread, "album-7");

    // A picture the decoder cannot read is still named by its path; a server that shows no
    // pictures gets neither; a silent content in no thread has no sound and no thread.
    const auto gifOnly = UNDesktopNotifier::notificationForContent({.attachments = {attachment(gif, "public.gif")}}, kEverything);
    EXPECT_TRUE(gifOnly.imagePath);
    EXPECT_FALSE(gifOnly.image);
    // Each of these capabilities is enough by itself to get a picture.
    for (const char* capability : {"icon-multi", "body-images"})
        EXPECT_TRUE(UNDesktopNotifier::notificationForContent(full, {capability}).image) << capability;
    const auto noPictures = UNDesktopNotifier::notificationForContent(full, {"body", "sound"});
    EXPECT_FALSE(noPictures.imagePath);
    EXPECT_FALSE(noPictures.image);
    // An attachment that is not a picture gives no image path, even for a server that shows
    // pictures.
    const auto plain = UNDesktopNotifier::notificationForContent({.title = "T", .attachments = {attachment(audio, "public.mp3")}}, kEverything);
    EXPECT_FALSE(plain.imagePath);
    EXPECT_FALSE(plain.soundName);
    EXPECT_FALSE(plain.thread);
}

// A notification server on a bus of the test's own: the mock server, with the capabilities given.
class NotificationServer {
public:
    // The capabilities are one string separated by spaces, handed to the mock as a JSON parameter.
    // The output is discarded because nobody drains it, and a full pipe would stall the server.
    explicit NotificationServer(const TestSessionBus& bus, const std::string& capabilities)
        : server_({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                   nlohmann::json{{"capabilities", capabilities}}.dump()},
                  TestPeer::Output::Discard)
    {
        // Returning before the name has an owner would let a notifier find no server.
        if (!bus.waitForName(UNDesktopNotifier::serverName))
            throw std::runtime_error("the mock notification server did not start");
    }
    // The Notify calls the server has received, as notify_calls.py prints them.
    static nlohmann::json calls(int atLeast)
    {
        // A fresh helper process for each question. Without a line in 30 seconds the result is a
        // JSON null, whose size is 0, so the caller's size check fails instead of a parse
        // throwing.
        TestPeer reader({"/usr/bin/python3", VEXO_NOTIFY_CALLS, "--wait", std::to_string(atLeast)});
        auto line = reader.readLine(30);
        return line ? nlohmann::json::parse(*line) : nlohmann::json();
    }

private:
    TestPeer server_;
};

TEST(UNDesktopNotifierOnTheBus, OneNotifyCarriesTheTextsAndEveryHint)
{
    // Declared first and so destroyed last, after the notifier and the server that are connected
    // to it.
    TestSessionBus bus;
    NotificationServer server(bus, "body icon-static sound");
    TemporaryFolder folder;
    const std::string png = (folder.path() / "cover.png").string();
    writePNG(png, 400, 200, [](std::uint32_t x, auto) { return x < 200 ? RGBA{255, 128, 0, 255} : RGBA{0, 0, 255, 255}; });

    std::string error;
    auto notifier = UNDesktopNotifier::notifierForSessionBus(&error);
    ASSERT_TRUE(notifier) << error;
    EXPECT_EQ(notifier->capabilities(), (std::set<std::string>{"body", "icon-static", "sound"}));
    const auto id = notifier->show({.title = "New release", .subtitle = "Night Drive", .body = "Out now", .sound = "chime.caf",
                                    .threadIdentifier = "album-7", .attachments = {attachment(png, "public.png")}},
                                   &error);
    ASSERT_TRUE(id) << error;

    const auto calls = NotificationServer::calls(1);
    // Stops the test here if the count is wrong, as calls[0] needs an entry.
    ASSERT_EQ(calls.size(), 1u) << calls.dump();
    const auto& call = calls[0];
    EXPECT_EQ(call["app_name"], "Vexo");
    // Zero asks for a new notification instead of replacing one, and the timeout of -1 below
    // leaves the expiry to the server.
    EXPECT_EQ(call["replaces_id"], 0);
    EXPECT_EQ(call["summary"], "New release");
    EXPECT_EQ(call["body"], "Night Drive\nOut now");
    EXPECT_EQ(call["expire_timeout"], -1);
    const auto& hints = call["hints"];
    // The exact count catches a hint that should not be there; the four are checked one by one
    // below.
    EXPECT_EQ(hints.size(), 4u) << hints.dump();
    EXPECT_EQ(hints["image-path"], "file://" + png);
    EXPECT_EQ(hints["sound-name"], "chime.caf");
    EXPECT_EQ(hints["x-vexo-thread"], "album-7");
    const auto& image = hints["image-data"];
    EXPECT_EQ(image["width"], 256);
    EXPECT_EQ(image["height"], 128);
    // 400x200 is shrunk to 256x128, and 256 pixels of 4 bytes make a row of 1024.
    EXPECT_EQ(image["rowstride"], 1024);
    EXPECT_EQ(image["has_alpha"], true);
    EXPECT_EQ(image["bits_per_sample"], 8);
    EXPECT_EQ(image["channels"], 4);
    gsize length = 0;
    guchar* bytes = g_base64_decode(image["bytes"].get<std::string>().c_str(), &length);
    ASSERT_EQ(length, 256u * 128u * 4u);
    // The first pixel comes from the orange left half and the last from the blue right half, so
    // together they show the channel order and that the data runs to its end.
    EXPECT_EQ((RGBA{bytes[0], bytes[1], bytes[2], bytes[3]}), (RGBA{255, 128, 0, 255}));
    // The data has 256 * 128 * 4 = 131072 bytes, so the last pixel starts at 131068.
    const std::size_t last = length - 4;
    EXPECT_EQ((RGBA{bytes[last], bytes[last + 1], bytes[last + 2], bytes[last + 3]}), (RGBA{0, 0, 255, 255}));
    g_free(bytes);
}

TEST(UNDesktopNotifierOnTheBus, ABusWithoutServerOrNoBusAtAllIsOneClearLine)
{
    {
        // The inner scope ends this bus before the variable is taken out of the environment for
        // the second half.
        TestSessionBus bus;
        std::string error;
        EXPECT_FALSE(UNDesktopNotifier::notifierForSessionBus(&error));
        EXPECT_EQ(error, "no notification server on the session bus (nobody owns org.freedesktop.Notifications)");
    }
    EnvironmentScope noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    std::string error;
    EXPECT_FALSE(UNDesktopNotifier::notifierForSessionBus(&error));
    EXPECT_EQ(error, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

TEST(UNDesktopNotifierOnTheBus, AServerThatGoesAwayIsReportedAtTheNextNotification)
{
    TestSessionBus bus;
    // Lives outside the block below, so it is still connected to the bus after the server has
    // gone.
    std::unique_ptr<UNDesktopNotifier> notifier;
    {
        NotificationServer server(bus, "body");
        notifier = UNDesktopNotifier::notifierForSessionBus();
        ASSERT_TRUE(notifier);
        EXPECT_TRUE(notifier->show({.title = "first"}));
    }
    // Without this wait the second notification could be sent while the bus still lists the old
    // owner.
    ASSERT_TRUE(bus.waitForNameGone(UNDesktopNotifier::serverName));
    std::string error;
    EXPECT_FALSE(notifier->show({.title = "second"}, &error));
    // The same words as when no server was there from the start.
    EXPECT_EQ(error, "no notification server on the session bus (nobody owns org.freedesktop.Notifications)");
}

} // namespace
