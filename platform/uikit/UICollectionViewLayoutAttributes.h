#pragma once

#include "foundation/NSIndexPath.h"
#include "uikit/CGGeometry.h"

// Where a layout puts one item, in the collection view's content coordinates.
struct UICollectionViewLayoutAttributes {
    NSIndexPath indexPath;
    CGRect frame;
};
