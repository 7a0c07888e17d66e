#pragma once

#include "foundation/NSAttributedString.h"
#include "foundation/PassKey.h"
#include "uikit/UIColor.h"
#include "uikit/UIView.h"

#include <memory>
#include <optional>
#include <string>

enum class NSTextAlignment { Left, Center, Right };
enum class NSLineBreakMode { ByWordWrapping, ByTruncatingTail };

// A view that shows one text, plain or attributed. Text is UTF-16, as ranges are counted in it.
class UILabel : public UIView {
public:
    static std::shared_ptr<UILabel> initWithFrame(CGRect frame);
    // Also reads "text", "font" (a Pango font description), "textColor", "textAlignment"
    // ("left", "center", "right") and "numberOfLines".
    static std::shared_ptr<UILabel> initWithCoder(const NSCoder& coder);

    // The plain characters; absent when the label has no text.
    const std::optional<std::u16string>& text() const { return text_; }
    // Plain text replaces any attributed text; none empties the label.
    virtual void setText(std::optional<std::u16string> text);
    // The attributed form of the current text (plain text reads as one run in the label's style).
    std::shared_ptr<const NSAttributedString> attributedText() const;
    // Afterwards text() reads the attributed text's characters; none empties the label.
    virtual void setAttributedText(std::shared_ptr<const NSAttributedString> text);

    const std::string& font() const { return font_; }
    void setFont(std::string description) { font_ = std::move(description); }
    const UIColor& textColor() const { return textColor_; }
    void setTextColor(UIColor color) { textColor_ = color; }
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment alignment) { alignment_ = alignment; }
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int lines) { numberOfLines_ = lines < 0 ? 0 : lines; }
    NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(NSLineBreakMode mode) { lineBreakMode_ = mode; }

    UILabel(PassKey<UILabel>, CGRect frame) : UIView(frame) {}

protected:
    explicit UILabel(CGRect frame) : UIView(frame) {}
    bool decodeFromCoder(const NSCoder& coder);

private:
    std::optional<std::u16string> text_;
    std::shared_ptr<const NSAttributedString> attributed_; // set only by setAttributedText
    std::string font_ = "Sans 17";
    UIColor textColor_ = UIColor::blackColor();
    NSTextAlignment alignment_ = NSTextAlignment::Left;
    int numberOfLines_ = 1;
    NSLineBreakMode lineBreakMode_ = NSLineBreakMode::ByTruncatingTail;
};
