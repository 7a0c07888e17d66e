#pragma once

#include "foundation/NSAttributedString.h"
#include "foundation/PassKey.h"

class NSMutableAttributedString final : public NSAttributedString {
public:
    static std::shared_ptr<NSMutableAttributedString> initWithString(std::u16string text);
    static std::shared_ptr<NSMutableAttributedString> initWithStringAttributes(std::u16string text, NSAttributeDictionary attributes);

    // Replaces the characters in `range` by `replacement` with its attributes. Returns false and
    // changes nothing when the range does not lie inside the text.
    bool replaceCharactersInRangeWithAttributedString(NSRange range, const NSAttributedString& replacement);

    NSMutableAttributedString(PassKey<NSMutableAttributedString>, std::u16string text, NSAttributeDictionary attributes)
        : NSAttributedString(std::move(text), std::move(attributes)) {}
};
