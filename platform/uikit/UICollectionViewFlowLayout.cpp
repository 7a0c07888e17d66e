/*
 * Places items in lines and answers which of them meet a rect. prepareLayout walks the sections,
 * asks the delegate where there is one, stores a frame per item in index-path order and then
 * builds two running extremes along the scroll direction. The rect and index-path queries read
 * that stored result, so a changed property shows once prepareLayout has run again. The collection
 * view must have its section and item counts ready before that call.
 */
#include "uikit/UICollectionViewFlowLayout.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"
#include "uikit/UICollectionView.h"
#include "uikit/UICollectionViewDelegateFlowLayout.h"

#include <algorithm>
#include <cmath>

namespace {

// Null when the delegate is gone or is not of this type; the callers then fall back to the
// layout's properties.
std::shared_ptr<UICollectionViewDelegateFlowLayout> flowDelegate(UICollectionView& view)
{
    return std::dynamic_pointer_cast<UICollectionViewDelegateFlowLayout>(view.delegate());
}

// `value` must not be null and `out` needs room for `count` numbers. A failure may leave `out`
// partly written, so callers drop it.
bool decodeNumbers(const nlohmann::json* value, std::size_t count, double* out)
{
    if (!value->is_array() || value->size() != count)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(*value)[i].is_number())
            return false;
        out[i] = (*value)[i].get<double>();
    }
    return true;
}

bool intersects(const CGRect& a, const CGRect& b)
{
    return CGRectGetMinX(a) < CGRectGetMaxX(b) && CGRectGetMinX(b) < CGRectGetMaxX(a) && CGRectGetMinY(a) < CGRectGetMaxY(b) &&
           CGRectGetMinY(b) < CGRectGetMaxY(a);
}

// For items with no area, which intersects misses at the rect's near edge: for height 0 at y 0 and
// a rect from y 0, its test 0 < 0 fails, while here the origin counts as inside.
bool originInside(const CGRect& a, const CGRect& r)
{
    return a.origin.x >= CGRectGetMinX(r) && a.origin.x < CGRectGetMaxX(r) && a.origin.y >= CGRectGetMinY(r) &&
           a.origin.y < CGRectGetMaxY(r);
}

} // namespace

std::shared_ptr<UICollectionViewFlowLayout> UICollectionViewFlowLayout::init()
{
    return std::make_shared<UICollectionViewFlowLayout>(PassKey<UICollectionViewFlowLayout>{});
}

std::shared_ptr<UICollectionViewFlowLayout> UICollectionViewFlowLayout::initWithCoder(const NSCoder& coder)
{
    auto layout = init();
    if (coder.containsValueForKey("scrollDirection")) {
        auto direction = coder.decodeStringForKey("scrollDirection");
        if (direction == "vertical")
            layout->scrollDirection_ = UICollectionViewScrollDirection::Vertical;
        else if (direction == "horizontal")
            layout->scrollDirection_ = UICollectionViewScrollDirection::Horizontal;
        else
            return nullptr;
    }
    if (auto* size = coder.find("itemSize")) {
        double v[2];
        if (!decodeNumbers(size, 2, v) || v[0] < 0 || v[1] < 0)
            return nullptr;
        layout->itemSize_ = CGSizeMake(v[0], v[1]);
    }
    if (auto* inset = coder.find("sectionInset")) {
        double v[4];
        if (!decodeNumbers(inset, 4, v))
            return nullptr;
        layout->sectionInset_ = UIEdgeInsetsMake(v[0], v[1], v[2], v[3]);
    }
    // Both keys follow one rule: missing keeps the default, negative or undecodable rejects the
    // layout.
    for (auto [key, field] : {std::pair{"minimumLineSpacing", &layout->minimumLineSpacing_},
                              std::pair{"minimumInteritemSpacing", &layout->minimumInteritemSpacing_}}) {
        if (coder.containsValueForKey(key)) {
            auto spacing = coder.decodeDoubleForKey(key);
            if (!spacing || *spacing < 0)
                return nullptr;
            *field = *spacing;
        }
    }
    return layout;
}

CGSize UICollectionViewFlowLayout::effectiveItemSizeAtIndexPath(const NSIndexPath& indexPath) const
{
    CGSize size = itemSize_;
    if (auto view = collectionView())
        if (auto delegate = flowDelegate(*view))
            if (auto answer = delegate->collectionViewLayoutSizeForItemAtIndexPath(*view, const_cast<UICollectionViewFlowLayout&>(*this),
                                                                                   indexPath))
                size = *answer;
    // A negative side becomes 0, so (-5, 20) is used as (0, 20) and no item's far edge lies before
    // its origin.
    return CGSizeMake(std::max(0.0, size.width), std::max(0.0, size.height));
}

UIEdgeInsets UICollectionViewFlowLayout::effectiveInsetForSection(std::int64_t section) const
{
    if (auto view = collectionView())
        if (auto delegate = flowDelegate(*view))
            if (auto answer = delegate->collectionViewLayoutInsetForSectionAtIndex(*view, const_cast<UICollectionViewFlowLayout&>(*this),
                                                                                   section))
                return *answer;
    return sectionInset_;
}

void UICollectionViewFlowLayout::prepareLayout()
{
    // Cleared before the view is looked up, so a layout without a view answers with no items and a
    // zero size.
    items_.clear();
    reachBefore_.clear();
    startAfter_.clear();
    contentSize_ = CGSize{};
    auto view = collectionView();
    if (!view)
        return;
    auto delegate = flowDelegate(*view);
    const bool horizontal = scrollDirection_ == UICollectionViewScrollDirection::Horizontal;
    const CGSize bounds = view->bounds().size;

    // Written for a vertical flow ("along" runs down the scroll direction, "across" along a
    // line); a horizontal flow swaps the axes.
    double along = 0;
    for (std::int64_t section = 0; section < view->numberOfSections(); ++section) {
        const std::int64_t count = view->numberOfItemsInSection(section);
        UIEdgeInsets inset = effectiveInsetForSection(section);
        double lineSpacing = minimumLineSpacing_;
        double itemSpacing = minimumInteritemSpacing_;
        if (delegate) {
            lineSpacing = delegate->collectionViewLayoutMinimumLineSpacingForSectionAtIndex(*view, *this, section).value_or(lineSpacing);
            itemSpacing =
                delegate->collectionViewLayoutMinimumInteritemSpacingForSectionAtIndex(*view, *this, section).value_or(itemSpacing);
        }
        const double leadAlong = horizontal ? inset.left : inset.top;
        const double trailAlong = horizontal ? inset.right : inset.bottom;
        const double leadAcross = horizontal ? inset.top : inset.left;
        const double trailAcross = horizontal ? inset.bottom : inset.right;
        const double room = (horizontal ? bounds.height : bounds.width) - leadAcross - trailAcross;

        double lineStart = along + leadAlong;
        double lineThickness = 0;
        double across = leadAcross;
        bool lineEmpty = true;
        // With bounds 320 wide, side insets of 10 and 100-wide items spaced 10, the limit is 310:
        // items go to x 10 and 120, and the third would end at 330, so it starts a new line. The
        // gap after an item is not part of its own test, so the last item of a line needs no room
        // for it.
        for (std::int64_t item = 0; item < count; ++item) {
            auto indexPath = NSIndexPath::indexPathForItemInSection(item, section);
            CGSize size = effectiveItemSizeAtIndexPath(indexPath);
            double itemAlong = horizontal ? size.width : size.height;
            double itemAcross = horizontal ? size.height : size.width;
            // An item too large for any line still gets a line of its own.
            if (!lineEmpty && across + itemAcross > leadAcross + room) {
                // Moves past the thickest item of the finished line: a line at 10 with items 50
                // and 80 high and spacing 10 puts the next line at 100.
                lineStart += lineThickness + lineSpacing;
                lineThickness = 0;
                across = leadAcross;
            }
            CGRect frame = horizontal ? CGRectMake(lineStart, across, size.width, size.height)
                                      : CGRectMake(across, lineStart, size.width, size.height);
            items_.push_back({indexPath, frame});
            across += itemAcross + itemSpacing;
            lineThickness = std::max(lineThickness, itemAlong);
            lineEmpty = false;
        }
        // A section without items still takes its two insets: 20 before and 30 after move the next
        // section by 50. Otherwise the section ends at its last line, with no line spacing after
        // it.
        along = (lineEmpty ? along + leadAlong : lineStart + lineThickness) + trailAlong;
    }
    contentSize_ = horizontal ? CGSizeMake(along, bounds.height) : CGSizeMake(bounds.width, along);

    // Remembered apart from scrollDirection_, which a setter can change while the stored frames
    // still run the old way.
    indexedHorizontally_ = horizontal;
    reachBefore_.resize(items_.size());
    startAfter_.resize(items_.size());
    // Items of one line may end at different places, so a running maximum is kept: ends 80, 50,
    // 130 give 80, 80, 130, which is sorted and can be bisected.
    double reach = -HUGE_VAL;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const CGRect& f = items_[i].frame;
        reach = std::max(reach, horizontal ? CGRectGetMaxX(f) : CGRectGetMaxY(f));
        reachBefore_[i] = reach;
    }
    double start = HUGE_VAL;
    // The test runs before the decrement, so the unsigned index still visits 0 and an empty list
    // skips the loop. Starts 0, 90, 70 give 0, 70, 70.
    for (std::size_t i = items_.size(); i-- > 0;) {
        const CGRect& f = items_[i].frame;
        start = std::min(start, horizontal ? CGRectGetMinX(f) : CGRectGetMinY(f));
        startAfter_[i] = start;
    }
}

std::vector<UICollectionViewLayoutAttributes> UICollectionViewFlowLayout::layoutAttributesForElementsInRect(CGRect rect) const
{
    std::vector<UICollectionViewLayoutAttributes> found;
    const bool horizontal = indexedHorizontally_;
    const double low = horizontal ? CGRectGetMinX(rect) : CGRectGetMinY(rect);
    const double high = horizontal ? CGRectGetMaxX(rect) : CGRectGetMaxY(rect);
    // Every item before `first` ends before the rect begins; from the first i whose nearest start
    // lies at or past its end, none can meet it. (An empty item meets the rect when its origin
    // lies inside it, so an end that touches the rect's start still counts.)
    auto first = std::size_t(std::lower_bound(reachBefore_.begin(), reachBefore_.end(), low) - reachBefore_.begin());
    // With ends 50, 50, 110 and starts 0, 0, 60, a rect from 55 to 100 begins at the third item.
    // Items in this span can still miss the rect on the other axis, so each is tested.
    for (std::size_t i = first; i < items_.size() && startAfter_[i] < high; ++i) {
        const auto& item = items_[i];
        bool empty = item.frame.size.width == 0 || item.frame.size.height == 0;
        if (empty ? originInside(item.frame, rect) : intersects(item.frame, rect))
            found.push_back(item);
    }
    return found;
}

std::optional<UICollectionViewLayoutAttributes> UICollectionViewFlowLayout::layoutAttributesForItemAtIndexPath(
    const NSIndexPath& indexPath) const
{
    // Works because prepareLayout appends section by section and item by item. The bisection stops
    // at the first path not less than the wanted one, so equality must be checked: a path that was
    // not laid out lands on a later item or the end.
    auto it = std::lower_bound(items_.begin(), items_.end(), indexPath,
                               [](const UICollectionViewLayoutAttributes& a, const NSIndexPath& p) { return a.indexPath < p; });
    if (it == items_.end() || it->indexPath != indexPath)
        return std::nullopt;
    return *it;
}

NS_REGISTER_CLASS(UICollectionViewFlowLayout);
