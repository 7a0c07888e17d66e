#pragma once

#include "foundation/NSObject.h"
#include "foundation/NSRange.h"
#include "foundation/PassKey.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Attributes are a string-keyed dictionary the renderer reads; the text classes never look inside.
using NSAttributeDictionary = std::map<std::string, std::string>;
inline const std::string NSFontAttributeName = "NSFont";                       // a Pango font description
inline const std::string NSForegroundColorAttributeName = "NSForegroundColor"; // "#rrggbb" or "#rrggbbaa"

// Text plus attribute runs over UTF-16 ranges. Runs cover the whole text, in order, without gaps.
class NSAttributedString : public NSObject {
public:
    struct Run {
        NSRange range;
        NSAttributeDictionary attributes;
    };

    static std::shared_ptr<NSAttributedString> initWithString(std::u16string text);
    static std::shared_ptr<NSAttributedString> initWithStringAttributes(std::u16string text, NSAttributeDictionary attributes);

    const std::u16string& string() const { return text_; }
    std::uint64_t length() const { return text_.size(); }
    const std::vector<Run>& runs() const { return runs_; }
    // The attributes at `index` (empty past the end).
    NSAttributeDictionary attributesAtIndex(std::uint64_t index) const;
    std::shared_ptr<NSAttributedString> copy() const;

    friend bool operator==(const NSAttributedString& a, const NSAttributedString& b);

    NSAttributedString(PassKey<NSAttributedString>, std::u16string text, NSAttributeDictionary attributes)
        : NSAttributedString(std::move(text), std::move(attributes)) {}

protected:
    NSAttributedString(std::u16string text, NSAttributeDictionary attributes);
    void normalise();

    std::u16string text_;
    std::vector<Run> runs_;
};
