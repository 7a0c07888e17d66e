/*
 * Validates the text on each side of the first colon, then stores it unchanged, with nothing
 * decoded or normalised.
 */
#include "foundation/NSURL.h"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

std::shared_ptr<NSURL> NSURL::URLWithString(std::string_view text)
{
    auto colon = text.find(':');
    // Empty text has no colon, so text[0] is never read from it.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
        return nullptr;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return nullptr;
    }
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        char c = text[i];
        // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7f where it
        // is not.
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return nullptr;
        // In "a:%4", i + 2 is 4, the size, so the cut-off escape fails before text[4] is read.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return nullptr;
    }
    // The colon's index is the scheme's length: 6 for "mailto:x".
    return std::make_shared<NSURL>(PassKey<NSURL>{}, std::string(text), colon);
}
