/*
 * Tests the notification content types: the fixed content, its mutable form, the request built
 * from it and the file attachments it carries. The content tests start from one filled set of
 * fields, make copies, change one side and check that the other side kept its values. One test
 * runs a writer and a reader thread on the same mutable content to show that a whole update is
 * seen as one step. The attachment tests work with real files in a temporary folder and follow the
 * file through to the release of the last content that holds it.
 */
#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationAttachment.h"
#include "notifications/UNNotificationContent.h"
#include "notifications/UNNotificationRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

UNNotificationContent::Fields sampleFields()
{
    UNNotificationContent::Fields f;
    f.title = "Now playing";
    f.subtitle = "Side A";
    f.body = "Track 3";
    f.badge = 2;
    f.sound = "default";
    f.userInfo = NSPropertyList::dictionary({{"song", NSPropertyList::string("x")}, {"n", NSPropertyList::integer(7)}});
    f.categoryIdentifier = "PLAYER";
    f.threadIdentifier = "queue";
    return f;
}

} // namespace

TEST(UNNotificationContent, MutableCopyIsEqualAndIndependent)
{
    auto original = UNNotificationContent::contentWithFields(sampleFields());
    auto copy = original->mutableCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fields(), original->fields());

    // The copy gets a new title and loses its badge, while the original must still say "Now
    // playing" and 2. Shared storage between the two would show up here.
    copy->setTitle("Changed");
    copy->setBadge(std::nullopt);
    EXPECT_EQ(original->title(), "Now playing");
    EXPECT_EQ(original->badge(), 2);

    // A copy of the mutable form does not follow later changes either.
    auto frozen = copy->copy();
    // The frozen copy was taken after the title change and before this one, so it must have
    // "Changed" as title but still "Track 3" as body.
    copy->setBody("later");
    EXPECT_EQ(frozen->body(), "Track 3");
    EXPECT_EQ(frozen->title(), "Changed");
}

TEST(UNNotificationContent, UserInfoIsAlwaysADictionary)
{
    // Three ways lead to userInfo: the factory, the setter and update(), which hands out the raw
    // fields. Each is fed a value of another kind and must still leave a dictionary, so callers
    // can look up keys without checking first.
    auto fields = sampleFields();
    fields.userInfo = NSPropertyList::string("not a dictionary");
    EXPECT_TRUE(UNNotificationContent::contentWithFields(fields)->userInfo().isDictionary());

    auto content = UNMutableNotificationContent::init();
    content->setUserInfo(NSPropertyList::integer(3));
    EXPECT_TRUE(content->userInfo().isDictionary());
    content->update([](UNNotificationContent::Fields& f) { f.userInfo = NSPropertyList::boolean(true); });
    EXPECT_TRUE(content->userInfo().isDictionary());
}

TEST(UNNotificationRequest, KeepsItsOwnCopyOfTheContent)
{
    auto content = UNMutableNotificationContent::contentWithFields(sampleFields());
    auto request = UNNotificationRequest::requestWithIdentifierContentTrigger("r", content);
    content->setTitle("changed after");
    EXPECT_EQ(request->content()->title(), "Now playing");
    EXPECT_EQ(request->identifier(), "r");
}

// A writer flips between two whole states; readers on other threads must only ever see one of
// them, never a mixture, whether they read everything at once or make a copy.
TEST(UNNotificationContent, ReadersNeverSeeAHalfMadeChange)
{
    auto content = UNMutableNotificationContent::init();
    // State A must be in place before the threads start. An empty content matches neither A nor B,
    // and the reader would count it as a mixture.
    content->update([](UNNotificationContent::Fields& f) {
        f.title = "A";
        f.body = "a";
        f.badge = 1;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> mixtures{0};
    // The subtitle is left out of the comparison, because the writer sets it in a separate step
    // and it may belong to either side of a flip.
    auto check = [&](const UNNotificationContent::Fields& f) {
        const bool isA = f.title == "A" && f.body == "a" && f.badge == 1;
        const bool isB = f.title == "B" && f.body == "b" && f.badge == 2;
        if (!isA && !isB)
            ++mixtures;
    };
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            const bool b = i % 2 == 0;
            // The three fields change inside one update() call. Three separate setters would let a
            // reader catch title "B" next to body "a".
            content->update([&](UNNotificationContent::Fields& f) {
                f.title = b ? "B" : "A";
                f.body = b ? "b" : "a";
                f.badge = b ? 2 : 1;
            });
            content->setSubtitle(std::to_string(i));
        }
        // Ends the reader's loop; without it reader.join() would wait forever.
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            check(content->fields());
            check(content->copy()->fields());
            check(content->mutableCopy()->fields());
            (void)content->subtitle();
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(mixtures.load(), 0);
}

TEST(UNNotificationAttachment, NeedsAnExistingRegularFile)
{
    const auto dir = std::filesystem::temp_directory_path() / ("vexo-attach-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "a b%.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is attached.
    std::ofstream(file) << "x";

    std::string error;
    auto byPath = UNNotificationAttachment::attachmentWithIdentifierURLTypeError("id", file.string(), "public.png", &error);
    ASSERT_NE(byPath, nullptr) << error;
    EXPECT_EQ(byPath->path(), file.string());
    // The space becomes %20 and the percent sign %25. Feeding this URL back in below must lead to
    // the same plain path.
    EXPECT_EQ(byPath->URL(), "file://" + dir.string() + "/a%20b%25.png");

    auto byURL = UNNotificationAttachment::attachmentWithIdentifierURLTypeError("id", byPath->URL(), "public.png", &error);
    ASSERT_NE(byURL, nullptr) << error;
    EXPECT_EQ(byURL->path(), file.string());

    // In turn: a path that is not absolute, a file that does not exist, a folder, a URL that is
    // not a file URL, and an escaped zero byte. Each must give null and an error text.
    for (const std::string& bad : {std::string("relative.png"), "file://" + dir.string() + "/missing.png", dir.string(),
                                  std::string("https://example.com/a.png"), "file://" + dir.string() + "/a%00"}) {
        error.clear();
        EXPECT_EQ(UNNotificationAttachment::attachmentWithIdentifierURLTypeError("id", bad, "public.png", &error), nullptr) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_EQ(UNNotificationAttachment::attachmentWithIdentifierURLTypeError("id", file.string(), "", &error), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(UNNotificationAttachment, AFileMadeToGoUnlessDeliveredGoesWithTheLastReference)
{
    const auto dir = std::filesystem::temp_directory_path() / ("vexo-attach-owned-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        bool removesUnlessDelivered;
        bool delivered;
        bool fileStays;
    };
    // The file is removed in just one of these combinations: removal was asked for and nobody
    // marked the attachment as delivered.
    for (const Case& c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
        const auto file = dir / "media.png";
        std::ofstream(file) << "x";
        auto attachment = UNNotificationAttachment::attachmentWithIdentifierURLTypeOptionsError(
            "id", file.string(), "public.png", {.removesFileUnlessDelivered = c.removesUnlessDelivered});
        ASSERT_NE(attachment, nullptr);
        // Held by a content and a copy of it: the file stays until the last of them goes.
        auto content = UNMutableNotificationContent::init();
        content->setAttachments({attachment});
        auto shown = content->copy();
        // Drops the test's own reference, so that shown alone keeps the attachment alive after
        // content goes as well.
        attachment.reset();
        content.reset();
        EXPECT_TRUE(std::filesystem::exists(file));
        if (c.delivered)
            shown->attachments()[0]->markDelivered();
        shown.reset();
        EXPECT_EQ(std::filesystem::exists(file), c.fileStays) << c.removesUnlessDelivered << c.delivered;
        std::filesystem::remove(file);
    }
    std::filesystem::remove_all(dir);
}
