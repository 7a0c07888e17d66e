/*
 * Makes PNG files for tests: a paint function fills an RGBA buffer, libspng encodes it in memory
 * and the result is written in one go, with runtime_error thrown when encoding or writing fails.
 */
#pragma once

#include <spng.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using RGBA = std::array<std::uint8_t, 4>;

// Writes a PNG of `width` x `height` whose pixel (x, y) is `paint(x, y)`, straight RGBA.
inline void writePNG(const std::string& path, std::uint32_t width, std::uint32_t height,
                     const std::function<RGBA(std::uint32_t, std::uint32_t)>& paint)
{
    // Widened before multiplying, so large sides do not overflow 32 bits. Rows follow each other
    // without padding: at width 10, pixel (1, 2) starts at byte (2 * 10 + 1) * 4 = 84.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const RGBA px = paint(x, y);
            std::copy(px.begin(), px.end(), pixels.begin() + (std::size_t(y) * width + x) * 4);
        }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    int error = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    // The buffer now belongs to the caller, so it outlives the context freed next and has to be
    // released with free.
    void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
    spng_ctx_free(ctx);
    if (!png)
        throw std::runtime_error("cannot encode a PNG");
    FILE* file = std::fopen(path.c_str(), "wb");
    // Also false when the file could not be opened; the buffer is freed before either failure is
    // thrown.
    const bool written = file && std::fwrite(png, 1, size, file) == size;
    if (file)
        std::fclose(file);
    std::free(png);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}
