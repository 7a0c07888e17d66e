#pragma once

#include "uikit/UIView.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Draws a view tree as it would appear on screen: backgrounds, rounded corners, clipping to
// bounds, pictures by content mode, and label text in its font, ellipsized to its frame.
class UIViewRenderer {
public:
    // The largest scale and the largest picture, in pixels a side, the renderer makes.
    static constexpr double kMaximumScale = 8;
    static constexpr int kMaximumPixelsPerSide = 16384;

    // The view's frame size at `scale` pixels per point, as PNG bytes; nullopt (and *error) when
    // the scale or the resulting size is out of range.
    static std::optional<std::vector<std::uint8_t>> pngDataForView(UIView& view, double scale, std::string* error = nullptr);
    // The same, written to `path` whole or not at all, as NSFileWriter writes files ("-" is
    // standard output; a new file follows the umask).
    static bool writePNGForView(UIView& view, double scale, const std::string& path, std::string* error = nullptr);
};
