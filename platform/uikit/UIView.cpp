#include "uikit/UIView.h"

#include "foundation/NSCoder.h"

#include <algorithm>

std::shared_ptr<UIView> UIView::initWithFrame(CGRect frame)
{
    return std::make_shared<UIView>(Passkey{}, frame);
}

std::shared_ptr<UIView> UIView::initWithCoder(const NSCoder& coder)
{
    auto view = std::make_shared<UIView>(Passkey{}, CGRectZero);
    return view->decodeFromCoder(coder) ? view : nullptr;
}

bool UIView::decodeFromCoder(const NSCoder& coder)
{
    if (auto* frame = coder.find("frame")) {
        if (!frame->is_array() || frame->size() != 4)
            return false;
        for (const auto& v : *frame)
            if (!v.is_number())
                return false;
        frame_ = CGRectMake((*frame)[0].get<double>(), (*frame)[1].get<double>(), (*frame)[2].get<double>(),
                            (*frame)[3].get<double>());
    }
    if (coder.containsValueForKey("hidden")) {
        auto hidden = coder.decodeBoolForKey("hidden");
        if (!hidden)
            return false;
        hidden_ = *hidden;
    }
    if (coder.containsValueForKey("backgroundColor")) {
        auto hex = coder.decodeStringForKey("backgroundColor");
        auto color = hex ? UIColor::fromHex(*hex) : std::nullopt;
        if (!color)
            return false;
        layer_->setBackgroundColor(*color);
    }
    return true;
}

UIView::~UIView() = default;

void UIView::addSubview(const std::shared_ptr<UIView>& view)
{
    if (!view)
        return;
    for (auto ancestor = std::static_pointer_cast<UIView>(shared_from_this()); ancestor; ancestor = ancestor->superview())
        if (ancestor == view)
            return;
    view->removeFromSuperview();
    view->superview_ = self<UIView>();
    subviews_.push_back(view);
}

void UIView::removeFromSuperview()
{
    auto parent = superview_.lock();
    superview_.reset();
    if (!parent)
        return;
    auto keepAlive = self<UIView>(); // the parent may hold the last reference
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), keepAlive), siblings.end());
}
