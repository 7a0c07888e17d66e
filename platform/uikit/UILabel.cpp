/*
 * Builds labels and keeps their plain and attributed text in step. text_ holds the characters in
 * either case, while attributed_ is filled only for attributed text, and both setters bring the
 * two fields up to date together. Decoding overrides a new label's defaults key by key and stops
 * at the first malformed one, after which initWithCoder discards the label.
 */
#include "uikit/UILabel.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"
#include "foundation/NSString.h"

std::shared_ptr<UILabel> UILabel::initWithFrame(CGRect frame)
{
    return std::make_shared<UILabel>(PassKey<UILabel>{}, frame);
}

std::shared_ptr<UILabel> UILabel::initWithCoder(const NSCoder& coder)
{
    auto label = std::make_shared<UILabel>(PassKey<UILabel>{}, CGRectZero);
    return label->decodeFromCoder(coder) ? label : nullptr;
}

bool UILabel::decodeFromCoder(const NSCoder& coder)
{
    if (!UIView::decodeFromCoder(coder))
        return false;
    if (coder.containsValueForKey("text")) {
        auto text = coder.decodeStringForKey("text");
        if (!text)
            return false;
        text_ = NSString::fromUTF8(*text);
    }
    if (coder.containsValueForKey("font")) {
        auto font = coder.decodeStringForKey("font");
        if (!font)
            return false;
        font_ = *font;
    }
    if (coder.containsValueForKey("textColor")) {
        auto color = UIColor::decodeForKey(coder, "textColor");
        if (!color)
            return false;
        textColor_ = *color;
    }
    if (coder.containsValueForKey("textAlignment")) {
        auto a = coder.decodeStringForKey("textAlignment");
        if (a == "left")
            alignment_ = NSTextAlignment::Left;
        else if (a == "center")
            alignment_ = NSTextAlignment::Center;
        else if (a == "right")
            alignment_ = NSTextAlignment::Right;
        else
            return false;
    }
    if (coder.containsValueForKey("numberOfLines")) {
        auto n = coder.decodeDoubleForKey("numberOfLines");
        // The range is checked before the cast, since converting a double too large for an int is
        // undefined. A fraction is then cut off: 2.7 becomes 2.
        if (!n || *n < 0 || *n > 1000)
            return false;
        numberOfLines_ = static_cast<int>(*n);
    }
    return true;
}

void UILabel::setText(std::optional<std::u16string> text)
{
    // Must go, because attributedText() prefers it and would keep returning the old text.
    attributed_.reset();
    text_ = std::move(text);
}

std::shared_ptr<const NSAttributedString> UILabel::attributedText() const
{
    if (attributed_)
        return attributed_;
    if (!text_)
        return nullptr;
    // Not stored in attributed_, so reading this form leaves a plain label plain.
    return NSAttributedString::initWithString(*text_);
}

void UILabel::setAttributedText(std::shared_ptr<const NSAttributedString> text)
{
    if (!text) {
        attributed_.reset();
        text_.reset();
        return;
    }
    // The plain characters are read from the label's own copy, so both fields come from the same
    // text.
    attributed_ = text->copy();
    text_ = attributed_->string();
}

NS_REGISTER_CLASS(UILabel);
