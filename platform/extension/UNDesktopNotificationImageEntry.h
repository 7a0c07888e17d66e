#pragma once

#include "extension/UNDesktopNotificationImage.h"

#include <cstdint>
#include <string>

// The one symbol that UNDesktopNotificationImageLoader looks up in the pictures library, by a
// name that does not depend on how C++ names are mangled.
extern "C" bool VexoDesktopNotificationImageWithContentsOfFile(const std::string& path, std::uint32_t side,
                                                              UNDesktopNotificationImage* image);
