#pragma once

#include <string>
#include <string_view>

// Text crosses the platform as UTF-16 (what the phone counts ranges in); these convert at the
// edges. Ill-formed input is replaced with U+FFFD rather than dropped.
class NSString {
public:
    static std::u16string fromUTF8(std::string_view utf8);
    static std::string toUTF8(std::u16string_view utf16);
    // True when `utf8` is well-formed: no stray or truncated sequences, no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    static bool isValidUTF8(std::string_view utf8);
};
