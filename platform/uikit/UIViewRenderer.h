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

    // Pixels as Cairo keeps them: 32-bit words of premultiplied alpha, red, green and blue, rows
    // `stride` bytes apart.
    struct Image {
        int width = 0;
        int height = 0;
        int stride = 0;
        std::vector<std::uint32_t> pixels;
    };
    // The view drawn at its frame size and `scale` pixels per point, in its effective appearance;
    // nullopt (and *error) when the scale or the resulting size is out of range.
    static std::optional<Image> imageForView(UIView& view, double scale, std::string* error = nullptr);
    // The same picture as PNG bytes; nullopt (and *error) when
    // the scale or the resulting size is out of range.
    static std::optional<std::vector<std::uint8_t>> pngDataForView(UIView& view, double scale, std::string* error = nullptr);
    // The same, written to `path` whole or not at all, as NSFileWriter writes files ("-" is
    // standard output; a new file follows the umask). The PNG goes out as it is encoded, so it is
    // never held whole beside the picture.
    static bool writePNGForView(UIView& view, double scale, const std::string& path, std::string* error = nullptr);
};
