/*
 * Holds a layer's corner radius, clipping flag and optional background colour as plain values. The
 * setters only store; none of them asks for a redraw.
 */
#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"
#include "uikit/UIColor.h"

#include <memory>
#include <optional>

// The drawing properties of a view that the renderer honours.
class CALayer final : public NSObject {
public:
    static std::shared_ptr<CALayer> layer() { return std::make_shared<CALayer>(PassKey<CALayer>{}); }

    double cornerRadius() const { return cornerRadius_; }
    // A negative radius is stored as 0, so cornerRadius() never returns less than zero: -4 reads
    // back as 0.
    void setCornerRadius(double radius) { cornerRadius_ = radius < 0 ? 0 : radius; }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks) { masksToBounds_ = masks; }
    const std::optional<UIColor>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<UIColor> color) { backgroundColor_ = color; }

    // Public because make_shared has to reach it; layer() supplies the key.
    explicit CALayer(PassKey<CALayer>) {}

private:
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
    // Empty means no colour was set, which stays distinct from any colour value.
    std::optional<UIColor> backgroundColor_;
};
