// Image bytes as the player stores them under "SharedartworkData": whatever they hold, decoding
// gives a whole picture within the caps, or no picture.
#include "uikit/UIImage.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto image = UIImage::initWithData(std::span(data, size));
    if (!image)
        return 0;
    const std::uint64_t pixels = std::uint64_t(image->pixelWidth()) * image->pixelHeight();
    if (pixels == 0 || pixels > UIImage::kMaximumPixelCount || image->pixels().size() != pixels)
        std::abort();
    // Premultiplied: no colour channel brighter than its alpha.
    for (std::uint32_t p : image->pixels()) {
        std::uint32_t a = p >> 24;
        if (((p >> 16) & 0xff) > a || ((p >> 8) & 0xff) > a || (p & 0xff) > a)
            std::abort();
    }
    return 0;
}
