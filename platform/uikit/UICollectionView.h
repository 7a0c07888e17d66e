#pragma once

#include "foundation/NSIndexPath.h"
#include "foundation/NSKeyValueCoding.h"
#include "foundation/PassKey.h"
#include "uikit/UICollectionViewCell.h"
#include "uikit/UICollectionViewDataSource.h"
#include "uikit/UICollectionViewDelegate.h"
#include "uikit/UICollectionViewLayout.h"
#include "uikit/UIView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A scrolling view of items placed by a layout. Only the items in view have cells; a cell that
// leaves the view goes back to its identifier's reuse queue, and dequeue hands it out again.
class UICollectionView : public UIView, public NSKeyValueCoding {
public:
    using CellFactory = std::function<std::shared_ptr<UICollectionViewCell>()>;

    static std::shared_ptr<UICollectionView> initWithFrameCollectionViewLayout(CGRect frame,
                                                                               std::shared_ptr<UICollectionViewLayout> layout);
    // The layout, the prototype cells and the outlets are set by the interface-file loader.
    static std::shared_ptr<UICollectionView> initWithCoder(const NSCoder& coder);

    const std::shared_ptr<UICollectionViewLayout>& collectionViewLayout() const { return layout_; }
    void setCollectionViewLayout(std::shared_ptr<UICollectionViewLayout> layout);
    std::shared_ptr<UICollectionViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<UICollectionViewDataSource> dataSource);
    std::shared_ptr<UICollectionViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UICollectionViewDelegate> delegate);

    // Cells for `identifier` are made by `factory` when its reuse queue is empty (a later
    // registration for the same identifier replaces the earlier one).
    void registerClassForCellWithReuseIdentifier(CellFactory factory, const std::string& identifier);
    // A cell from the identifier's reuse queue (prepared for reuse) or a new one; nullptr when
    // nothing is registered for the identifier.
    std::shared_ptr<UICollectionViewCell> dequeueReusableCellWithReuseIdentifierForIndexPath(const std::string& identifier,
                                                                                             const NSIndexPath& indexPath);

    // Forgets the cells in view and asks the data source again at the next layout.
    void reloadData();
    void layoutSubviews() override;

    // From the last layout.
    std::int64_t numberOfSections() const { return static_cast<std::int64_t>(itemCounts_.size()); }
    std::int64_t numberOfItemsInSection(std::int64_t section) const;
    std::vector<std::shared_ptr<UICollectionViewCell>> visibleCells() const;
    std::vector<NSIndexPath> indexPathsForVisibleItems() const;
    // The cell showing the item, nullptr when the item is not in view.
    std::shared_ptr<UICollectionViewCell> cellForItemAtIndexPath(const NSIndexPath& indexPath) const;
    std::optional<UICollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const NSIndexPath& indexPath) const;
    // The item under `point` (in this view's bounds coordinates, which include the scroll offset).
    std::optional<NSIndexPath> indexPathForItemAtPoint(CGPoint point) const;

    CGPoint contentOffset() const { return bounds().origin; }
    void setContentOffset(CGPoint offset);
    CGSize contentSize() const { return layout_ ? layout_->collectionViewContentSize() : CGSize{}; }
    // Scrolls as little as needed to bring the whole item into view, and lays out.
    void scrollToItemAtIndexPath(const NSIndexPath& indexPath);

    // Selection made in code does not tell the delegate.
    void selectItemAtIndexPath(const NSIndexPath& indexPath);
    void deselectItemAtIndexPath(const NSIndexPath& indexPath);
    std::vector<NSIndexPath> indexPathsForSelectedItems() const { return {selected_.begin(), selected_.end()}; }
    // A touch that lifts at `point` (in this view's frame coordinates, 0,0 at its top left corner):
    // the item under it becomes the only selected one and the delegate is told. Nothing happens
    // off the items. Gives the tapped item.
    std::optional<NSIndexPath> performTapAtPoint(CGPoint point);

    // Outlets: "dataSource", "delegate", "collectionViewLayout".
    bool setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key) override;

    UICollectionView(PassKey<UICollectionView>, CGRect frame) : UIView(frame) {}

private:
    void recycle(const std::shared_ptr<UICollectionViewCell>& cell);
    void recycleAll();

    std::shared_ptr<UICollectionViewLayout> layout_;
    std::weak_ptr<UICollectionViewDataSource> dataSource_;
    std::weak_ptr<UICollectionViewDelegate> delegate_;
    std::map<std::string, CellFactory, std::less<>> factories_;
    std::map<std::string, std::vector<std::shared_ptr<UICollectionViewCell>>, std::less<>> reuseQueues_;
    std::map<NSIndexPath, std::shared_ptr<UICollectionViewCell>> visible_;
    std::set<NSIndexPath> selected_;
    std::vector<std::int64_t> itemCounts_;
    std::optional<CGSize> preparedSize_; // the size the layout was last prepared for; empty: data changed
};
