#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"
#include "uikit/CGGeometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class NSBundle;

// A decoded bitmap. Pixels are 32-bit words, alpha in the top byte and premultiplied red, green
// and blue below it, so the renderer can paint them as they are.
class UIImage final : public NSObject {
public:
    // Encoded images larger than this are not read at all.
    static constexpr std::size_t kMaximumDataLength = 8u << 20;
    // Nor are images with more pixels than this (2048 x 2048: 16 MiB once decoded), checked from the
    // header before any pixel memory is taken.
    static constexpr std::uint64_t kMaximumPixelCount = 2048ull * 2048ull;

    // The picture `name` (a PNG, "name.png", or a JPEG, "name.jpg") from the main bundle's images;
    // nullptr when there is none or it does not decode. Pictures are decoded once and then shared.
    static std::shared_ptr<UIImage> imageNamed(const std::string& name);
    static std::shared_ptr<UIImage> imageNamedInBundle(const std::string& name, const NSBundle& bundle);
    // Decodes PNG or JPEG bytes, told apart by their signature; nullptr for anything else, for
    // damaged bytes and for images over the caps above.
    static std::shared_ptr<UIImage> initWithData(std::span<const std::uint8_t> data);

    // Size in points (one pixel per point).
    CGSize size() const { return CGSizeMake(width_, height_); }
    std::uint32_t pixelWidth() const { return width_; }
    std::uint32_t pixelHeight() const { return height_; }
    const std::vector<std::uint32_t>& pixels() const { return pixels_; }
    // The name the picture was loaded under by imageNamed; absent for decoded bytes.
    const std::optional<std::string>& name() const { return name_; }

    UIImage(PassKey<UIImage>, std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}

private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint32_t> pixels_;
    std::optional<std::string> name_;
};
