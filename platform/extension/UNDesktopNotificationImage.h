#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class UIImage;

// A picture as the desktop's notification servers take it in the "image-data" hint: rows of
// straight (not premultiplied) RGBA bytes, 8 bits a sample, at most `maximumSide` pixels a side.
struct UNDesktopNotificationImage {
    static constexpr std::uint32_t maximumSide = 256;

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rowStride = 0;
    bool hasAlpha = true;
    std::int32_t bitsPerSample = 8;
    std::int32_t channels = 4;
    std::vector<std::uint8_t> bytes;

    // A picture of premultiplied ARGB words (as UIImage keeps them) shrunk, never enlarged, to fit
    // `side` x `side`, keeping its shape; each pixel is the average of the pixels it covers.
    static UNDesktopNotificationImage imageScaledToFit(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint32_t> pixels, std::uint32_t side = maximumSide);
    static UNDesktopNotificationImage imageScaledToFit(const UIImage& image, std::uint32_t side = maximumSide);
    // The PNG or JPEG file at `path`, decoded and shrunk; nullopt when it cannot be read or decoded.
    static std::optional<UNDesktopNotificationImage> imageWithContentsOfFile(const std::string& path, std::uint32_t side = maximumSide);
};
