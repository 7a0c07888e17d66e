#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <memory>
#include <string>
#include <string_view>

// An absolute URL formed from text. Only the scheme is taken apart; the rest is kept as given.
class NSURL final : public NSObject {
public:
    // nullptr unless `text` is an absolute URL: a scheme (a letter, then letters, digits, "+", "-"
    // or "."), a colon, and only printable ASCII without spaces after it (percent-escapes as given).
    static std::shared_ptr<NSURL> URLWithString(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // The scheme as written (schemes compare without regard to case).
    std::string scheme() const { return text_.substr(0, schemeLength_); }

    NSURL(PassKey<NSURL>, std::string text, std::size_t schemeLength) : text_(std::move(text)), schemeLength_(schemeLength) {}

private:
    std::string text_;
    std::size_t schemeLength_;
};
