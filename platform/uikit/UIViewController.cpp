/*
 * Loads a controller's view on first request, preferring the one an interface file supplied
 * through the "view" outlet.
 */
#include "uikit/UIViewController.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"

std::shared_ptr<UIViewController> UIViewController::initWithNibNameBundle(std::optional<std::string> nibName,
                                                                          std::shared_ptr<NSBundle> bundle)
{
    return std::make_shared<UIViewController>(PassKey<UIViewController>{}, std::move(nibName), std::move(bundle));
}

std::shared_ptr<UIViewController> UIViewController::initWithCoder(const NSCoder&)
{
    return std::make_shared<UIViewController>(PassKey<UIViewController>{}, std::nullopt, nullptr);
}

const std::shared_ptr<UIView>& UIViewController::view()
{
    if (!view_) {
        loadView();
        // An overridden loadView() may leave no view; this keeps the result non-null before
        // viewDidLoad() runs, which can then call view() without loading again.
        if (!view_)
            view_ = UIView::initWithFrame(CGRectZero);
        viewDidLoad();
    }
    return view_;
}

void UIViewController::loadView()
{
    // The move empties storyboardView_, so a later load gets an empty view.
    view_ = storyboardView_ ? std::move(storyboardView_) : UIView::initWithFrame(CGRectZero);
}

bool UIViewController::setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key)
{
    if (key != "view")
        return false;
    auto view = std::dynamic_pointer_cast<UIView>(value);
    // A null value is accepted and clears the stored view; an object of another class is refused.
    if (value && !view)
        return false;
    setStoryboardView(std::move(view));
    return true;
}

NS_REGISTER_CLASS(UIViewController);
