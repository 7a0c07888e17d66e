#pragma once

#include "foundation/NSObject.h"
#include "uikit/UICollectionViewLayoutAttributes.h"

#include <memory>
#include <optional>
#include <vector>

class UICollectionView;

// Places a collection view's items. The collection view calls prepareLayout() whenever its data
// or its size changes, then asks which items lie in the part it shows.
class UICollectionViewLayout : public NSObject {
public:
    std::shared_ptr<UICollectionView> collectionView() const { return collectionView_.lock(); }
    // Set by the collection view that adopts this layout.
    void setCollectionView(std::weak_ptr<UICollectionView> view) { collectionView_ = std::move(view); }

    virtual void prepareLayout() {}
    virtual CGSize collectionViewContentSize() const { return CGSize{}; }
    // The items whose frames meet `rect` (empty frames count when their origin lies inside it).
    virtual std::vector<UICollectionViewLayoutAttributes> layoutAttributesForElementsInRect(CGRect) const { return {}; }
    virtual std::optional<UICollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const NSIndexPath&) const
    {
        return std::nullopt;
    }

private:
    std::weak_ptr<UICollectionView> collectionView_;
};
