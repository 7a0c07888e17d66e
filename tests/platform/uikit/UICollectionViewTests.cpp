/*
 * Drives a collection view with its flow layout through a fake controller and compares frames,
 * cells and selection with numbers worked out by hand. The fixture joins the view, the layout and
 * the source; a test sets the source's answers first and then calls layoutIfNeeded, which makes
 * the layout ask for sizes and the view ask for cells. Counters in the source and the cell factory
 * show how much work a step caused. After an answer or a property changes, reloadData has to come
 * before the next layoutIfNeeded for the new value to show. The last test covers the resizing of
 * plain subviews.
 */
#include "uikit/UICollectionView.h"
#include "uikit/UICollectionViewDelegateFlowLayout.h"
#include "uikit/UICollectionViewFlowLayout.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

constexpr CGPoint CGPointMake(double x, double y) { return CGPoint{x, y}; }

class CountingCell : public UICollectionViewCell {
public:
    explicit CountingCell(PassKey<CountingCell>) : UICollectionViewCell(CGRectZero) {}
    static std::shared_ptr<CountingCell> make() { return std::make_shared<CountingCell>(PassKey<CountingCell>{}); }
    void prepareForReuse() override
    {
        // The base class does its own reset first; the counter only records that the call came.
        UICollectionViewCell::prepareForReuse();
        ++reuses;
    }
    // Goes up each time the view prepares this cell for another use, which tells a reused cell
    // from a new one.
    int reuses = 0;
    std::int64_t shownItem = -1;
};

// Answers like a simple controller: `count` items of `size`, optional insets and spacing.
class Source final : public NSObject, public UICollectionViewDataSource, public UICollectionViewDelegateFlowLayout {
public:
    std::int64_t count = 0;
    // Left empty, the number of sections is the view's own default, and the tests then address
    // section 0.
    std::optional<std::int64_t> sections;
    std::optional<CGSize> size;
    std::function<CGSize(const NSIndexPath&)> sizeOf; // wins over `size` when set
    std::optional<UIEdgeInsets> inset;
    std::optional<double> lineSpacing;
    std::vector<NSIndexPath> selected;
    // The two counters let a test prove that scrolling does not repeat work: cells are counted per
    // request, even when none is given, and sizes per item asked.
    int cellsAsked = 0;
    int sizesAsked = 0;
    bool giveNoCell = false;

    std::optional<std::int64_t> numberOfSectionsInCollectionView(UICollectionView&) override { return sections; }
    // The section is ignored, so with 3 sections and a count of 40 there are 120 items.
    std::int64_t collectionViewNumberOfItemsInSection(UICollectionView&, std::int64_t) override { return count; }
    std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& view, const NSIndexPath& indexPath) override
    {
        ++cellsAsked;
        if (giveNoCell)
            return nullptr;
        // Gives back a pooled cell or has the registered factory make one, so `cellsMade` grows
        // only in the second case.
        auto cell = view.dequeueReusableCellWithReuseIdentifierForIndexPath("Cell", indexPath);
        if (auto counting = std::dynamic_pointer_cast<CountingCell>(cell))
            counting->shownItem = indexPath.item();
        return cell;
    }
    std::optional<CGSize> collectionViewLayoutSizeForItemAtIndexPath(UICollectionView&, UICollectionViewLayout&,
                                                                     const NSIndexPath& indexPath) override
    {
        ++sizesAsked;
        // With neither member set the answer is empty, and the layout falls back to its own item
        // size.
        return sizeOf ? sizeOf(indexPath) : size;
    }
    std::optional<UIEdgeInsets> collectionViewLayoutInsetForSectionAtIndex(UICollectionView&, UICollectionViewLayout&, std::int64_t) override
    {
        return inset;
    }
    std::optional<double> collectionViewLayoutMinimumLineSpacingForSectionAtIndex(UICollectionView&, UICollectionViewLayout&,
                                                                                  std::int64_t) override
    {
        return lineSpacing;
    }
    // Filled by taps alone: a selection made in code does not come through here.
    void collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath& indexPath) override { selected.push_back(indexPath); }
};

struct CollectionViewTest : ::testing::Test {
    // The view holds the source weakly, so this pointer keeps it alive; resetting it is how a test
    // makes the data source disappear.
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<UICollectionViewFlowLayout> layout = UICollectionViewFlowLayout::init();
    // The tests' arithmetic rests on this 300 x 110 window unless they set another frame.
    std::shared_ptr<UICollectionView> view = UICollectionView::initWithFrameCollectionViewLayout(CGRectMake(0, 0, 300, 110), layout);
    int cellsMade = 0;

    void SetUp() override
    {
        // The factory runs when no cell waits for reuse under "Cell". It captures the fixture,
        // which owns the view and so has to outlive its layouts.
        view->registerClassForCellWithReuseIdentifier(
            [this] {
                ++cellsMade;
                return CountingCell::make();
            },
            "Cell");
        view->setDataSource(source);
        view->setDelegate(source);
    }
    CGRect frameOf(std::int64_t item) const
    {
        auto attributes = view->layoutAttributesForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(item, 0));
        // No laid-out item has a negative size, so an item without attributes fails the comparison
        // instead of dereferencing nothing.
        return attributes ? attributes->frame : CGRectMake(-1, -1, -1, -1);
    }
};

TEST_F(CollectionViewTest, HorizontalFlowUsesTheDelegatesSizeAndInsetsAndItsOwnSpacing)
{
    // In a horizontal flow items fill a column from the top and then move right, so the line
    // spacing is the gap between columns.
    layout->setScrollDirection(UICollectionViewScrollDirection::Horizontal);
    source->count = 5;
    source->size = CGSizeMake(76, 100);
    source->inset = UIEdgeInsetsMake(10, 16, 10, 16);
    view->layoutIfNeeded();
    // One item a column (a second would not fit in 110 - 20), 10 points apart.
    for (std::int64_t i = 0; i < 5; ++i)
        EXPECT_EQ(frameOf(i), CGRectMake(16 + 86.0 * double(i), 10, 76, 100)) << i;
    // The width is 16 + 380 + 40 + 16 = 452, with the insets at both ends and four gaps for five
    // items. The height is the view's own.
    EXPECT_EQ(view->contentSize(), CGSizeMake(16 + 5 * 76 + 4 * 10 + 16, 110));
    // Only the items in view have cells: 16 + 3 * 86 = 274 < 300, so items 0 to 3.
    EXPECT_EQ(view->indexPathsForVisibleItems().size(), 4u);
    EXPECT_EQ(cellsMade, 4);
    EXPECT_EQ(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(2, 0))->frame(), frameOf(2));
    // Item 4 starts at 16 + 4 * 86 = 360, beyond the 300 points in view, so it has a frame but no
    // cell.
    EXPECT_FALSE(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(4, 0)));
}

TEST_F(CollectionViewTest, WithoutDelegateAnswersTheLayoutsOwnPropertiesApplyAndLinesWrap)
{
    // The 100-point width decides where rows wrap; the source leaves size, inset and spacing empty
    // here.
    view->setFrame(CGRectMake(0, 0, 100, 400));
    layout->setItemSize(CGSizeMake(40, 30));
    layout->setSectionInset(UIEdgeInsetsMake(5, 5, 5, 5));
    layout->setMinimumInteritemSpacing(4);
    layout->setMinimumLineSpacing(6);
    source->count = 5;
    view->layoutIfNeeded();
    // Vertical flow: two items a row fit in 100 - 10 (40 + 4 + 40), a third does not.
    EXPECT_EQ(frameOf(0), CGRectMake(5, 5, 40, 30));
    EXPECT_EQ(frameOf(1), CGRectMake(49, 5, 40, 30));
    // The second row starts at 5 + 30 + 6 = 41 and the third at 41 + 36 = 77; five items make
    // three rows, the last holding one.
    EXPECT_EQ(frameOf(2), CGRectMake(5, 41, 40, 30));
    EXPECT_EQ(frameOf(4), CGRectMake(5, 77, 40, 30));
    EXPECT_EQ(view->contentSize(), CGSizeMake(100, 5 + 3 * 30 + 2 * 6 + 5));

    source->lineSpacing = 20; // the delegate's answer wins over the property
    // Makes the layout ask the delegate again. The second row then starts at 5 + 30 + 20 = 55
    // instead of 41.
    view->reloadData();
    view->layoutIfNeeded();
    EXPECT_EQ(frameOf(2), CGRectMake(5, 55, 40, 30));
}

TEST_F(CollectionViewTest, ReusesCellsOnReloadAndWhenScrolling)
{
    layout->setScrollDirection(UICollectionViewScrollDirection::Horizontal);
    source->count = 20;
    // With the layout's gap of 10 an item starts every 100 points, and a second one does not fit
    // below the first in 110.
    source->size = CGSizeMake(90, 90);
    view->layoutIfNeeded();
    const int firstCells = cellsMade;
    EXPECT_EQ(firstCells, 3); // 0, 100, 200: items 0 to 2 start inside 300 points
    // Keeps hold of one particular cell, so that its own reuse counter can be read after the
    // reload.
    auto first = view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(0, 0));

    view->reloadData();
    view->layoutIfNeeded();
    EXPECT_EQ(cellsMade, firstCells) << "a reload hands the same cells out again";
    EXPECT_GE(std::static_pointer_cast<CountingCell>(first)->reuses, 1);

    view->scrollToItemAtIndexPath(NSIndexPath::indexPathForItemInSection(19, 0));
    // The content is 20 * 90 + 19 * 10 = 1990 wide, so the offset stops at 1690. Going further to
    // put the last item at the left edge would show empty space.
    EXPECT_EQ(view->contentOffset(), CGPointMake(view->contentSize().width - 300, 0));
    EXPECT_TRUE(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(19, 0)));
    EXPECT_FALSE(view->cellForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(0, 0)));
    // Allows for one extra cell made during the move; without reuse the new items would need
    // three.
    EXPECT_LE(cellsMade, firstCells + 1) << "cells scrolled away come back for the new items";
    for (const auto& cell : view->visibleCells())
        EXPECT_EQ(cell->superview(), view);
    // Equal counts mean that no cell waiting for reuse is still among the subviews.
    EXPECT_EQ(view->subviews().size(), view->visibleCells().size());
}

// The items a rect meets, found from the layout's index, are exactly those a look at every
// item finds: uneven sizes, wrapped lines, empty items and several sections, in both directions.
TEST_F(CollectionViewTest, TheItemsInARectAreThoseWhoseFramesMeetIt)
{
    source->count = 40;
    source->sections = 3;
    source->inset = UIEdgeInsetsMake(4, 6, 8, 2);
    source->sizeOf = [](const NSIndexPath& p) {
        // Shifting by 7 for each section gives the sections different size patterns, so an index
        // that mixes up sections is noticed.
        const std::int64_t i = p.item() + 7 * p.section();
        // Index 3 gets no width and index 5 no height. The others are 10 to 54 wide and 8 to 44
        // high: index 1 is 17 x 13.
        return i % 11 == 3 ? CGSizeMake(0, 20) : i % 13 == 5 ? CGSizeMake(25, 0) : CGSizeMake(double(10 + i * 7 % 45), double(8 + i * 5 % 37));
    };
    // The plain reference the layout is measured against. Frames with an area must truly overlap
    // the rect, so sharing an edge does not count.
    auto meets = [](const CGRect& f, const CGRect& r) {
        // An empty frame counts by its origin, with the rect's left and top edges included and the
        // right and bottom ones left out. The overlap test below would miss one lying exactly on
        // the left or top edge.
        if (f.size.width == 0 || f.size.height == 0)
            return f.origin.x >= CGRectGetMinX(r) && f.origin.x < CGRectGetMaxX(r) && f.origin.y >= CGRectGetMinY(r) &&
                   f.origin.y < CGRectGetMaxY(r);
        return CGRectGetMinX(f) < CGRectGetMaxX(r) && CGRectGetMinX(r) < CGRectGetMaxX(f) && CGRectGetMinY(f) < CGRectGetMaxY(r) &&
               CGRectGetMinY(r) < CGRectGetMaxY(f);
    };
    for (auto direction : {UICollectionViewScrollDirection::Vertical, UICollectionViewScrollDirection::Horizontal}) {
        layout->setScrollDirection(direction);
        // The frames from the previous direction must go before the new ones are collected.
        view->reloadData();
        view->layoutIfNeeded();
        // Collected by section and then item. The final comparison is of vectors, so the layout
        // must return its items in this order too.
        std::vector<UICollectionViewLayoutAttributes> all;
        for (std::int64_t s = 0; s < 3; ++s)
            for (std::int64_t i = 0; i < 40; ++i)
                all.push_back(*view->layoutAttributesForItemAtIndexPath(NSIndexPath::indexPathForItemInSection(i, s)));
        const CGSize content = view->contentSize();
        // Starts before the content and runs past its end, so rects that meet nothing are tried as
        // well. The 0 x 50 rect has no width: it can meet a frame it cuts through, but never an
        // empty one.
        for (double x = -20; x < content.width + 20; x += 17)
            for (double y = -20; y < content.height + 20; y += 23)
                for (CGSize size : {CGSizeMake(1, 1), CGSizeMake(60, 30), CGSizeMake(300, 110), CGSizeMake(0, 50)}) {
                    const CGRect rect{CGPointMake(x, y), size};
                    std::vector<NSIndexPath> expected, found;
                    for (const auto& a : all)
                        if (meets(a.frame, rect))
                            expected.push_back(a.indexPath);
                    for (const auto& a : layout->layoutAttributesForElementsInRect(rect))
                        found.push_back(a.indexPath);
                    ASSERT_EQ(found, expected) << "rect " << x << "," << y << " " << size.width << "x" << size.height
                                               << (direction == UICollectionViewScrollDirection::Vertical ? " vertical" : " horizontal");
                }
    }
}

// Bringing every item of a long list into view, one after the other as the widget's host does,
// costs each item one cell and never lays the whole list out again.
TEST_F(CollectionViewTest, VisitingEveryItemCostsEachItemOneCell)
{
    layout->setScrollDirection(UICollectionViewScrollDirection::Horizontal);
    source->count = 20'000;
    source->size = CGSizeMake(76, 90);
    view->layoutIfNeeded();
    // One question per item for the first layout; this is the figure that must not move while
    // scrolling.
    const int sizesForOneLayout = source->sizesAsked;
    EXPECT_EQ(sizesForOneLayout, 20'000);
    for (std::int64_t i = 0; i < source->count; ++i) {
        auto indexPath = NSIndexPath::indexPathForItemInSection(i, 0);
        view->scrollToItemAtIndexPath(indexPath);
        // No layoutIfNeeded comes between, so scrolling itself must have put the cell in place.
        ASSERT_TRUE(view->cellForItemAtIndexPath(indexPath)) << i;
    }
    EXPECT_EQ(source->sizesAsked, sizesForOneLayout);
    // Twenty thousand visits may ask for each item once, with four to spare; asking again for the
    // cells still in view would multiply the count.
    EXPECT_LE(source->cellsAsked, 20'000 + 4);
    // Items start 86 points apart, so a 300-point window touches five at most, for example those
    // starting at -75, 11, 97, 183 and 269.
    EXPECT_LE(cellsMade, 5) << "cells are reused all the way";
}

TEST_F(CollectionViewTest, ATapSelectsOneItemAndTellsTheDelegate)
{
    layout->setScrollDirection(UICollectionViewScrollDirection::Horizontal);
    source->count = 3;
    source->size = CGSizeMake(50, 50);
    source->inset = UIEdgeInsetsMake(10, 10, 10, 10);
    // The items now start at x = 10, 70 and 130, all at y = 10, and are 50 wide with gaps of 10.
    view->layoutIfNeeded();

    // x = 95 is the middle of item 1, which runs from 70 to 120.
    auto tapped = view->performTapAtPoint(CGPointMake(10 + 60 + 25, 35));
    ASSERT_TRUE(tapped);
    EXPECT_EQ(tapped->item(), 1);
    EXPECT_TRUE(view->cellForItemAtIndexPath(*tapped)->isSelected());
    // One point inside the top left corner of item 2. Selecting it must also clear item 1, as one
    // item at a time is selected.
    view->performTapAtPoint(CGPointMake(10 + 120 + 1, 11));
    EXPECT_EQ(view->indexPathsForSelectedItems(), std::vector{NSIndexPath::indexPathForItemInSection(2, 0)});
    EXPECT_FALSE(view->cellForItemAtIndexPath(*tapped)->isSelected());

    // Between items, in the inset and outside the view: nothing.
    EXPECT_FALSE(view->performTapAtPoint(CGPointMake(65, 35)));
    EXPECT_FALSE(view->performTapAtPoint(CGPointMake(35, 5)));
    EXPECT_FALSE(view->performTapAtPoint(CGPointMake(-5, 35)));
    EXPECT_EQ(source->selected.size(), 2u);

    view->selectItemAtIndexPath(NSIndexPath::indexPathForItemInSection(0, 0)); // in code: the delegate is not told
    EXPECT_EQ(source->selected.size(), 2u);
}

TEST_F(CollectionViewTest, SurvivesAMissingCellAnUnknownIdentifierAndAGoneDataSource)
{
    source->count = 3;
    source->giveNoCell = true;
    view->layoutIfNeeded();
    // An item whose cell is null is left out, and the layout pass goes on.
    EXPECT_TRUE(view->visibleCells().empty());
    EXPECT_FALSE(view->dequeueReusableCellWithReuseIdentifierForIndexPath("Nothing", NSIndexPath{}));

    source->giveNoCell = false;
    // Asks for the cells again, now that the source gives them.
    view->reloadData();
    view->layoutIfNeeded();
    EXPECT_EQ(view->visibleCells().size(), 3u);
    source.reset(); // held weakly: the view shows nothing afterwards
    view->reloadData();
    view->layoutIfNeeded();
    // With no data source the count is 0, and the reload has taken the old cells out of the
    // subviews.
    EXPECT_EQ(view->numberOfItemsInSection(0), 0);
    EXPECT_TRUE(view->subviews().empty());
}

// The parent grows by 40 across and 20 down, and the flexible parts of an axis share the change
// equally, whatever their size. With width and right margin flexible, each takes 20, so the child
// becomes 40 wide. With three parts each takes 40 / 3. An axis without a flexible part stays as it
// was.
TEST(UIViewTest, AutoresizingSharesTheChangeBetweenFlexibleParts)
{
    struct Case {
        std::uint32_t mask;
        CGRect after; // child at (10, 10, 20, 20) in a 100 x 100 parent that grows to 140 x 120
    };
    const Case cases[] = {
        {UIViewAutoresizingNone, CGRectMake(10, 10, 20, 20)},
        {UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight, CGRectMake(10, 10, 60, 40)},
        {UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleTopMargin, CGRectMake(50, 30, 20, 20)},
        {UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleRightMargin, CGRectMake(10, 10, 40, 20)},
        {UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleRightMargin,
         CGRectMake(10 + 40.0 / 3, 10, 20 + 40.0 / 3, 20)},
    };
    for (const auto& c : cases) {
        auto parent = UIView::initWithFrame(CGRectMake(0, 0, 100, 100));
        auto child = UIView::initWithFrame(CGRectMake(10, 10, 20, 20));
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        // The parent's origin moves too; the child's frame is in the parent's coordinates and must
        // not follow it.
        parent->setFrame(CGRectMake(5, 5, 140, 120));
        EXPECT_EQ(child->frame(), c.after) << "mask " << c.mask;
    }
    auto parent = UIView::initWithFrame(CGRectMake(0, 0, 100, 100));
    auto child = UIView::initWithFrame(CGRectMake(0, 0, 50, 50));
    child->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    parent->addSubview(child);
    // The parent loses 80 but the child is 50 wide: 50 - 80 = -30 is held at 0.
    parent->setFrame(CGRectMake(0, 0, 20, 100));
    EXPECT_EQ(child->frame().size.width, 0) << "a view never shrinks below nothing";
}

} // namespace
