#pragma once

#include "foundation/NSIndexPath.h"

class UICollectionView;

// What a collection view tells its delegate. Every operation is optional; the defaults do nothing.
class UICollectionViewDelegate {
public:
    virtual ~UICollectionViewDelegate() = default;

    // The user tapped an item; it is selected by then.
    virtual void collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath&) {}
};
