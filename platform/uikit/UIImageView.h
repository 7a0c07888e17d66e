#pragma once

#include "foundation/PassKey.h"
#include "uikit/UIImage.h"
#include "uikit/UIView.h"

#include <memory>

enum class UIViewContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

// A view that shows one picture, or nothing.
class UIImageView : public UIView {
public:
    static std::shared_ptr<UIImageView> initWithFrame(CGRect frame);
    static std::shared_ptr<UIImageView> initWithImage(std::shared_ptr<UIImage> image);
    // Also reads "image" (a picture name from the main bundle) and "contentMode" ("scaleToFill",
    // "scaleAspectFit", "scaleAspectFill", "center").
    static std::shared_ptr<UIImageView> initWithCoder(const NSCoder& coder);

    const std::shared_ptr<UIImage>& image() const { return image_; }
    // nullptr leaves the view empty.
    void setImage(std::shared_ptr<UIImage> image) { image_ = std::move(image); }
    UIViewContentMode contentMode() const { return contentMode_; }
    void setContentMode(UIViewContentMode mode) { contentMode_ = mode; }

    UIImageView(PassKey<UIImageView>, CGRect frame) : UIView(frame) {}

protected:
    explicit UIImageView(CGRect frame) : UIView(frame) {}
    bool decodeFromCoder(const NSCoder& coder);

private:
    std::shared_ptr<UIImage> image_;
    UIViewContentMode contentMode_ = UIViewContentMode::ScaleToFill;
};
