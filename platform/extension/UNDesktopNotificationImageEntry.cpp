/*
 * Exports the picture decoder under a plain C name and reports failure as false, leaving the
 * caller's image untouched.
 */
#include "extension/UNDesktopNotificationImageEntry.h"

extern "C" __attribute__((visibility("default"))) bool VexoDesktopNotificationImageWithContentsOfFile(
    const std::string& path, std::uint32_t side, UNDesktopNotificationImage* image)
{
    auto decoded = UNDesktopNotificationImage::imageWithContentsOfFile(path, side);
    if (!decoded || !image)
        return false;
    *image = std::move(*decoded);
    return true;
}
