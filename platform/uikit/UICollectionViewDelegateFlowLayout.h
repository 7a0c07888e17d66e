/*
 * Lets a delegate give sizes, insets and spacings per item or per section. The flow layout finds
 * it by a dynamic cast of the collection view's delegate, so a delegate that does not derive from
 * it leaves the layout's properties in force.
 */
#pragma once

#include "uikit/CGGeometry.h"
#include "uikit/UICollectionViewDelegate.h"
#include "uikit/UIEdgeInsets.h"

#include <cstdint>
#include <optional>

class UICollectionViewLayout;

// The flow layout's questions to the collection view's delegate. Each is optional: std::nullopt
// (not implemented) lets the layout use its own property of the same meaning.
class UICollectionViewDelegateFlowLayout : public UICollectionViewDelegate {
public:
    // Asked for each item whenever the layout is prepared, so a slow answer counts once per item;
    // negative sides are taken as 0.
    virtual std::optional<CGSize> collectionViewLayoutSizeForItemAtIndexPath(UICollectionView&, UICollectionViewLayout&,
                                                                             const NSIndexPath&)
    {
        return std::nullopt;
    }
    virtual std::optional<UIEdgeInsets> collectionViewLayoutInsetForSectionAtIndex(UICollectionView&, UICollectionViewLayout&,
                                                                                   std::int64_t)
    {
        return std::nullopt;
    }
    virtual std::optional<double> collectionViewLayoutMinimumLineSpacingForSectionAtIndex(UICollectionView&,
                                                                                          UICollectionViewLayout&, std::int64_t)
    {
        return std::nullopt;
    }
    // The gap between neighbours on one line, used as given and not stretched to fill the line.
    virtual std::optional<double> collectionViewLayoutMinimumInteritemSpacingForSectionAtIndex(UICollectionView&,
                                                                                               UICollectionViewLayout&,
                                                                                               std::int64_t)
    {
        return std::nullopt;
    }
};
