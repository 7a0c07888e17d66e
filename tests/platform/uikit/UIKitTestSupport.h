/*
 * Helpers that make, store and inspect picture files in memory for the image tests. PNGs are drawn
 * with cairo and JPEGs compressed with TurboJPEG, both returned as plain byte vectors, and a PNG
 * can be read back to look at one pixel. The C libraries' surfaces and buffers are released before
 * a helper returns.
 */
#pragma once

#include "TemporaryFolder.h"
#include <cairo.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline void writeBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    // Folders on the way are made first, since opening a file does not create them; an existing
    // file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PNG bytes of a picture drawn by `draw` on a transparent canvas (written by an encoder other than the decoder's).
inline Bytes makePNG(int width, int height, const std::function<void(cairo_t*)>& draw)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
    // Drawing ends here, before the surface is encoded.
    cairo_destroy(cr);
    Bytes png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<Bytes*>(closure);
            // Cairo hands the file over in pieces, so each is appended to the vector behind
            // `closure`.
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

inline Bytes solidPNG(int width, int height, double r, double g, double b, double a = 1)
{
    return makePNG(width, height, [=](cairo_t* cr) {
        cairo_set_source_rgba(cr, r, g, b, a);
        // Stores the colour and alpha as given instead of blending them with the canvas.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    });
}

// A JPEG of one colour (RGB bytes in 0..255).
inline Bytes solidJPEG(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    tjhandle handle = tjInitCompress();
    // A null buffer and size 0 let TurboJPEG allocate the output itself, which is why tjFree
    // releases it after the copy.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding. Full chroma resolution and quality 95 keep the colour
    // close to the one asked for.
    tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// The premultiplied ARGB word of a pixel in a decoded PNG's bytes (decoded here with cairo, as a viewer would).
inline std::uint32_t pixelOfPNG(const Bytes& png, int x, int y)
{
    struct Reader {
        const Bytes* bytes;
        std::size_t at = 0;
    } reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            // Asking beyond the end is an error, so a PNG cut short fails to load instead of
            // reading past the vector.
            if (r->at + length > r->bytes->size())
                return CAIRO_STATUS_READ_ERROR;
            std::copy_n(r->bytes->data() + r->at, length, data);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    // Stays 0 when the PNG cannot be decoded, the same value as a fully transparent pixel.
    std::uint32_t value = 0;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        // The stride is in bytes, so the row is found before the cast to pixel words.
        auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        value = reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    cairo_surface_destroy(surface);
    return value;
}

inline std::uint32_t alphaOf(std::uint32_t argb) { return argb >> 24; }
