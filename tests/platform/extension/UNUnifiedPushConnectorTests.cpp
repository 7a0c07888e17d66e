/*
 * Tests the UnifiedPush connector against a scripted distributor, a separate process on a private
 * bus that takes commands on its input and reports what happened on its output. The connector
 * calls its handlers from its own thread; Recorder stores those calls and lets the test wait for
 * them. A test usually starts the distributor, then the connector, waits for a line that shows
 * registration is done, and only then sends commands. Waiting for the answer to each command keeps
 * the order of events fixed. The bus and the folder last for a whole test, so a restarted
 * connector finds its stored registration.
 */
#include "extension/UNUnifiedPushConnector.h"

#include "SessionBus.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sys/stat.h>

namespace {

constexpr const char* kBusName = "com.example.vexo.VexoPushNotification";
// The distributor's endpoints are this base followed by the token, so it has to agree with the
// distributor script.
constexpr const char* kEndpointBase = "https://push.example.invalid/up/";

// What the connector's handlers were told, in order, from the connector's thread.
class Recorder {
public:
    // The handlers point at this object and its lists, so a Recorder must outlive the connector it
    // is given to.
    UNUnifiedPushConnector::Handlers handlers()
    {
        UNUnifiedPushConnector::Handlers h;
        // Identifier and text are joined into one entry, so a single comparison covers both:
        // message {} with id m1 is kept as "m1 {}".
        h.message = [this](std::string message, std::string id) { add(messages_, id + " " + message); };
        h.endpoint = [this](const std::string& endpoint) { add(endpoints_, endpoint); };
        h.unregistered = [this] { add(unregistered_, "unregistered"); };
        h.ignored = [this](const std::string& why) { add(ignored_, why); };
        h.warning = [this](const std::string& problem) { add(warnings_, problem); };
        return h;
    }
    // Waits (up to a deadline) until `list` holds `count` entries, and returns it.
    std::vector<std::string> messages(std::size_t count = 0) { return wait(messages_, count); }
    std::vector<std::string> endpoints(std::size_t count = 0) { return wait(endpoints_, count); }
    std::vector<std::string> ignored(std::size_t count = 0) { return wait(ignored_, count); }
    std::vector<std::string> unregistered(std::size_t count = 0) { return wait(unregistered_, count); }
    // Takes no count and returns what is there. It is used after start() has returned, when a
    // warning about the stored registration has already been given.
    std::vector<std::string> warnings() { return wait(warnings_, 0); }

private:
    void add(std::vector<std::string>& list, std::string entry)
    {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(entry));
        changed_.notify_all();
    }
    // Returns a copy made under the lock. After 20 seconds it returns the list as it is, so the
    // test fails showing what did arrive. A count of 0 is met at once.
    std::vector<std::string> wait(std::vector<std::string>& list, std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return list.size() >= count; });
        return list;
    }
    // Guards all the lists below, which the connector's thread fills while the test reads them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_, endpoints_, ignored_, unregistered_, warnings_;
};

// A TestPeer that counts as built only once the script says it is ready; a connector started
// earlier could find no distributor on the bus.
class Distributor : public TestPeer {
public:
    explicit Distributor(std::vector<std::string> options = {}) : TestPeer(command(std::move(options)))
    {
        if (!waitFor("ready"))
            throw std::runtime_error("the test distributor did not start");
    }

private:
    // Static because it runs before the base class is constructed. The options end up behind the
    // interpreter and the script, as in python3, script, --refuse, text.
    static std::vector<std::string> command(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"/usr/bin/python3", VEXO_TEST_DISTRIBUTOR});
        return options;
    }
};

class UNUnifiedPushConnectorTest : public ::testing::Test {
protected:
    // The same path at each call, which is how a second connector finds the first one's
    // registration. The "private" folder is not made here, so the connector has to create it.
    UNUnifiedPushConnector::Options options() const
    {
        return {kBusName, "Vexo", (folder_.path() / "private" / "UnifiedPush.json").string()};
    }
    std::unique_ptr<UNUnifiedPushConnector> start(Recorder& recorder)
    {
        std::string error;
        auto connector = UNUnifiedPushConnector::start(options(), recorder.handlers(), nullptr, &error);
        // Records the failure with its reason and still returns null, so a caller has to stop with
        // ASSERT_TRUE before using the connector.
        if (!connector)
            ADD_FAILURE() << error;
        return connector;
    }

    // Fixture members exist before the test body runs and outlast its local variables, so
    // distributors and connectors start and end while the bus is up.
    TestSessionBus bus_;
    TemporaryFolder folder_;
};

TEST_F(UNUnifiedPushConnectorTest, RegistersKeepsTheEndpointPrivatelyAndKeepsTheTokenAcrossRestarts)
{
    Distributor distributor;
    Recorder recorder, again; // before the connector, which calls them until it goes
    auto connector = start(recorder);
    ASSERT_TRUE(connector);
    const auto registered = distributor.waitFor("registered ");
    ASSERT_TRUE(registered);
    const std::string token = connector->registration().token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(*registered, std::string("registered ") + kBusName + " " + token + " Vexo");
    // The handler runs on another thread, so the test waits for the first entry instead of reading
    // the list at once.
    EXPECT_EQ(recorder.endpoints(1), std::vector<std::string>{kEndpointBase + token});

    const auto kept = UNUnifiedPushRegistration::registrationAtPath(options().registrationPath);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (UNUnifiedPushRegistration{token, "org.unifiedpush.Distributor.test", kEndpointBase + token}));
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(options().registrationPath.c_str(), &file), 0);
    ASSERT_EQ(::stat((folder_.path() / "private").c_str(), &folder), 0);
    // The mask drops the file type bits and keeps the permissions, which must be exactly
    // owner-only for both file and folder.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // The old connector must give up the bus name first. Assigning the new one directly would
    // start it while the old one still owned the name.
    connector.reset();
    connector = start(again);
    ASSERT_TRUE(connector);
    // The next "registered " line equals the first one, token included, so the restart registered
    // again under the stored token.
    EXPECT_EQ(distributor.waitFor("registered "), registered);
    EXPECT_EQ(connector->registration().token, token);
    EXPECT_EQ(again.endpoints(1), std::vector<std::string>{kEndpointBase + token});
}

TEST_F(UNUnifiedPushConnectorTest, TakesMessagesOnlyFromTheDistributorForItsToken)
{
    Distributor distributor;
    Recorder recorder;
    auto connector = start(recorder);
    ASSERT_TRUE(connector);
    // Registration is complete once the distributor reports the endpoint; the messages below
    // depend on it.
    ASSERT_TRUE(distributor.waitFor("endpoint"));

    distributor.send(R"(message-id m1 {"aps":{"alert":"one"}})");
    EXPECT_EQ(distributor.waitFor("sent "), "sent m1");
    distributor.send(R"(message-token 0123456789abcdef {"aps":{"alert":"not ours"}})");
    EXPECT_TRUE(distributor.waitFor("sent "));
    distributor.send(R"(impostor {"aps":{"alert":"spoofed"}})");
    EXPECT_EQ(distributor.waitFor("impostor-"), "impostor-refused org.freedesktop.DBus.Error.AccessDenied");
    // One byte over the limit, the smallest size that has to be refused.
    distributor.send("message " + std::string(UNUnifiedPushConnector::maximumMessageSize + 1, 'x'));
    EXPECT_TRUE(distributor.waitFor("sent "));
    // A good message after the three refused ones shows that the connector still works, and marks
    // their end: had one of them been passed on, it would stand before m2 in the list.
    distributor.send(R"(message-id m2 {"aps":{"alert":"two"}})");
    EXPECT_EQ(distributor.waitFor("sent "), "sent m2");

    EXPECT_EQ(recorder.messages(2), (std::vector<std::string>{R"(m1 {"aps":{"alert":"one"}})", R"(m2 {"aps":{"alert":"two"}})"}));
    const auto ignored = recorder.ignored(3);
    ASSERT_EQ(ignored.size(), 3u);
    EXPECT_EQ(ignored[0], "a message for another token");
    // The sender's unique bus name differs from run to run, so only the text around it is
    // compared.
    EXPECT_EQ(ignored[1].rfind("Message from :", 0), 0u) << ignored[1];
    EXPECT_NE(ignored[1].find("which is not the distributor org.unifiedpush.Distributor.test"), std::string::npos);
    EXPECT_EQ(ignored[2], "a message of 4097 bytes, over the 4096-byte limit");
}

TEST_F(UNUnifiedPushConnectorTest, AnswersBeforeItsHandlerHasFinished)
{
    Distributor distributor;
    // These are declared before the connector because the handler below refers to them from the
    // connector's thread.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    Recorder recorder;
    auto handlers = recorder.handlers();
    // Keeps the recording handler, so the replacement can record first and then block. The block
    // ends after 20 seconds at the latest, so a failed test does not hang.
    auto record = handlers.message;
    handlers.message = [&](std::string message, std::string id) {
        record(message, id);
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    auto connector = UNUnifiedPushConnector::start(options(), handlers);
    ASSERT_TRUE(connector);
    ASSERT_TRUE(distributor.waitFor("endpoint"));
    distributor.send("message-id slow {}");
    // Five seconds are well below the 20 the handler may hold on, so an answer in that time cannot
    // have waited for it.
    EXPECT_EQ(distributor.waitFor("sent ", 5), "sent slow"); // while the handler still holds on
    EXPECT_EQ(recorder.messages(1).size(), 1u);
    {
        std::lock_guard lock(mutex);
        // Changed under the mutex, so the waiting thread cannot miss it between testing the flag
        // and going to sleep.
        release = true;
    }
    released.notify_all();
}

TEST_F(UNUnifiedPushConnectorTest, UnregisteredForgetsTheRegistration)
{
    Distributor distributor;
    Recorder recorder;
    auto connector = start(recorder);
    ASSERT_TRUE(connector);
    ASSERT_TRUE(distributor.waitFor("endpoint"));
    // Copied now, because the connector forgets it and the old token is needed again below.
    const std::string token = connector->registration().token;
    distributor.send("unregister");
    // Waiting for the handler makes the checks below well timed: the token and the file must be
    // gone by the time it is called.
    EXPECT_EQ(recorder.unregistered(1).size(), 1u);
    EXPECT_TRUE(connector->registration().token.empty());
    std::string error;
    EXPECT_FALSE(UNUnifiedPushRegistration::registrationAtPath(options().registrationPath, &error));
    // A missing registration gives no error text, which sets it apart from a file that cannot be
    // used.
    EXPECT_EQ(error, "");
    distributor.send("message-token " + token + " {}");
    EXPECT_EQ(recorder.ignored(1), std::vector<std::string>{"a message for another token"});

    // The next start registers with a new token.
    connector.reset();
    connector = start(recorder);
    ASSERT_TRUE(connector);
    EXPECT_NE(connector->registration().token, token);
}

TEST_F(UNUnifiedPushConnectorTest, FailuresToRegisterAreOneLineEach)
{
    using Failure = UNUnifiedPushConnector::Failure;
    Recorder recorder;
    // Tries to start, checks the kind of failure and returns the message for comparison. The cases
    // below follow one another on one bus, each leaving the state the next one needs.
    auto failing = [&](Failure expected) {
        Failure failure = Failure::None;
        std::string error;
        EXPECT_FALSE(UNUnifiedPushConnector::start(options(), recorder.handlers(), &failure, &error));
        EXPECT_EQ(failure, expected);
        return error;
    };
    EXPECT_EQ(failing(Failure::NoDistributor),
              "no UnifiedPush distributor on the session bus (no bus name begins with org.unifiedpush.Distributor.)");
    {
        Distributor refusing({"--refuse", "this distributor takes no new applications"});
        EXPECT_EQ(failing(Failure::RegistrationFailed), "the UnifiedPush distributor org.unifiedpush.Distributor.test refused the "
                                                        "registration (REGISTRATION_FAILED): this distributor takes no new applications");
        // A failed start must release the connector's name, or the next attempt would be stopped
        // by NameTaken.
        EXPECT_TRUE(bus_.waitForNameGone(kBusName)); // given back after the refusal
    }
    // The refusing distributor has to leave the bus before another takes the same name.
    ASSERT_TRUE(bus_.waitForNameGone("org.unifiedpush.Distributor.test"));
    Distributor distributor;
    // Kept alive so that it goes on owning the bus name that the next attempt asks for.
    auto first = start(recorder);
    ASSERT_TRUE(first);
    EXPECT_EQ(failing(Failure::NameTaken), std::string("another connector already owns the bus name ") + kBusName);
    {
        EnvironmentScope noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        EXPECT_EQ(failing(Failure::NoBus), "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    }
}

TEST_F(UNUnifiedPushConnectorTest, ADamagedRegistrationIsReportedAndReplaced)
{
    // Made by hand, since the damaged file has to be there before a connector has ever run.
    std::filesystem::create_directories(folder_.path() / "private");
    // Valid JSON with a number where the token string belongs, so the shape is what fails and not
    // the parsing.
    std::ofstream(options().registrationPath) << "{\"token\": 7}";
    Distributor distributor;
    Recorder recorder;
    auto connector = start(recorder);
    ASSERT_TRUE(connector);
    EXPECT_EQ(recorder.warnings(), std::vector<std::string>{"cannot use the registration " + options().registrationPath +
                                                            ": not a registration (wants a JSON object with a \"token\"); "
                                                            "registering with a new token"});
    ASSERT_TRUE(distributor.waitFor("endpoint"));
    const auto kept = UNUnifiedPushRegistration::registrationAtPath(options().registrationPath);
    ASSERT_TRUE(kept);
    // The damaged file has been overwritten, and the stored token is the one in use.
    EXPECT_EQ(kept->token, connector->registration().token);
}

} // namespace
