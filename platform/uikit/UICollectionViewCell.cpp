/*
 * Builds a cell from a frame or from a coder; decoding fills the base view first, then the reuse
 * identifier, and a failure in either gives no cell.
 */
#include "uikit/UICollectionViewCell.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"

std::shared_ptr<UICollectionViewCell> UICollectionViewCell::initWithFrame(CGRect frame)
{
    return std::make_shared<UICollectionViewCell>(PassKey<UICollectionViewCell>{}, frame);
}

std::shared_ptr<UICollectionViewCell> UICollectionViewCell::initWithCoder(const NSCoder& coder)
{
    auto cell = std::make_shared<UICollectionViewCell>(PassKey<UICollectionViewCell>{}, CGRectZero);
    return cell->decodeFromCoder(coder) ? cell : nullptr;
}

bool UICollectionViewCell::decodeFromCoder(const NSCoder& coder)
{
    if (!UIView::decodeFromCoder(coder))
        return false;
    // A missing key leaves the identifier as it was; a key that is there but does not decode as a
    // string fails the whole cell.
    if (coder.containsValueForKey("reuseIdentifier")) {
        auto identifier = coder.decodeStringForKey("reuseIdentifier");
        if (!identifier)
            return false;
        reuseIdentifier_ = *identifier;
    }
    return true;
}

NS_REGISTER_CLASS(UICollectionViewCell);
