#pragma once

#include "foundation/NSIndexPath.h"

#include <cstdint>
#include <memory>
#include <optional>

class UICollectionView;
class UICollectionViewCell;

// What a collection view asks of whoever supplies its items.
class UICollectionViewDataSource {
public:
    virtual ~UICollectionViewDataSource() = default;

    virtual std::int64_t collectionViewNumberOfItemsInSection(UICollectionView& collectionView, std::int64_t section) = 0;
    // A cell from dequeueReusableCellWithReuseIdentifierForIndexPath, configured for the item.
    virtual std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& collectionView,
                                                                                       const NSIndexPath& indexPath) = 0;
    // Optional; std::nullopt (not implemented) means one section.
    virtual std::optional<std::int64_t> numberOfSectionsInCollectionView(UICollectionView&) { return std::nullopt; }
};
