/*
 * Keeps cells for just the items that the layout places inside the current bounds. The setters for
 * layout, data source and delegate end in reloadData, which marks the prepared state as stale;
 * layoutSubviews later counts the items, has the layout prepare, recycles cells that left and asks
 * the data source for those that came in. Scrolling moves the bounds origin and reuses the
 * prepared layout. Tapping and scrolling to an item run any pending layout first, so they read
 * current positions.
 */
#include "uikit/UICollectionView.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"

#include <algorithm>

namespace {

// A data source that answers more than this is not believed; it would only exhaust memory.
constexpr std::int64_t kMaximumItemsPerSection = 1'000'000;
constexpr std::int64_t kMaximumSections = 10'000;

// Half-open on both axes: a frame from x 0 to 50 holds 0 but not 50, so side-by-side items do not
// both claim their shared edge.
bool contains(const CGRect& r, CGPoint p)
{
    return p.x >= CGRectGetMinX(r) && p.x < CGRectGetMaxX(r) && p.y >= CGRectGetMinY(r) && p.y < CGRectGetMaxY(r);
}

} // namespace

std::shared_ptr<UICollectionView> UICollectionView::initWithFrameCollectionViewLayout(CGRect frame,
                                                                                       std::shared_ptr<UICollectionViewLayout> layout)
{
    auto view = std::make_shared<UICollectionView>(PassKey<UICollectionView>{}, frame);
    // Has to follow make_shared: the setter calls shared_from_this, which needs a shared_ptr that
    // already owns the view.
    view->setCollectionViewLayout(std::move(layout));
    return view;
}

std::shared_ptr<UICollectionView> UICollectionView::initWithCoder(const NSCoder& coder)
{
    auto view = std::make_shared<UICollectionView>(PassKey<UICollectionView>{}, CGRectZero);
    if (!view->decodeFromCoder(coder))
        return nullptr;
    // A scrolling view clips what lies outside it unless the file says otherwise.
    if (!coder.containsValueForKey("masksToBounds"))
        view->layer()->setMasksToBounds(true);
    return view;
}

void UICollectionView::setCollectionViewLayout(std::shared_ptr<UICollectionViewLayout> layout)
{
    // The old layout is detached before the new one is attached, so setting the same layout again
    // leaves it attached.
    if (layout_)
        layout_->setCollectionView({});
    layout_ = std::move(layout);
    if (layout_)
        layout_->setCollectionView(std::static_pointer_cast<UICollectionView>(shared_from_this()));
    reloadData();
}

void UICollectionView::setDataSource(std::weak_ptr<UICollectionViewDataSource> dataSource)
{
    dataSource_ = std::move(dataSource);
    reloadData();
}

void UICollectionView::setDelegate(std::weak_ptr<UICollectionViewDelegate> delegate)
{
    delegate_ = std::move(delegate);
    reloadData(); // the flow layout's sizes come from the delegate
}

void UICollectionView::registerClassForCellWithReuseIdentifier(CellFactory factory, const std::string& identifier)
{
    factories_[identifier] = std::move(factory);
}

std::shared_ptr<UICollectionViewCell> UICollectionView::dequeueReusableCellWithReuseIdentifierForIndexPath(
    const std::string& identifier, const NSIndexPath&)
{
    if (auto queue = reuseQueues_.find(identifier); queue != reuseQueues_.end() && !queue->second.empty()) {
        auto cell = std::move(queue->second.back());
        queue->second.pop_back();
        cell->prepareForReuse();
        return cell;
    }
    auto factory = factories_.find(identifier);
    if (factory == factories_.end() || !factory->second)
        return nullptr;
    auto cell = factory->second();
    // recycle picks the queue by the cell's own identifier, so it must match the one asked for
    // here or a later dequeue will not find the cell.
    if (cell)
        cell->setReuseIdentifier(identifier);
    return cell;
}

void UICollectionView::reloadData()
{
    // Several reloads before the next layout cost one preparation; until then the old cells and
    // counts stay readable.
    preparedSize_.reset();
    setNeedsLayout();
}

void UICollectionView::recycle(const std::shared_ptr<UICollectionViewCell>& cell)
{
    cell->removeFromSuperview();
    reuseQueues_[cell->reuseIdentifier()].push_back(cell);
}

void UICollectionView::recycleAll()
{
    // The loop walks a local map, so visible_ is already empty when the first cell is recycled.
    // clear() is needed because a moved-from map has no promised content.
    auto cells = std::move(visible_);
    visible_.clear();
    for (auto& [indexPath, cell] : cells)
        recycle(cell);
}

void UICollectionView::layoutSubviews()
{
    auto source = dataSource();
    const CGSize size = bounds().size;
    // The size is compared but not the origin, so scrolling alone skips this block and keeps the
    // cells that stay in view.
    if (!preparedSize_ || *preparedSize_ != size) {
        // New data or a new size: every item may change, so every cell is handed out afresh.
        recycleAll();
        itemCounts_.clear();
        if (source) {
            // No answer means one section; a negative count becomes 0 and 25,000 sections become
            // 10,000.
            std::int64_t sections = std::clamp<std::int64_t>(source->numberOfSectionsInCollectionView(*this).value_or(1), 0,
                                                             kMaximumSections);
            for (std::int64_t s = 0; s < sections; ++s)
                itemCounts_.push_back(
                    std::clamp<std::int64_t>(source->collectionViewNumberOfItemsInSection(*this, s), 0, kMaximumItemsPerSection));
        }
        // Comes after the counts are filled, since the flow layout reads them back through
        // numberOfSections and numberOfItemsInSection.
        if (layout_)
            layout_->prepareLayout();
        preparedSize_ = size;
    }
    if (!layout_ || !source) {
        recycleAll();
        return;
    }

    auto shown = layout_->layoutAttributesForElementsInRect(bounds());
    std::set<NSIndexPath> wanted;
    for (const auto& attributes : shown)
        wanted.insert(attributes.indexPath);
    // Cells that left are queued before new ones are requested, so one pass can move them: with
    // 60-point rows in a 180-point view, scrolling from 0 to 60 queues row 0's cell in time for
    // row 3 to take it.
    for (auto it = visible_.begin(); it != visible_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // recycle gets a reference to the pointer held by the map, so the entry may be erased only
        // afterwards.
        recycle(it->second);
        it = visible_.erase(it);
    }
    for (const auto& attributes : shown) {
        if (visible_.count(attributes.indexPath))
            continue;
        auto cell = source->collectionViewCellForItemAtIndexPath(*this, attributes.indexPath);
        if (!cell)
            continue;
        cell->setFrame(attributes.frame);
        // Selection is kept by index path and the base prepareForReuse clears the cell's flag, so
        // a selected item that scrolls back in gets its mark from here.
        cell->setSelected(selected_.count(attributes.indexPath) > 0);
        addSubview(cell);
        visible_[attributes.indexPath] = cell;
    }
}

std::int64_t UICollectionView::numberOfItemsInSection(std::int64_t section) const
{
    return section >= 0 && section < numberOfSections() ? itemCounts_[static_cast<std::size_t>(section)] : 0;
}

std::vector<std::shared_ptr<UICollectionViewCell>> UICollectionView::visibleCells() const
{
    std::vector<std::shared_ptr<UICollectionViewCell>> cells;
    for (const auto& [indexPath, cell] : visible_)
        cells.push_back(cell);
    return cells;
}

std::vector<NSIndexPath> UICollectionView::indexPathsForVisibleItems() const
{
    std::vector<NSIndexPath> paths;
    for (const auto& [indexPath, cell] : visible_)
        paths.push_back(indexPath);
    return paths;
}

std::shared_ptr<UICollectionViewCell> UICollectionView::cellForItemAtIndexPath(const NSIndexPath& indexPath) const
{
    auto it = visible_.find(indexPath);
    return it == visible_.end() ? nullptr : it->second;
}

std::optional<UICollectionViewLayoutAttributes> UICollectionView::layoutAttributesForItemAtIndexPath(const NSIndexPath& indexPath) const
{
    return layout_ ? layout_->layoutAttributesForItemAtIndexPath(indexPath) : std::nullopt;
}

std::optional<NSIndexPath> UICollectionView::indexPathForItemAtPoint(CGPoint point) const
{
    if (!layout_)
        return std::nullopt;
    // The 1 by 1 rect only gathers candidates: at x 49.5 it reaches 50.5 and also meets an item
    // starting at 50, which contains then rejects. Where frames overlap, the first in the layout's
    // order wins.
    for (const auto& attributes : layout_->layoutAttributesForElementsInRect(CGRect{point, CGSizeMake(1, 1)}))
        if (contains(attributes.frame, point))
            return attributes.indexPath;
    return std::nullopt;
}

void UICollectionView::setContentOffset(CGPoint offset)
{
    if (offset == contentOffset())
        return;
    setBoundsOrigin(offset);
    setNeedsLayout();
}

void UICollectionView::scrollToItemAtIndexPath(const NSIndexPath& indexPath)
{
    layoutIfNeeded();
    auto attributes = layoutAttributesForItemAtIndexPath(indexPath);
    if (!attributes)
        return;
    CGRect visible = bounds();
    CGSize content = contentSize();
    CGPoint offset = visible.origin;
    // Traced with length 100 and origin 0: an item at 150 to 200 moves the origin to 100. An item
    // longer than the view, at 50 to 250, first gives 150, then the second test pulls it back to
    // 50, so its start shows. The inner max keeps the upper limit at 0 or more when the content is
    // shorter than the view, as clamp needs low <= high.
    auto scrollAxis = [](double& origin, double length, double itemMin, double itemMax, double contentLength) {
        if (itemMax > origin + length)
            origin = itemMax - length;
        if (itemMin < origin)
            origin = itemMin;
        origin = std::clamp(origin, 0.0, std::max(0.0, contentLength - length));
    };
    scrollAxis(offset.x, visible.size.width, CGRectGetMinX(attributes->frame), CGRectGetMaxX(attributes->frame), content.width);
    scrollAxis(offset.y, visible.size.height, CGRectGetMinY(attributes->frame), CGRectGetMaxY(attributes->frame), content.height);
    setContentOffset(offset);
    layoutIfNeeded();
}

void UICollectionView::selectItemAtIndexPath(const NSIndexPath& indexPath)
{
    // The item need not be in view: the set remembers it and layoutSubviews marks its cell later.
    selected_.insert(indexPath);
    if (auto cell = cellForItemAtIndexPath(indexPath))
        cell->setSelected(true);
}

void UICollectionView::deselectItemAtIndexPath(const NSIndexPath& indexPath)
{
    selected_.erase(indexPath);
    if (auto cell = cellForItemAtIndexPath(indexPath))
        cell->setSelected(false);
}

std::optional<NSIndexPath> UICollectionView::performTapAtPoint(CGPoint point)
{
    layoutIfNeeded();
    if (!contains(CGRect{CGPoint{}, bounds().size}, point))
        return std::nullopt;
    // Turns frame coordinates into bounds coordinates: a tap at (10, 20) with offset (0, 300)
    // looks for the item at (10, 320).
    CGPoint origin = contentOffset();
    auto indexPath = indexPathForItemAtPoint(CGPoint{point.x + origin.x, point.y + origin.y});
    if (!indexPath)
        return std::nullopt;
    // indexPathsForSelectedItems returns a copy, so deselecting can erase from selected_ during
    // the loop.
    for (const auto& other : indexPathsForSelectedItems())
        if (other != *indexPath)
            deselectItemAtIndexPath(other);
    selectItemAtIndexPath(*indexPath);
    if (auto target = delegate())
        target->collectionViewDidSelectItemAtIndexPath(*this, *indexPath);
    return indexPath;
}

bool UICollectionView::setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key)
{
    if (key == "dataSource") {
        // The cast gives null both for a null value and for a wrong type. A null value clears the
        // outlet; a wrong type is refused and the present outlet stays.
        auto source = std::dynamic_pointer_cast<UICollectionViewDataSource>(value);
        if (value && !source)
            return false;
        setDataSource(source);
        return true;
    }
    if (key == "delegate") {
        auto target = std::dynamic_pointer_cast<UICollectionViewDelegate>(value);
        if (value && !target)
            return false;
        setDelegate(target);
        return true;
    }
    if (key == "collectionViewLayout") {
        auto layout = std::dynamic_pointer_cast<UICollectionViewLayout>(value);
        if (value && !layout)
            return false;
        setCollectionViewLayout(layout);
        return true;
    }
    return false;
}

NS_REGISTER_CLASS(UICollectionView);
