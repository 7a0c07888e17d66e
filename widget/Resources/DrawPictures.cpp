// Draws the widget's three fixed pictures into a folder, at build time:
//   draw-widget-pictures OUTPUT_FOLDER
// Simple shapes only: a music note on a soft gradient, and two clouds told apart by colour and
// by what they carry (a note, an arrow).
#include "foundation/NSFileWriter.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int kSide = 228; // 76 points at 3 pixels a point

struct Colour {
    double r, g, b;
};

// The colours run along the diagonal, from the top left corner to the bottom right. The paint
// covers the whole picture and leaves the gradient as the source, so it comes first and the caller
// sets a plain colour before drawing shapes.
void gradient(cairo_t* cr, Colour top, Colour bottom)
{
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, kSide, kSide);
    cairo_pattern_add_color_stop_rgb(p, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(p, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
}

// A note centred on (cx, cy), `size` high.
void note(cairo_t* cr, double cx, double cy, double size)
{
    double head = size * 0.16;
    double left = cx - size * 0.28, right = cx + size * 0.28;
    double top = cy - size * 0.5, bottom = cy + size * 0.32;
    // The scale makes the head an ellipse 1.25 times as wide as it is high. Cairo stores path
    // points already transformed and outside the saved state, so restoring before the fill keeps
    // the shape.
    cairo_save(cr);
    cairo_translate(cr, left - head * 0.6, bottom);
    cairo_scale(cr, 1.25, 1);
    cairo_arc(cr, 0, 0, head, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
    cairo_save(cr);
    // Raised by 0.12 of the size, the same amount the beam climbs from left to right, so both
    // stems come out equally long.
    cairo_translate(cr, right - head * 0.6, bottom - size * 0.12);
    cairo_scale(cr, 1.25, 1);
    cairo_arc(cr, 0, 0, head, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
    double stem = size * 0.06;
    // The stem's right edge lies 0.55 heads right of `left`, while the ellipse reaches 0.65 (1.25
    // - 0.6), so the stem overlaps the head and no gap shows.
    cairo_rectangle(cr, left + head * 0.55 - stem, top + size * 0.12, stem, bottom - top - size * 0.12);
    cairo_rectangle(cr, right + head * 0.55 - stem, top, stem, bottom - top - size * 0.12);
    cairo_fill(cr);
    cairo_move_to(cr, left + head * 0.55 - stem, top + size * 0.12);
    cairo_line_to(cr, right + head * 0.55, top);
    cairo_line_to(cr, right + head * 0.55, top + size * 0.14);
    cairo_line_to(cr, left + head * 0.55 - stem, top + size * 0.26);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void cloud(cairo_t* cr, double cx, double cy, double width)
{
    double u = width / 10;
    // Without a new sub-path, cairo would draw a line from the end of one circle to the start of
    // the next.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx - 2.6 * u, cy + 0.6 * u, 2.2 * u, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx + 0.2 * u, cy - 0.9 * u, 3.0 * u, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx + 2.8 * u, cy + 0.8 * u, 2.0 * u, 0, 2 * M_PI);
    cairo_fill(cr);
    // Fills the hollow between the outer circles and gives a flat base: the left circle ends at
    // 0.6 + 2.2 = 2.8 units below the centre, the right at 0.8 + 2.0 = 2.8, and so does this
    // rectangle.
    cairo_rectangle(cr, cx - 2.6 * u, cy + 0.6 * u, 5.4 * u, 2.2 * u);
    cairo_fill(cr);
}

bool save(cairo_surface_t* surface, const std::string& folder, const char* name)
{
    // The PNG is encoded in memory first, so a failed encoding never reaches the output file.
    std::string png;
    const auto status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    const std::string path = folder + "/" + name + ".png";
    std::string error = "cannot encode " + path;
    // A failed encoding skips the write, and the message set above is the one printed.
    if (status != CAIRO_STATUS_SUCCESS || !NSFileWriter::writeToPath(png, path, NSFileWriter::NewFile::FollowUmask, &error)) {
        std::fprintf(stderr, "draw-widget-pictures: %s\n", error.c_str());
        return false;
    }
    return true;
}

template <class Draw>
bool picture(const std::string& folder, const char* name, Draw draw)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
    cairo_destroy(cr);
    bool ok = save(surface, folder, name);
    cairo_surface_destroy(surface);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // The count is tested first, so argv[1] exists when it is compared. Asked-for help goes to
    // standard output with status 0, a wrong count to standard error with status 2.
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: draw-widget-pictures OUTPUT_FOLDER\n");
        return argc == 2 ? 0 : 2;
    }
    const std::string folder = argv[1];
    const double c = kSide / 2.0;
    bool ok = picture(folder, "Default", [&](cairo_t* cr) {
        gradient(cr, {0.72, 0.70, 0.86}, {0.45, 0.47, 0.66});
        cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
        note(cr, c, c, kSide * 0.55);
    });
    // The call stands left of `&& ok`, so this picture is still drawn after an earlier one failed,
    // and the failure is remembered for the exit status.
    ok = picture(folder, "GoogledriveArtwork", [&](cairo_t* cr) {
        gradient(cr, {0.30, 0.78, 0.64}, {0.10, 0.52, 0.50});
        cairo_set_source_rgb(cr, 1, 1, 1);
        cloud(cr, c, c - kSide * 0.02, kSide * 0.66);
        cairo_set_source_rgb(cr, 0.13, 0.56, 0.52);
        note(cr, c, c + kSide * 0.02, kSide * 0.26);
    }) && ok;
    ok = picture(folder, "DropboxArtwork", [&](cairo_t* cr) {
        gradient(cr, {0.38, 0.55, 0.95}, {0.22, 0.27, 0.70});
        cairo_set_source_rgb(cr, 1, 1, 1);
        cloud(cr, c, c - kSide * 0.02, kSide * 0.66);
        cairo_set_source_rgb(cr, 0.27, 0.36, 0.80);
        // An arrow pointing down. The shaft ends 0.06 of the side above the tip and the head
        // starts 0.08 above it, so they overlap by about 4.6 pixels and join without a seam.
        double w = kSide * 0.05, top = c - kSide * 0.12, tip = c + kSide * 0.12;
        cairo_rectangle(cr, c - w / 2, top, w, tip - top - kSide * 0.06);
        cairo_fill(cr);
        cairo_move_to(cr, c - kSide * 0.09, tip - kSide * 0.08);
        cairo_line_to(cr, c + kSide * 0.09, tip - kSide * 0.08);
        cairo_line_to(cr, c, tip);
        cairo_close_path(cr);
        cairo_fill(cr);
    }) && ok;
    return ok ? 0 : 1;
}
