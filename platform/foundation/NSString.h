#pragma once

#include <string>
#include <string_view>

// Text crosses the platform as UTF-16 (what the phone counts ranges in); these convert at the
// edges. Ill-formed input is replaced with U+FFFD rather than dropped.
class NSString {
public:
    // The three-byte form of a surrogate, which toGeneralizedUTF8 writes, becomes that one unit.
    static std::u16string fromUTF8(std::string_view utf8);
    static std::string toUTF8(std::u16string_view utf16);
    // As toUTF8, but an unpaired surrogate is kept as the three bytes UTF-8 would give it, so that
    // fromUTF8 gives back the very same UTF-16. Such bytes are not valid UTF-8.
    static std::string toGeneralizedUTF8(std::u16string_view utf16);
    // The first unpaired surrogate in generalized UTF-8, or 0 when there is none.
    static char16_t unpairedSurrogate(std::string_view utf8);
    // True when `utf8` is well-formed: no stray or truncated sequences, no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    static bool isValidUTF8(std::string_view utf8);
    // The one UTF-8 encoder: appends a code point (at most U+10FFFF) as its UTF-8 bytes. A
    // surrogate gets the three-byte form that generalized UTF-8 keeps it in.
    static void appendUTF8(std::string& out, char32_t codePoint);
};
