#pragma once

#include "extension/UNDesktopNotificationImage.h"

#include <optional>
#include <string>

// Decodes pictures for the desktop's notifications through the pictures library, loaded on first
// use, so the notification host maps the image decoders only once it has a picture to show.
class UNDesktopNotificationImageLoader {
public:
    // As UNDesktopNotificationImage::imageWithContentsOfFile; nullopt also when the library cannot
    // be loaded (*error then says why, once).
    static std::optional<UNDesktopNotificationImage> imageWithContentsOfFile(const std::string& path,
                                                                             std::uint32_t side = UNDesktopNotificationImage::maximumSide,
                                                                             std::string* error = nullptr);
};
