#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"
#include "uikit/CALayer.h"
#include "uikit/CGGeometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NSCoder;

// How a view follows when its superview's size changes: the flexible parts of each axis share
// the change equally; the fixed parts keep their length.
enum UIViewAutoresizing : std::uint32_t {
    UIViewAutoresizingNone = 0,
    UIViewAutoresizingFlexibleLeftMargin = 1u << 0,
    UIViewAutoresizingFlexibleWidth = 1u << 1,
    UIViewAutoresizingFlexibleRightMargin = 1u << 2,
    UIViewAutoresizingFlexibleTopMargin = 1u << 3,
    UIViewAutoresizingFlexibleHeight = 1u << 4,
    UIViewAutoresizingFlexibleBottomMargin = 1u << 5,
};

// A rectangle in a tree of views. A view owns its subviews; the parent link is weak.
class UIView : public NSObject {
public:
    static std::shared_ptr<UIView> initWithFrame(CGRect frame);
    // Reads "frame" ([x, y, w, h]), "hidden", "backgroundColor" ("#rrggbb[aa]", or one for
    // each appearance: {"light": ..., "dark": ...}), "cornerRadius",
    // "masksToBounds" and "autoresizingMask" (a list of "flexibleWidth", "flexibleHeight",
    // "flexibleLeftMargin", ...) from the archive; nullptr when a present key is malformed.
    static std::shared_ptr<UIView> initWithCoder(const NSCoder& coder);

    const CGRect& frame() const { return frame_; }
    // A change of size resizes the subviews by their autoresizing masks and asks for a layout.
    virtual void setFrame(CGRect frame);
    // The view's own coordinate space: its size, at the origin that subviews are drawn from
    // (a scrolling view moves the origin to show another part of its content).
    CGRect bounds() const { return CGRect{boundsOrigin_, frame_.size}; }
    void setBoundsOrigin(CGPoint origin) { boundsOrigin_ = origin; }

    std::uint32_t autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(std::uint32_t mask) { autoresizingMask_ = mask; }

    std::shared_ptr<UIView> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    // Moves `view` here from wherever it was; adding a view to itself or its own subtree is ignored.
    void addSubview(const std::shared_ptr<UIView>& view);
    virtual void removeFromSuperview();
    // The first view of class T in `root`'s tree, `root` included, depth first.
    template <class T>
    static std::shared_ptr<T> firstViewOfClass(const std::shared_ptr<UIView>& root)
    {
        if (auto found = std::dynamic_pointer_cast<T>(root))
            return found;
        for (const auto& child : root->subviews())
            if (auto found = firstViewOfClass<T>(child))
                return found;
        return nullptr;
    }

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    const std::shared_ptr<CALayer>& layer() const { return layer_; }

    // The appearance this view and its subviews are drawn in, unless a subview sets its own.
    UIUserInterfaceStyle overrideUserInterfaceStyle() const { return overrideStyle_; }
    void setOverrideUserInterfaceStyle(UIUserInterfaceStyle style) { overrideStyle_ = style; }
    // This view's own style, else the nearest superview's, else light.
    UIUserInterfaceStyle effectiveUserInterfaceStyle() const;

    // Lays out the subviews; the base does nothing.
    virtual void layoutSubviews() {}
    void setNeedsLayout() { needsLayout_ = true; }
    bool needsLayout() const { return needsLayout_; }
    // Runs layoutSubviews() where a layout is pending, from this view down.
    void layoutIfNeeded();

protected:
    explicit UIView(CGRect frame) : frame_(frame) {}
    // Decodes the base view's keys from an archive; false when one is malformed.
    bool decodeFromCoder(const NSCoder& coder);

public:
    UIView(PassKey<UIView>, CGRect frame) : UIView(frame) {}
    ~UIView() override;

private:
    void resizeSubviews(CGSize oldSize);

    CGRect frame_;
    CGPoint boundsOrigin_;
    std::uint32_t autoresizingMask_ = UIViewAutoresizingNone;
    bool needsLayout_ = true;
    std::weak_ptr<UIView> superview_;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::shared_ptr<CALayer> layer_ = CALayer::layer();
    bool hidden_ = false;
    UIUserInterfaceStyle overrideStyle_ = UIUserInterfaceStyle::Unspecified;
};
