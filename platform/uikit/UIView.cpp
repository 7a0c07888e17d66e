/*
 * Builds views from a frame or an archive, keeps the tree's parent and child links in step, and
 * passes size changes and layout down the tree. A new size in setFrame() goes through
 * resizeSubviews() to each child's own setFrame(), so the change recurses while sizes keep
 * changing. Layout is separate: a resize just marks the view, and layoutIfNeeded() later does the
 * work from the top down.
 */
#include "uikit/UIView.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

struct AutoresizingName {
    std::string_view name;
    std::uint32_t flag;
};
constexpr std::array<AutoresizingName, 6> autoresizingNames{{
    {"flexibleLeftMargin", UIViewAutoresizingFlexibleLeftMargin},
    {"flexibleWidth", UIViewAutoresizingFlexibleWidth},
    {"flexibleRightMargin", UIViewAutoresizingFlexibleRightMargin},
    {"flexibleTopMargin", UIViewAutoresizingFlexibleTopMargin},
    {"flexibleHeight", UIViewAutoresizingFlexibleHeight},
    {"flexibleBottomMargin", UIViewAutoresizingFlexibleBottomMargin},
}};

// Shares `delta` equally between the flexible parts of one axis: leading margin, length, trailing margin.
void resizeAxis(double& origin, double& length, double delta, bool flexLead, bool flexLength, bool flexTrail)
{
    // The trailing margin is counted but never written: it is whatever the origin and length leave
    // over. With delta 30, a flexible length and a flexible trailing margin, the share is 15: the
    // length grows by 15 and the margin takes up the other 15.
    int parts = int(flexLead) + int(flexLength) + int(flexTrail);
    if (parts == 0)
        return;
    double share = delta / parts;
    if (flexLead)
        origin += share;
    // A shrinking superview can ask for more than the length has, so it stops at zero rather than
    // going negative.
    if (flexLength)
        length = std::max(0.0, length + share);
}

} // namespace

std::shared_ptr<UIView> UIView::initWithFrame(CGRect frame)
{
    return std::make_shared<UIView>(PassKey<UIView>{}, frame);
}

std::shared_ptr<UIView> UIView::initWithCoder(const NSCoder& coder)
{
    // Starts from a zero frame, which stays if the archive has no "frame". Decoding stops at the
    // first malformed key with earlier ones already applied, so the half-decoded view is dropped.
    auto view = std::make_shared<UIView>(PassKey<UIView>{}, CGRectZero);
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
        // Written directly rather than through setFrame(), so no subviews are resized by decoding.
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
        auto color = UIColor::decodeForKey(coder, "backgroundColor");
        if (!color)
            return false;
        layer_->setBackgroundColor(*color);
    }
    if (coder.containsValueForKey("cornerRadius")) {
        auto radius = coder.decodeDoubleForKey("cornerRadius");
        if (!radius)
            return false;
        layer_->setCornerRadius(*radius);
    }
    if (coder.containsValueForKey("masksToBounds")) {
        auto masks = coder.decodeBoolForKey("masksToBounds");
        if (!masks)
            return false;
        layer_->setMasksToBounds(*masks);
    }
    if (auto* mask = coder.find("autoresizingMask")) {
        if (!mask->is_array())
            return false;
        // Names combine by OR, so order and repeats don't matter: "flexibleWidth" and
        // "flexibleHeight" give 2 | 16 = 18. An empty list gives no flags, and an unknown name
        // fails the whole decode.
        std::uint32_t flags = 0;
        for (const auto& item : *mask) {
            if (!item.is_string())
                return false;
            auto name = item.get_ref<const std::string&>();
            auto it = std::find_if(autoresizingNames.begin(), autoresizingNames.end(),
                                   [&](const AutoresizingName& n) { return n.name == name; });
            if (it == autoresizingNames.end())
                return false;
            flags |= it->flag;
        }
        autoresizingMask_ = flags;
    }
    return true;
}

void UIView::setFrame(CGRect frame)
{
    // The old size must be saved before the frame is replaced, since resizeSubviews() takes the
    // difference between the two. A pure move changes neither the children nor the layout flag.
    CGSize oldSize = frame_.size;
    frame_ = frame;
    if (oldSize != frame.size) {
        resizeSubviews(oldSize);
        needsLayout_ = true;
    }
}

void UIView::resizeSubviews(CGSize oldSize)
{
    double dw = frame_.size.width - oldSize.width;
    double dh = frame_.size.height - oldSize.height;
    for (const auto& child : subviews_) {
        std::uint32_t m = child->autoresizingMask_;
        if (m == UIViewAutoresizingNone)
            continue;
        CGRect f = child->frame_;
        resizeAxis(f.origin.x, f.size.width, dw, m & UIViewAutoresizingFlexibleLeftMargin,
                   m & UIViewAutoresizingFlexibleWidth, m & UIViewAutoresizingFlexibleRightMargin);
        resizeAxis(f.origin.y, f.size.height, dh, m & UIViewAutoresizingFlexibleTopMargin,
                   m & UIViewAutoresizingFlexibleHeight, m & UIViewAutoresizingFlexibleBottomMargin);
        // Goes through the virtual setFrame() so that the child's own subviews follow in turn and
        // subclasses see the change.
        child->setFrame(f);
    }
}

void UIView::layoutIfNeeded()
{
    if (needsLayout_) {
        // Cleared before the call, so a setNeedsLayout() made inside layoutSubviews() stays
        // pending for the next pass.
        needsLayout_ = false;
        layoutSubviews();
    }
    // layoutSubviews may add or remove subviews; walk a snapshot.
    auto children = subviews_;
    for (const auto& child : children)
        child->layoutIfNeeded();
}

UIView::~UIView() = default;

void UIView::addSubview(const std::shared_ptr<UIView>& view)
{
    if (!view)
        return;
    // Walks up from this view; meeting `view` on the way means the link would close a cycle of
    // owning pointers.
    for (auto ancestor = std::static_pointer_cast<UIView>(shared_from_this()); ancestor; ancestor = ancestor->superview())
        if (ancestor == view)
            return;
    // Must come before the new parent link is set, because removal finds the old parent through
    // it. Re-adding a present child moves it to the end of the list.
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

UIUserInterfaceStyle UIView::effectiveUserInterfaceStyle() const
{
    std::shared_ptr<UIView> parent;
    // `parent` holds a reference to the superview being examined, as the raw pointer alone would
    // not keep it alive.
    for (const UIView* view = this; view; view = parent.get()) {
        if (view->overrideStyle_ != UIUserInterfaceStyle::Unspecified)
            return view->overrideStyle_;
        parent = view->superview();
    }
    return UIUserInterfaceStyle::Light;
}

NS_REGISTER_CLASS(UIView);
