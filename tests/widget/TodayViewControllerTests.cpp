/*
 * Follows the player's list from the store to the rows and cells on screen, and a tapped entry
 * back into the store. A test writes UpNextList, loads the controller, then questions the
 * collection view or the controller itself. The list must be written before loadWidget, because
 * the controller reads it as its view loads and keeps that copy. Taps go through the collection
 * view and end in activeSongInfo, which the test reads back. The view's width in points decides
 * the row count, the item size and the insets.
 */
#include "WidgetFixture.h"

#include "foundation/BinaryPropertyList.h"
#include "foundation/NSCoder.h"
#include "foundation/NSString.h"

#include <algorithm>
#include <fstream>

#include <sqlite3.h>

namespace {

// Gives nullopt for a null cell, a cell of another class, an unconnected label and a label without
// text alike, so a test that must tell these apart has to look at the cell itself.
std::optional<std::string> titleOf(const std::shared_ptr<UICollectionViewCell>& cell)
{
    auto widgetCell = std::dynamic_pointer_cast<VXWidgetCVCell>(cell);
    if (!widgetCell || !widgetCell->songTitle() || !widgetCell->songTitle()->text())
        return std::nullopt;
    return NSString::toUTF8(*widgetCell->songTitle()->text());
}

// One width and list length with the answers they must give. Below 480 points rows is the smaller
// of entries and 4; from 480 on it equals entries.
struct BoundCase {
    double width;
    int entries;
    std::int64_t rows;
    CGSize size;
    UIEdgeInsets insets;
};

// Every bound of the row count, the size table and the inset table, on both sides.
const BoundCase kBounds[] = {
    {1024, 9, 9, {76, 90}, {10, 27, 10, 27}},
    {480, 9, 9, {76, 90}, {10, 27, 10, 27}},
    {480, 0, 0, {76, 90}, {10, 27, 10, 27}},
    {480, 3, 3, {76, 90}, {10, 27, 10, 27}},
    {479.5, 6, 4, {76, 100}, {10, 32, 10, 32}},
    {479.5, 9, 4, {76, 100}, {10, 32, 10, 32}},
    {479.5, 4, 4, {76, 100}, {10, 32, 10, 32}},
    {375.5, 9, 4, {76, 100}, {10, 32, 10, 32}},
    {375, 9, 4, {76, 100}, {10, 16, 10, 16}},
    {359, 9, 4, {76, 100}, {10, 16, 10, 16}},
    {320, 9, 4, {76, 100}, {10, 16, 10, 16}},
    {319.5, 9, 4, {60, 90}, {5, 16, 5, 16}},
    {319.5, 3, 3, {60, 90}, {5, 16, 5, 16}},
    {200, 0, 0, {60, 90}, {5, 16, 5, 16}},
};

TEST_F(WidgetTest, RowCountItemSizeAndInsetsAtEveryBound)
{
    for (const auto& c : kBounds) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", " << c.entries << " entries");
        // The last argument is the cap for narrow widths: 9 entries give 4 rows at 479.5 and 9
        // rows at 480, while 3 entries give 3 on either side.
        EXPECT_EQ(TodayViewController::rowCountForWidth(c.width, c.entries, 4), c.rows);
        // The size changes at 320 and 480: 319.5 gives 60 by 90, 320 gives 76 by 100, and 480
        // gives 76 by 90.
        EXPECT_EQ(TodayViewController::itemSizeForWidth(c.width), c.size);
        // The insets have one more bound than the sizes: 375 itself still has 16 at the sides, and
        // 375.5 already has 32.
        EXPECT_EQ(TodayViewController::sectionInsetForWidth(c.width), c.insets);

        // The same answers are now asked of a loaded widget, to show that the view really uses
        // them.
        writeList(songs(c.entries));
        auto controller = loadWidget(c.width);
        ASSERT_TRUE(controller);
        auto view = collectionViewOf(*controller);
        ASSERT_TRUE(view);
        // The controller keeps the whole list even where fewer rows show: 9 entries at 375 points
        // are 9 in the list and 4 on screen.
        EXPECT_EQ(controller->upNextList().size(), std::size_t(c.entries));
        EXPECT_EQ(view->numberOfItemsInSection(0), c.rows);
        for (std::int64_t i = 0; i < c.rows; ++i) {
            auto frame = view->layoutAttributesForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(i, 0))->frame;
            EXPECT_EQ(frame.size, c.size) << "item " << i;
            // One shared top edge means the items run sideways in a single line.
            EXPECT_EQ(frame.origin.y, c.insets.top);
        }
        if (c.rows > 0) {
            // A default index path means the first item, which exists only when there are rows.
            EXPECT_EQ(view->layoutAttributesForItemAtIndexPath(NSIndexPath{})->frame.origin.x, c.insets.left);
        }
        // The cells shown are the first entries, in order.
        for (const auto& indexPath : view->indexPathsForVisibleItems())
            EXPECT_EQ(titleOf(view->cellForItemAtIndexPath(indexPath)), "Song " + std::to_string(indexPath.item()));
    }
}

TEST_F(WidgetTest, TheAnswersFollowTheWidthAtEachCallAndTheListStays)
{
    writeList(songs(9));
    auto controller = loadWidget(375);
    auto view = collectionViewOf(*controller);
    EXPECT_EQ(view->numberOfItemsInSection(0), 4);
    // Only the frame changes here. There is no reload, yet the next count must already be the one
    // for 480 points.
    controller->view()->setFrame(CGRectMake(0, 0, 480, 110));
    controller->view()->layoutIfNeeded();
    EXPECT_EQ(view->numberOfItemsInSection(0), 9);
    EXPECT_EQ(controller->collectionViewLayoutInsetForSectionAtIndex(*view, *view->collectionViewLayout(), 0),
              UIEdgeInsetsMake(10, 27, 10, 27));
    // No layout pass follows this change, so the controller has to work from the view's width at
    // the moment it is asked and not from the last layout.
    controller->view()->setFrame(CGRectMake(0, 0, 300, 110));
    EXPECT_EQ(controller->collectionViewNumberOfItemsInSection(*view, 7), 4) << "the section is not looked at";
    EXPECT_EQ(controller->collectionViewLayoutSizeForItemAtIndexPath(*view, *view->collectionViewLayout(), NSIndexPath{}),
              CGSizeMake(60, 90));
    EXPECT_EQ(controller->upNextList().size(), 9u);
    // The cap is still 4 after 9 rows were shown: a wide view passes over it and does not raise
    // it.
    EXPECT_EQ(controller->maxItemCount(), 4);
}

TEST_F(WidgetTest, BothInitialisersStartEmpty)
{
    writeList(songs(3));
    const std::shared_ptr<TodayViewController> controllers[] = {
        TodayViewController::initWithNibNameBundle("MainInterface", NSBundle::mainBundle()),
        TodayViewController::initWithCoder(NSCoder(nlohmann::json::object()))};
    for (const auto& controller : controllers) {
        EXPECT_TRUE(controller->upNextList().empty());
        EXPECT_EQ(controller->maxItemCount(), 4);
        EXPECT_FALSE(controller->isViewLoaded()) << "nothing is read before the view loads";
        // Asking for the view is what loads it, and loading is what reads the list.
        controller->view();
        EXPECT_EQ(controller->upNextList().size(), 3u);
    }
}

TEST_F(WidgetTest, NoListOrNoStoreMeansNoRows)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no UpNextList", [] {}},
        {"UpNextList is not an array", [this] { writeList(PL::dictionary({{"0", song(0)}})); }},
        {"UpNextList is a string", [this] { writeList(PL::string("Song 0")); }},
        {"the container cannot be made", [this] {
             // The list goes into a working store first. The root is then moved below a plain
             // file, where no folder can be created.
             writeList(songs(5));
             std::ofstream(folder.path() / "not-a-folder") << "x";
             ::setenv("VEXO_APP_GROUP_CONTAINERS", (folder.path() / "not-a-folder").c_str(), 1);
         }},
        {"the database is damaged", [this] {
             // A real store is made and then overwritten with text. The side files go first,
             // because SQLite could otherwise still take good pages from the log.
             writeList(songs(5));
             auto path = *NSUserDefaults::pathForSuiteName(kAppGroupIdentifier);
             std::filesystem::remove(path + "-wal");
             std::filesystem::remove(path + "-shm");
             std::ofstream(path, std::ios::trunc) << "this is no database";
         }},
    };
    for (const auto& c : cases) {
        // Each case has a container root of its own, so a list written by one case cannot supply
        // rows to the next. The root must be set before arrange runs, since that writes to
        // whichever root is in force.
        TemporaryFolder containers;
        EnvironmentScope caseRoot("VEXO_APP_GROUP_CONTAINERS", (containers.path() / "AppGroups").string());
        c.arrange();
        for (double width : {320.0, 480.0}) {
            auto controller = loadWidget(width);
            EXPECT_TRUE(controller->upNextList().empty()) << c.name;
            EXPECT_EQ(collectionViewOf(*controller)->numberOfItemsInSection(0), 0) << c.name;
        }
    }
}

TEST_F(WidgetTest, WithoutTheEntitlementTheWidgetGetsNoStore)
{
    // The list is there to be read, so having no rows can only come from the missing entitlement.
    writeList(songs(5));
    TemporaryFolder plain;
    // Works on a copy, because the built bundle is shared by the other tests and must keep its
    // entitlements.
    std::filesystem::copy(VEXO_WIDGET_BUNDLE_DIR, plain.path() / "VexoWidget.appex", std::filesystem::copy_options::recursive);
    std::filesystem::remove(plain.path() / "VexoWidget.appex/Entitlements.plist");
    MainBundleScope unentitled((plain.path() / "VexoWidget.appex").string());
    auto controller = loadWidget(480);
    EXPECT_EQ(collectionViewOf(*controller)->numberOfItemsInSection(0), 0);
    EXPECT_FALSE(collectionViewOf(*controller)->performTapAtPoint(CGPoint{50, 50})) << "nothing to tap";
}

TEST_F(WidgetTest, EntriesOfAnyTypeKeepThePositionThePlayerGaveThem)
{
    // If entries of a wrong type were dropped, song 3 would move up to row 1. It has to stay in
    // row 3, or a tap would publish the wrong entry.
    PL list = PL::array({song(0), PL::string("not an entry"), PL::integer(42), song(3), PL::dictionary({})});
    writeList(list);
    auto controller = loadWidget(480);
    auto view = collectionViewOf(*controller);
    ASSERT_EQ(view->numberOfItemsInSection(0), 5);
    EXPECT_EQ(titleOf(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(3, 0))), "Song 3");
    // Rows 1 and 2 are not dictionaries and row 4 is an empty one; all three look the same on
    // screen.
    for (int i : {1, 2, 4}) {
        auto cell = std::dynamic_pointer_cast<VXWidgetCVCell>(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(i, 0)));
        ASSERT_TRUE(cell) << i;
        EXPECT_FALSE(cell->songTitle()->text()) << i;
        EXPECT_EQ(cell->albumArtwork()->image()->name(), "Default") << i;
    }
    tap(*controller, 3);
    EXPECT_EQ(activeSongInfo(), (*list.arrayValue())[3]);
    tap(*controller, 1);
    EXPECT_EQ(activeSongInfo(), PL::string("not an entry")) << "the player gets back what it wrote there";
}

// The player's list with entry 2 damaged where only reading that entry finds it: its title's
// marker is no marker at all.
void writeListWithEntry2Damaged(const std::string& journalMode)
{
    PL::Array entries = *songs(4).arrayValue();
    entries[2] = PL::dictionary({{"SharedSongTitle", PL::string("Damaged title")}});
    auto bytes = BinaryPropertyList::write(PL::array(entries));
    const std::string title = "Damaged title";
    // In a binary property list a short ASCII string is one marker byte followed by its text. This
    // title has 13 characters, so its marker is 0x5D and sits just before the match. From 15
    // characters on the length is stored separately, and the byte before the text would no longer
    // be the marker.
    auto at = std::search(bytes.begin(), bytes.end(), title.begin(), title.end());
    ASSERT_NE(at, bytes.end());
    *(at - 1) = 0x0F;

    sqlite3* db = nullptr;
    // Goes straight to SQLite, since the damaged bytes are not a value that could be handed to the
    // store. The database and its defaults table must already exist, which the caller sees to by
    // using player() first.
    ASSERT_EQ(sqlite3_open(NSUserDefaults::pathForSuiteName(kAppGroupIdentifier)->c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    const std::string sql = "PRAGMA journal_mode=" + journalMode;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO defaults VALUES ('UpNextList', ?1)", -1, &insert, nullptr);
    // SQLITE_TRANSIENT has SQLite take its own copy of the bytes.
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

TEST_F(WidgetTest, AnEntryFoundDamagedShowsLikeAWrongTypeAndItsTapStoresNothing)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        // Makes the store if it is missing, and clears the song 3 that the first pass leaves
        // behind. Otherwise the second pass would find it where nothing may be stored.
        player()->removeObjectForKey("activeSongInfo");
        writeListWithEntry2Damaged(mode);
        // No link opener: the test's own would read the store and so reset its last error.
        auto controller = loadWidget(375, /*withContext=*/false);
        auto view = collectionViewOf(*controller);
        ASSERT_EQ(view->numberOfItemsInSection(0), 4) << "row i is still entry i";
        auto cell = std::dynamic_pointer_cast<VXWidgetCVCell>(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(2, 0)));
        ASSERT_TRUE(cell);
        EXPECT_FALSE(cell->songTitle()->text());
        EXPECT_EQ(cell->albumArtwork()->image()->name(), "Default");
        EXPECT_EQ(titleOf(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(3, 0))), "Song 3");

        tap(*controller, 2);
        // The error is read before activeSongInfo(), because that call uses the store too and
        // would reset it.
        EXPECT_EQ(NSUserDefaults::lastError().kind, NSUserDefaultsError::Kind::Damaged);
        EXPECT_EQ(NSUserDefaults::lastError().message, "damaged value (binary property list has an unknown object)");
        EXPECT_FALSE(activeSongInfo()) << "nothing is stored for a damaged entry";
        tap(*controller, 3);
        // The last error belongs to the latest use of the store, so a good tap clears the damaged
        // one.
        EXPECT_FALSE(NSUserDefaults::lastError());
        EXPECT_EQ(activeSongInfo(), song(3)) << "the others are handed back whole";
    }
}

TEST_F(WidgetTest, ATapPublishesTheEntryUnchangedAndOpensTheDeepLink)
{
    PL list = songs(6);
    writeList(list);
    auto controller = loadWidget(375);
    tap(*controller, 1);
    EXPECT_EQ(activeSongInfo(), (*list.arrayValue())[1]) << "every key comes back, read by the widget or not";
    tap(*controller, 3);
    EXPECT_EQ(activeSongInfo(), (*list.arrayValue())[3]) << "a later tap replaces the earlier entry";
    EXPECT_EQ(opened, (std::vector<std::string>{"tnVexo://widget/upNextList/", "tnVexo://widget/upNextList/"}));
    // The fixture's opener reads the store while the link is being opened. A tap that opened first
    // and stored afterwards would show the earlier value here, or none.
    EXPECT_EQ(publishedWhenOpened, (std::vector<std::optional<PL>>{(*list.arrayValue())[1], (*list.arrayValue())[3]}))
        << "the entry is in the store before the player is opened";
    // Stops the test on a size mismatch, so the loop below cannot ask for an entry past the end.
    ASSERT_EQ(controller->upNextList().size(), list.arrayValue()->size()) << "the tap changes nothing else";
    for (std::size_t i = 0; i < list.arrayValue()->size(); ++i)
        EXPECT_EQ(controller->upNextList().at(i), (*list.arrayValue())[i]) << i;
    // Two taps leave one selected item: the second selection takes the place of the first.
    EXPECT_EQ(collectionViewOf(*controller)->indexPathsForSelectedItems().size(), 1u) << "nor deselects";
}

TEST_F(WidgetTest, ATapWithoutExtensionContextPublishesAndOpensNothing)
{
    writeList(songs(4));
    auto controller = loadWidget(375, /*withContext=*/false);
    tap(*controller, 2);
    // Storing the entry does not depend on a context; only opening the link does.
    EXPECT_EQ(activeSongInfo(), song(2));
    EXPECT_TRUE(opened.empty());
}

TEST_F(WidgetTest, ATapWhileTheStoreIsGoneWritesNothingButStillOpens)
{
    writeList(songs(4));
    auto controller = loadWidget(375);
    {
        // No folder can be made under /proc, so the store is out of reach for the tap alone. The
        // controller already holds its list, and the check afterwards reads the test's usual root
        // again.
        EnvironmentScope gone("VEXO_APP_GROUP_CONTAINERS", "/proc/no-such-place");
        tap(*controller, 0);
    }
    EXPECT_FALSE(activeSongInfo());
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(WidgetTest, UpdatesAnswerNewDataAtOnceAndShowTheSameRows)
{
    writeList(songs(4));
    auto controller = loadWidget(375);
    // The stored list changes after loading, from four songs to one. The checks at the end still
    // expect the four.
    writeList(PL::array({song(7)}));
    std::vector<NCUpdateResult> results;
    EXPECT_TRUE(controller->respondsToWidgetPerformUpdate());
    controller->widgetPerformUpdateWithCompletionHandler([&](NCUpdateResult r) { results.push_back(r); });
    controller->widgetPerformUpdateWithCompletionHandler([&](NCUpdateResult r) { results.push_back(r); });
    // Nothing is waited for between the calls and this check, so each handler must have run before
    // its call returned.
    EXPECT_EQ(results, (std::vector{NCUpdateResultNewData, NCUpdateResultNewData}));
    // A null handler is allowed and must simply be passed over.
    controller->widgetPerformUpdateWithCompletionHandler(nullptr);
    auto view = collectionViewOf(*controller);
    // A reload makes the view ask the controller afresh, so the old rows come from the list the
    // controller kept and not from leftover cells.
    view->reloadData();
    view->layoutIfNeeded();
    EXPECT_EQ(view->numberOfItemsInSection(0), 4);
    EXPECT_EQ(titleOf(view->cellForItemAtIndexPath(NSIndexPath{})), "Song 0");
}

} // namespace
