/*
 * Checks how a widget cell turns one entry into a title and a picture, and what it does when an
 * entry or an outlet is lacking. Outlets builds a cell with its two views and reads back what they
 * show, and entry makes the dictionaries to feed it. The table tests send all their cases through
 * one cell, so anything a case leaves behind can spoil the next and be noticed. The pictures found
 * by name come from the widget bundle that the fixture makes the main bundle.
 */
#include "WidgetFixture.h"

#include "foundation/NSString.h"

namespace {

using Expected = std::optional<std::string>; // a picture's name, "artwork" for decoded bytes, nullopt for none

// Both views are held here and added to the cell whether or not they are connected as outlets, so
// a test can still look at an unconnected view and see that it was left alone.
struct Outlets {
    std::shared_ptr<VXWidgetCVCell> cell = VXWidgetCVCell::initWithFrame(CGRectMake(0, 0, 76, 100));
    std::shared_ptr<UIImageView> artwork = UIImageView::initWithFrame(CGRectMake(0, 0, 76, 76));
    std::shared_ptr<UILabel> title = UILabel::initWithFrame(CGRectMake(0, 78, 76, 22));

    explicit Outlets(bool connectArtwork = true, bool connectTitle = true)
    {
        cell->addSubview(artwork);
        cell->addSubview(title);
        if (connectArtwork)
            cell->setAlbumArtwork(artwork);
        if (connectTitle)
            cell->setSongTitle(title);
    }
    // An image with a name came from the bundle. One without a name was decoded from the entry's
    // bytes and reads as "artwork"; no image at all is nullopt.
    Expected picture() const
    {
        if (!artwork->image())
            return std::nullopt;
        return artwork->image()->name().value_or("artwork");
    }
    // Keeps no text (nullopt) apart from empty text (""), since an empty title is shown as such
    // and a missing one clears the label.
    std::optional<std::string> text() const
    {
        return title->text() ? std::optional(NSString::toUTF8(*title->text())) : std::nullopt;
    }
};

// An argument of nullopt leaves its key out altogether, which is how the missing-key cases are
// made.
PL entry(std::optional<PL> source, std::optional<PL> artwork)
{
    PL::Dictionary d{{"SharedSongTitle", PL::string("Title")}};
    if (source)
        d["SharedMusicSource"] = *source;
    if (artwork)
        d["SharedartworkData"] = *artwork;
    return PL::dictionary(std::move(d));
}

TEST_F(WidgetTest, ArtworkRulesApplyInOrder)
{
    const PL png = PL::data(pngBytes(1, 0, 0));
    const PL garbage = PL::data({1, 2, 3, 4, 5});
    struct Case {
        const char* name;
        std::optional<PL> source;
        std::optional<PL> artwork;
        Expected picture;
    };
    // The source is looked at first: 6 or 5 picks a service picture whatever the bytes are.
    // Otherwise data is decoded, and data that is no picture leaves the view empty, not on
    // "Default". "Default" is for entries without data. So source 3 with a good PNG gives
    // "artwork", and the same PNG with source 5.0 gives "DropboxArtwork". Numbers match by value,
    // so 6.0 counts as 6, but 6.5 and the text "6" do not.
    const Case cases[] = {
        {"6 with good bytes", PL::integer(6), png, "GoogledriveArtwork"},
        {"6 with damaged bytes", PL::integer(6), garbage, "GoogledriveArtwork"},
        {"5 without bytes", PL::integer(5), std::nullopt, "DropboxArtwork"},
        {"real 6.0", PL::real(6.0), std::nullopt, "GoogledriveArtwork"},
        {"real 5.0 with bytes", PL::real(5.0), png, "DropboxArtwork"},
        {"3 with good bytes", PL::integer(3), png, "artwork"},
        {"real 6.5 without bytes", PL::real(6.5), std::nullopt, "Default"},
        {"text \"6\" with bytes", PL::string("6"), png, "artwork"},
        {"text \"6\" without bytes", PL::string("6"), std::nullopt, "Default"},
        {"boolean true", PL::boolean(true), std::nullopt, "Default"},
        {"neither key", std::nullopt, std::nullopt, "Default"},
        {"bytes that are no picture", std::nullopt, garbage, std::nullopt},
        {"empty bytes", PL::integer(2), PL::data({}), std::nullopt},
        {"artwork that is not data", std::nullopt, PL::string("iVBORw0KGgo="), "Default"},
        {"artwork that is an array", PL::integer(1), PL::array({png}), "Default"},
    };
    Outlets outlets;
    for (const auto& c : cases) {
        outlets.cell->configureWithSongInfo(entry(c.source, c.artwork));
        EXPECT_EQ(outlets.picture(), c.picture) << c.name;
        // The rounded corners are expected in each case, even where no image is left to show.
        EXPECT_EQ(outlets.artwork->layer()->cornerRadius(), 10) << c.name;
        EXPECT_TRUE(outlets.artwork->layer()->masksToBounds()) << c.name;
    }
}

TEST_F(WidgetTest, TitleIsSetOnEveryCall)
{
    struct Case {
        const char* name;
        std::optional<PL> title;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"a title", PL::string("Caf\u00e9 \U0001F3B5"), "Caf\u00e9 \U0001F3B5"},
        {"no title", std::nullopt, std::nullopt},
        {"an empty title", PL::string(""), ""},
        {"a number", PL::integer(7), std::nullopt},
        {"data", PL::data({'a'}), std::nullopt},
    };
    Outlets outlets;
    for (const auto& c : cases) {
        outlets.cell->configureWithSongInfo(PL::dictionary({{"other", PL::integer(1)}}));
        // Put in by hand so that a missing or wrongly typed title has something to clear. If the
        // cell skipped such titles, this text would still be there.
        outlets.title->setText(u"left over");
        PL::Dictionary d;
        if (c.title)
            d["SharedSongTitle"] = *c.title;
        outlets.cell->configureWithSongInfo(PL::dictionary(std::move(d)));
        EXPECT_EQ(outlets.text(), c.shown) << c.name;
    }
}

TEST_F(WidgetTest, AReusedCellKeepsNothingOfItsLastEntry)
{
    // Full and sparse entries alternate, so a cell that moves to another row has something to
    // lose.
    writeList(PL::array({song(0), PL::dictionary({}), song(2), PL::dictionary({{"SharedMusicSource", PL::integer(5)}})}));
    auto controller = loadWidget(375);
    auto view = collectionViewOf(*controller);
    auto before = view->cellForItemAtIndexPath(NSIndexPath{});
    ASSERT_TRUE(before);
    // Make the first tile show the second entry: a new layout hands the same cells out again.
    view->reloadData();
    view->layoutIfNeeded();
    std::vector<std::shared_ptr<UICollectionViewCell>> after = view->visibleCells();
    // Shows that the cell from before is among those in use, without saying which row it went to.
    EXPECT_NE(std::find(after.begin(), after.end(), before), after.end()) << "the cell was reused";

    Outlets outlets;
    outlets.cell->configureWithSongInfo(song(1));
    // The checks below mean something only if there was artwork to remove, hence the ASSERT.
    ASSERT_EQ(outlets.picture(), "artwork");
    outlets.cell->configureWithSongInfo(PL::dictionary({}));
    EXPECT_EQ(outlets.text(), std::nullopt);
    EXPECT_EQ(outlets.picture(), "Default");
    // An entry that is no dictionary is treated like an empty one.
    outlets.cell->configureWithSongInfo(PL::string("not even a dictionary"));
    EXPECT_EQ(outlets.picture(), "Default");

    // Back in the reloaded view, each row must match its own entry whichever cell it was given:
    // row 1 blank, row 3 with its service picture and no bytes.
    auto second = std::dynamic_pointer_cast<VXWidgetCVCell>(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(1, 0)));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->songTitle()->text());
    EXPECT_EQ(second->albumArtwork()->image()->name(), "Default");
    auto fourth = std::dynamic_pointer_cast<VXWidgetCVCell>(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(3, 0)));
    EXPECT_EQ(fourth->albumArtwork()->image()->name(), "DropboxArtwork");
}

TEST_F(WidgetTest, AnUnconnectedOutletIsSkippedAndTheOtherStillSet)
{
    Outlets noTitle(/*connectArtwork=*/true, /*connectTitle=*/false);
    noTitle.cell->configureWithSongInfo(song(1));
    EXPECT_EQ(noTitle.picture(), "artwork");
    EXPECT_EQ(noTitle.text(), std::nullopt);

    Outlets noArtwork(/*connectArtwork=*/false, /*connectTitle=*/true);
    noArtwork.cell->configureWithSongInfo(song(1));
    EXPECT_EQ(noArtwork.text(), "Song 1");
    EXPECT_EQ(noArtwork.picture(), std::nullopt);
    // The corner styling belongs to the outlet as well, so an unconnected view keeps its radius of
    // 0.
    EXPECT_EQ(noArtwork.artwork->layer()->cornerRadius(), 0);

    // With neither outlet connected there is nothing to compare; the call only has to return.
    auto bare = VXWidgetCVCell::initWithFrame(CGRectZero);
    bare->configureWithSongInfo(song(1));

    // Outlets are weak: a view that went away reads as not connected.
    Outlets gone;
    // Nothing else owns this label, so it is destroyed at the end of the statement and the outlet
    // is already empty when the cell is configured.
    gone.cell->setSongTitle(UILabel::initWithFrame(CGRectZero));
    gone.cell->configureWithSongInfo(song(1));
    EXPECT_FALSE(gone.cell->songTitle());
}

TEST_F(WidgetTest, OutletsConnectOnlyToViewsOfTheirClass)
{
    auto cell = VXWidgetCVCell::initWithFrame(CGRectZero);
    auto label = UILabel::initWithFrame(CGRectZero);
    auto image = UIImageView::initWithFrame(CGRectZero);
    // The first two calls offer a view of the wrong class for a known key, the third a good view
    // for an unknown key. Each must answer false and leave the later, correct connections
    // possible.
    EXPECT_FALSE(cell->setValueForKey(label, "albumArtwork"));
    EXPECT_FALSE(cell->setValueForKey(image, "songTitle"));
    EXPECT_FALSE(cell->setValueForKey(image, "artwork"));
    EXPECT_TRUE(cell->setValueForKey(image, "albumArtwork"));
    EXPECT_TRUE(cell->setValueForKey(label, "songTitle"));
    EXPECT_EQ(cell->albumArtwork(), image);
    EXPECT_EQ(cell->songTitle(), label);
}

} // namespace
