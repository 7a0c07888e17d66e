/*
 * Checks where the presenter sends a delivery in each mode, as a JSON line, a desktop notification
 * or both, and that lines take over when the desktop cannot be reached. Seen supplies the two
 * callbacks and records what they are given, while notifyCalls() asks the mock server how many
 * notifications arrived. The presenter finds the desktop through the session bus in the
 * environment, so each test sets up its bus, or the lack of one, before presenting.
 */
#include "extension/UNNotificationPresenter.h"

#include "SessionBus.h"
#include "extension/UNDesktopNotifier.h"
#include "notifications/UNNotificationContent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Mode = UNNotificationPresenter::Mode;

// Only the identifier and the title vary; the tests tell deliveries apart by the identifier.
UNNotificationServiceHost::Delivery delivery(const std::string& identifier, const std::string& title)
{
    return {identifier, UNNotificationContent::contentWithFields({.title = title}), UNNotificationServiceHost::Via::Completer, 0.1};
}

// The callbacks hold a pointer to this object, so it must not move and must outlive the presenters
// it makes.
struct Seen {
    std::vector<std::string> lines, complaints;
    std::unique_ptr<UNNotificationPresenter> presenter(Mode mode)
    {
        // Each line is parsed, so one that is not JSON or has no identifier string throws here
        // instead of being recorded.
        return std::make_unique<UNNotificationPresenter>(
            mode, [this](const std::string& line) { lines.push_back(nlohmann::json::parse(line)["identifier"]); },
            [this](const std::string& problem) { complaints.push_back(problem); });
    }
};

// Asks without --wait, so it counts what the server has at this moment. No line within 30 seconds
// counts as 0.
std::size_t notifyCalls()
{
    TestPeer reader({"/usr/bin/python3", VEXO_NOTIFY_CALLS});
    auto line = reader.readLine(30);
    return line ? nlohmann::json::parse(*line).size() : 0;
}

TEST(UNNotificationPresenter, ModesByName)
{
    EXPECT_EQ(UNNotificationPresenter::modeNamed("json"), Mode::JSON);
    EXPECT_EQ(UNNotificationPresenter::modeNamed("desktop"), Mode::Desktop);
    EXPECT_EQ(UNNotificationPresenter::modeNamed("both"), Mode::Both);
    // Names are matched with their case, and an unknown or empty name gives no mode instead of a
    // default.
    EXPECT_EQ(UNNotificationPresenter::modeNamed("Desktop"), std::nullopt);
    EXPECT_EQ(UNNotificationPresenter::modeNamed(""), std::nullopt);
}

TEST(UNNotificationPresenter, TheDesktopAloneWritesNoLinesBothWriteEach)
{
    TestSessionBus bus;
    TestPeer server({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"}, TestPeer::Output::Discard);
    ASSERT_TRUE(bus.waitForName(UNDesktopNotifier::serverName));
    Seen desktop, both;
    // The presenter is a temporary that goes at the end of the statement, so nothing may be left
    // to do after present() returns.
    desktop.presenter(Mode::Desktop)->present(delivery("a", "A"));
    both.presenter(Mode::Both)->present(delivery("b", "B"));
    EXPECT_TRUE(desktop.lines.empty());
    EXPECT_EQ(both.lines, std::vector<std::string>{"b"});
    EXPECT_TRUE(desktop.complaints.empty());
    EXPECT_TRUE(both.complaints.empty());
    // One call from each presenter; neither mode sends a delivery twice.
    EXPECT_EQ(notifyCalls(), 2u);
}

TEST(UNNotificationPresenter, WithoutAServerEveryDeliveryIsStillALineAndTheProblemIsToldOnce)
{
    TestSessionBus bus;
    for (Mode mode : {Mode::Desktop, Mode::Both}) {
        Seen seen;
        auto presenter = seen.presenter(mode);
        for (const char* id : {"1", "2", "3"})
            presenter->present(delivery(id, id));
        // In Desktop mode too the deliveries come out as lines, so none is lost for lack of a
        // server.
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"1", "2", "3"}));
        ASSERT_EQ(seen.complaints.size(), 1u);
        // Only the beginning is compared, which leaves room for further text after the reason.
        EXPECT_EQ(seen.complaints[0].rfind("no notification server on the session bus (nobody owns org.freedesktop.Notifications)", 0), 0u);
        EXPECT_TRUE(presenter->desktopFailed());
    }
    // JSON alone never looks for the desktop, not even for a bus.
    EnvironmentScope noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    Seen json;
    auto presenter = json.presenter(Mode::JSON);
    presenter->present(delivery("j", "J"));
    EXPECT_EQ(json.lines, std::vector<std::string>{"j"});
    EXPECT_TRUE(json.complaints.empty());
    // No attempt was made, so there is no failure to report.
    EXPECT_FALSE(presenter->desktopFailed());
}

} // namespace
