#pragma once

#include "foundation/NSObject.h"
#include "uikit/CALayer.h"
#include "uikit/CGGeometry.h"

#include <memory>
#include <string>
#include <vector>

class NSCoder;

// A rectangle in a tree of views. A view owns its subviews; the parent link is weak.
class UIView : public NSObject {
public:
    static std::shared_ptr<UIView> initWithFrame(CGRect frame);
    // Reads "frame" ([x, y, w, h]), "hidden" and "backgroundColor" ("#rrggbb[aa]") from the archive;
    // nullptr when a present key is malformed.
    static std::shared_ptr<UIView> initWithCoder(const NSCoder& coder);

    const CGRect& frame() const { return frame_; }
    virtual void setFrame(CGRect frame) { frame_ = frame; }
    CGRect bounds() const { return CGRect{CGPoint{}, frame_.size}; }

    std::shared_ptr<UIView> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    // Moves `view` here from wherever it was; adding a view to itself or its own subtree is ignored.
    void addSubview(const std::shared_ptr<UIView>& view);
    virtual void removeFromSuperview();

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    const std::shared_ptr<CALayer>& layer() const { return layer_; }

    // Lays out the subviews; the base does nothing.
    virtual void layoutSubviews() {}

protected:
    struct Passkey { explicit Passkey() = default; };
    // Decodes the base view's keys from an archive; false when one is malformed.
    bool decodeFromCoder(const NSCoder& coder);

public:
    UIView(Passkey, CGRect frame) : frame_(frame) {}
    ~UIView() override;

private:
    CGRect frame_;
    std::weak_ptr<UIView> superview_;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::shared_ptr<CALayer> layer_ = CALayer::layer();
    bool hidden_ = false;
};
