/*
 * Decodes PNG and JPEG bytes into premultiplied ARGB words and shares named pictures through a
 * process-wide cache. initWithData picks a decoder by signature; the decoder reads the header,
 * checks the dimensions and only then allocates pixels, returning a Bitmap whose pixels are moved
 * into the image. imageNamedInBundle tries the cache, then the bundle's files, and stores only
 * pictures that decoded, so a name that failed is looked up again on the next call.
 */
#include "uikit/UIImage.h"

#include "foundation/NSBundle.h"
#include "foundation/NSFileReader.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 3> kJPEGSignature{0xff, 0xd8, 0xff};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> data, const std::array<std::uint8_t, N>& signature)
{
    return data.size() >= N && std::equal(signature.begin(), signature.end(), data.begin());
}

bool withinCaps(std::uint64_t width, std::uint64_t height)
{
    // The product is taken in 64 bits, so large dimensions cannot wrap round to a small count:
    // 65536 x 65536 would come to 0 in 32 bits.
    return width > 0 && height > 0 && width * height <= UIImage::kMaximumPixelCount;
}

struct Bitmap {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint32_t> pixels;
};

// Owns the decoder context, so that each early return in decodePNG releases it.
struct SpngContext {
    spng_ctx* ctx = spng_ctx_new(0);
    ~SpngContext() { spng_ctx_free(ctx); }
};

std::optional<Bitmap> decodePNG(std::span<const std::uint8_t> data)
{
    SpngContext png;
    if (!png.ctx)
        return std::nullopt;
    // Ancillary chunks (text, profiles) are skipped rather than cached without bound.
    spng_set_chunk_limits(png.ctx, 1u << 20, 1u << 20);
    if (spng_set_png_buffer(png.ctx, data.data(), data.size()) != 0)
        return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(png.ctx, &ihdr) != 0 || !withinCaps(ihdr.width, ihdr.height))
        return std::nullopt;
    spng_set_image_limits(png.ctx, ihdr.width, ihdr.height);
    std::size_t length = 0;
    // The decoder's own idea of the output size must agree with four bytes per pixel, because the
    // vector is sized from this length while the image is later read by width and height.
    if (spng_decoded_image_size(png.ctx, SPNG_FMT_RGBA8, &length) != 0 ||
        length != std::size_t(ihdr.width) * ihdr.height * 4)
        return std::nullopt;
    std::vector<std::uint32_t> pixels(length / 4);
    if (spng_decode_image(png.ctx, pixels.data(), length, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        return std::nullopt;
    // RGBA bytes become premultiplied ARGB words, in place.
    for (auto& word : pixels) {
        std::uint8_t px[4];
        std::memcpy(px, &word, 4);
        std::uint32_t a = px[3];
        // Adding 127 before the division rounds to the nearest value: c = 200 at a = 128 gives
        // (25600 + 127) / 255 = 100. An opaque pixel keeps its colour unchanged.
        auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
        word = (a << 24) | (pre(px[0]) << 16) | (pre(px[1]) << 8) | pre(px[2]);
    }
    return Bitmap{ihdr.width, ihdr.height, std::move(pixels)};
}

struct TurboJPEG {
    tjhandle handle = tjInitDecompress();
    ~TurboJPEG()
    {
        if (handle)
            tjDestroy(handle);
    }
};

std::optional<Bitmap> decodeJPEG(std::span<const std::uint8_t> data)
{
    TurboJPEG jpeg;
    if (!jpeg.handle)
        return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(jpeg.handle, data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsampling, &colorspace) != 0 ||
        width <= 0 || height <= 0 || !withinCaps(std::uint64_t(width), std::uint64_t(height)))
        return std::nullopt;
    std::vector<std::uint32_t> pixels(std::size_t(width) * std::size_t(height));
    // Opaque pixels in the byte order of a native 32-bit ARGB word.
    int format = std::endian::native == std::endian::little ? TJPF_BGRA : TJPF_ARGB;
    // Warnings (a truncated or corrupt stream) count as damage; scan limits stop crafted progressive files.
    int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    // The 0 after the width is the row pitch and means tightly packed rows, which is what a vector
    // of width * height words holds.
    if (tjDecompress2(jpeg.handle, data.data(), static_cast<unsigned long>(data.size()),
                      reinterpret_cast<unsigned char*>(pixels.data()), width, 0, height, format, flags) != 0)
        return std::nullopt;
    return Bitmap{std::uint32_t(width), std::uint32_t(height), std::move(pixels)};
}

} // namespace

std::shared_ptr<UIImage> UIImage::initWithData(std::span<const std::uint8_t> data)
{
    if (data.size() > kMaximumDataLength)
        return nullptr;
    std::optional<Bitmap> bitmap;
    if (startsWith(data, kPNGSignature))
        bitmap = decodePNG(data);
    else if (startsWith(data, kJPEGSignature))
        bitmap = decodeJPEG(data);
    if (!bitmap)
        return nullptr;
    return std::make_shared<UIImage>(PassKey<UIImage>{}, bitmap->width, bitmap->height, std::move(bitmap->pixels));
}

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string& name)
{
    auto bundle = NSBundle::mainBundle();
    return bundle ? imageNamedInBundle(name, *bundle) : nullptr;
}

std::shared_ptr<UIImage> UIImage::imageNamedInBundle(const std::string& name, const NSBundle& bundle)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return nullptr;
    // A picture once found is the bundle's for the life of the process: every cell asks again, and
    // looking for the file each time cost more than drawing.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<UIImage>> cache;
    // Held through the file search and the decoding as well, so two threads asking for the same
    // new picture decode it once; requests for other pictures wait meanwhile.
    std::lock_guard lock(mutex);
    // The bundle's path is part of the key, so the same name in two bundles stays two pictures.
    auto key = std::pair(bundle.bundlePath(), name);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    std::optional<std::string> path;
    // The first type found wins: with both a PNG and a JPEG of one name, the PNG is used.
    for (const char* type : {"png", "jpg", "jpeg"})
        if ((path = bundle.pathForResourceOfType(name, type)))
            break;
    if (!path)
        return nullptr;
    auto bytes = NSFileReader::contentsOfPath(*path, kMaximumDataLength);
    auto image = bytes ? initWithData(*bytes) : nullptr;
    if (!image)
        return nullptr;
    image->name_ = name;
    cache.emplace(std::move(key), image);
    return image;
}
