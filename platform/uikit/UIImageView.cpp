/*
 * Makes image views from a frame, a picture or an interface-file description, and registers the
 * class so that it can be created by name. The coder path starts with an empty view, lets
 * decodeFromCoder fill it, and drops it if a key is malformed.
 */
#include "uikit/UIImageView.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"

std::shared_ptr<UIImageView> UIImageView::initWithFrame(CGRect frame)
{
    return std::make_shared<UIImageView>(PassKey<UIImageView>{}, frame);
}

std::shared_ptr<UIImageView> UIImageView::initWithImage(std::shared_ptr<UIImage> image)
{
    // The size has to be read before the pointer is moved away below. Without a picture the view
    // has no extent.
    CGRect frame = image ? CGRect{CGPoint{}, image->size()} : CGRectZero;
    auto view = initWithFrame(frame);
    view->setImage(std::move(image));
    return view;
}

std::shared_ptr<UIImageView> UIImageView::initWithCoder(const NSCoder& coder)
{
    auto view = std::make_shared<UIImageView>(PassKey<UIImageView>{}, CGRectZero);
    return view->decodeFromCoder(coder) ? view : nullptr;
}

bool UIImageView::decodeFromCoder(const NSCoder& coder)
{
    if (!UIView::decodeFromCoder(coder))
        return false;
    if (coder.containsValueForKey("image")) {
        auto name = coder.decodeStringForKey("image");
        if (!name)
            return false;
        image_ = UIImage::imageNamed(*name); // a missing picture leaves the view empty, as at run time
    }
    if (coder.containsValueForKey("contentMode")) {
        // An absent result compares unequal to each name, so a value that could not be decoded
        // ends in the last branch too.
        auto mode = coder.decodeStringForKey("contentMode");
        if (mode == "scaleToFill")
            contentMode_ = UIViewContentMode::ScaleToFill;
        else if (mode == "scaleAspectFit")
            contentMode_ = UIViewContentMode::ScaleAspectFit;
        else if (mode == "scaleAspectFill")
            contentMode_ = UIViewContentMode::ScaleAspectFill;
        else if (mode == "center")
            contentMode_ = UIViewContentMode::Center;
        else
            return false;
    }
    return true;
}

NS_REGISTER_CLASS(UIImageView);
