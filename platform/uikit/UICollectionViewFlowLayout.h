#pragma once

#include "foundation/PassKey.h"
#include "uikit/UICollectionViewLayout.h"
#include "uikit/UIEdgeInsets.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class NSCoder;

enum class UICollectionViewScrollDirection { Vertical, Horizontal };

// Lines of items: across the scroll direction items follow one another until the next would not
// fit, then a new line starts. Sizes, insets and spacings come from the collection view's
// delegate where it answers (UICollectionViewDelegateFlowLayout), else from these properties.
// Items of a line start at the line's leading edge; lines are as thick as their largest item.
class UICollectionViewFlowLayout final : public UICollectionViewLayout {
public:
    static std::shared_ptr<UICollectionViewFlowLayout> init();
    // Reads "scrollDirection" ("vertical", "horizontal"), "itemSize" ([w, h]), "sectionInset"
    // ([top, left, bottom, right]), "minimumLineSpacing" and "minimumInteritemSpacing".
    static std::shared_ptr<UICollectionViewFlowLayout> initWithCoder(const NSCoder& coder);

    UICollectionViewScrollDirection scrollDirection() const { return scrollDirection_; }
    void setScrollDirection(UICollectionViewScrollDirection direction) { scrollDirection_ = direction; }
    CGSize itemSize() const { return itemSize_; }
    void setItemSize(CGSize size) { itemSize_ = size; }
    UIEdgeInsets sectionInset() const { return sectionInset_; }
    void setSectionInset(UIEdgeInsets inset) { sectionInset_ = inset; }
    double minimumLineSpacing() const { return minimumLineSpacing_; }
    void setMinimumLineSpacing(double spacing) { minimumLineSpacing_ = spacing; }
    double minimumInteritemSpacing() const { return minimumInteritemSpacing_; }
    void setMinimumInteritemSpacing(double spacing) { minimumInteritemSpacing_ = spacing; }

    // What the layout uses for one item and one section: the delegate's answer, else the property.
    CGSize effectiveItemSizeAtIndexPath(const NSIndexPath& indexPath) const;
    UIEdgeInsets effectiveInsetForSection(std::int64_t section) const;

    void prepareLayout() override;
    CGSize collectionViewContentSize() const override { return contentSize_; }
    std::vector<UICollectionViewLayoutAttributes> layoutAttributesForElementsInRect(CGRect rect) const override;
    std::optional<UICollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const NSIndexPath& indexPath) const override;

    explicit UICollectionViewFlowLayout(PassKey<UICollectionViewFlowLayout>) {}

private:
    UICollectionViewScrollDirection scrollDirection_ = UICollectionViewScrollDirection::Vertical;
    CGSize itemSize_{50, 50};
    UIEdgeInsets sectionInset_;
    double minimumLineSpacing_ = 10;
    double minimumInteritemSpacing_ = 10;

    std::vector<UICollectionViewLayoutAttributes> items_; // in index-path order
    // Along the scroll direction: the farthest end of items_[0...i], and the nearest start of
    // items_[i...]. Both are monotonic, so the items that meet a rect are found by bisection and
    // a query costs the items it finds, not the whole section.
    std::vector<double> reachBefore_;
    std::vector<double> startAfter_;
    bool indexedHorizontally_ = false;
    CGSize contentSize_;
};
