#include "uikit/UIViewRenderer.h"

#include "foundation/NSFileWriter.h"
#include "foundation/NSString.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"

#include <cairo.h>
#include <nlohmann/json.hpp>
#include <pango/pangocairo.h>
#include <spng.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using Pattern = std::unique_ptr<cairo_pattern_t, Deleter<cairo_pattern_t, cairo_pattern_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using AttributeList = std::unique_ptr<PangoAttrList, Deleter<PangoAttrList, pango_attr_list_unref>>;
struct ObjectDeleter {
    void operator()(void* p) const { g_object_unref(p); }
};
using Layout = std::unique_ptr<PangoLayout, ObjectDeleter>;

void setColor(cairo_t* cr, const UIColor& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

void roundedRectangle(cairo_t* cr, double w, double h, double radius)
{
    radius = std::clamp(radius, 0.0, std::min(w, h) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, 0, 0, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - radius, radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, w - radius, h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, radius, h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void drawImage(cairo_t* cr, const UIImage& image, UIViewContentMode mode, double w, double h)
{
    const double iw = image.pixelWidth(), ih = image.pixelHeight();
    if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0)
        return;
    double sx = w / iw, sy = h / ih;
    switch (mode) {
    case UIViewContentMode::ScaleToFill:
        break;
    case UIViewContentMode::ScaleAspectFit:
        sx = sy = std::min(sx, sy);
        break;
    case UIViewContentMode::ScaleAspectFill:
        sx = sy = std::max(sx, sy);
        break;
    case UIViewContentMode::Center:
        sx = sy = 1;
        break;
    }
    const double dw = iw * sx, dh = ih * sy;
    const double x = (w - dw) / 2, y = (h - dh) / 2;
    // Cairo only reads the pixels here; the surface never outlives this call.
    Surface surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels().data())), CAIRO_FORMAT_ARGB32,
        int(image.pixelWidth()), int(image.pixelHeight()), int(image.pixelWidth() * 4)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, dw, dh);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, surface.get(), 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Pango measures in integers of 1/1024 point: keep the box well within what they can hold, with
// room for a text up to a few times wider than the box while it is measured.
constexpr double kLargestBox = 250'000;

// Whether `layout`, laid out without ellipsis, runs past the box the label gives it: wider than
// the box on one line, more lines than the label shows, or taller than the box.
bool overflowsBox(PangoLayout* layout, const UILabel& label, double w, double h)
{
    const int lines = label.numberOfLines();
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    pango_layout_set_height(layout, -1);
    pango_layout_set_width(layout, lines == 1 ? -1 : int(w * PANGO_SCALE));
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    // A negative extent is Pango's integers running over: far past any box.
    if (width < 0 || height < 0)
        return true;
    if (lines == 1)
        return width > w * PANGO_SCALE;
    if (lines > 0)
        return pango_layout_get_line_count(layout) > lines;
    return height > h * PANGO_SCALE;
}

// The longest prefix of `utf8` that Pango needs to lay out the label as it would the whole text:
// once a prefix runs past the box, what follows cannot show (the box ends, or the ellipsis stands
// for it). A title of a million characters is thus laid out like a short one: its positions would
// otherwise outgrow Pango's integers, and it would be drawn across everything. Prefixes end on a
// character boundary, before a cluster the cut may have split.
std::size_t shownPrefixLength(PangoLayout* layout, const std::string& utf8, const UILabel& label, double w, double h)
{
    constexpr std::size_t kFirstTry = 256; // bytes; a title this short is laid out whole
    for (std::size_t limit = kFirstTry; limit < utf8.size(); limit *= 2) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
            --cut;
        pango_layout_set_text(layout, utf8.data(), int(cut));
        // Drop the last cluster, which the cut may have split: a base without all of its marks.
        int count = 0;
        const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
        int characters = count - 1; // one attribute per character, and one for the end
        int last = characters - 1;
        while (last > 0 && !attrs[last].is_cursor_position)
            --last;
        if (last <= 0)
            continue;
        cut = std::size_t(g_utf8_offset_to_pointer(utf8.data(), last) - utf8.data());
        pango_layout_set_text(layout, utf8.data(), int(cut));
        if (overflowsBox(layout, label, w, h))
            return cut;
    }
    return utf8.size();
}

void drawLabel(cairo_t* cr, const UILabel& label, double w, double h, UIUserInterfaceStyle style)
{
    auto text = label.attributedText();
    if (!text || text->length() == 0 || !(w > 0) || !(h >= 0))
        return;
    w = std::min(w, kLargestBox);
    h = std::min(h, kLargestBox);
    Layout layout(pango_cairo_create_layout(cr));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF); // the same layout at every scale
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout.get()), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout.get());

    // Runs are counted in UTF-16; Pango wants byte offsets into the UTF-8 text.
    std::string utf8;
    AttributeList attributes(pango_attr_list_new());
    for (const auto& run : text->runs()) {
        auto start = utf8.size();
        utf8 += NSString::toUTF8(std::u16string_view(text->string()).substr(run.range.location, run.range.length));
        auto end = utf8.size();
        if (auto font = run.attributes.find(NSFontAttributeName); font != run.attributes.end()) {
            FontDescription description(pango_font_description_from_string(font->second.c_str()));
            PangoAttribute* a = pango_attr_font_desc_new(description.get());
            a->start_index = guint(start);
            a->end_index = guint(end);
            pango_attr_list_insert(attributes.get(), a);
        }
        if (auto colour = run.attributes.find(NSForegroundColorAttributeName); colour != run.attributes.end()) {
            if (auto c = UIColor::fromHex(colour->second)) {
                auto channel = [](double v) { return guint16(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
                PangoAttribute* a = pango_attr_foreground_new(channel(c->red), channel(c->green), channel(c->blue));
                a->start_index = guint(start);
                a->end_index = guint(end);
                pango_attr_list_insert(attributes.get(), a);
                PangoAttribute* alpha = pango_attr_foreground_alpha_new(channel(c->alpha) | 1);
                alpha->start_index = guint(start);
                alpha->end_index = guint(end);
                pango_attr_list_insert(attributes.get(), alpha);
            }
        }
    }
    pango_layout_set_attributes(layout.get(), attributes.get());
    FontDescription font(pango_font_description_from_string(label.font().c_str()));
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    if (label.numberOfLines() == 1)
        pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    switch (label.textAlignment()) {
    case NSTextAlignment::Left:
        pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);
        break;
    case NSTextAlignment::Center:
        pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
        break;
    case NSTextAlignment::Right:
        pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT);
        break;
    }
    const std::size_t shown = shownPrefixLength(layout.get(), utf8, label, w, h);
    pango_layout_set_text(layout.get(), utf8.data(), int(shown));
    pango_layout_set_width(layout.get(), int(w * PANGO_SCALE));
    pango_layout_set_height(layout.get(), label.numberOfLines() > 0 ? -label.numberOfLines() : int(h * PANGO_SCALE));
    if (label.lineBreakMode() == NSLineBreakMode::ByTruncatingTail)
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_size(layout.get(), &textWidth, &textHeight);
    setColor(cr, label.textColor().resolvedColorWithUserInterfaceStyle(style));
    cairo_move_to(cr, 0, (h - double(textHeight) / PANGO_SCALE) / 2); // centred vertically, as labels are
    pango_cairo_show_layout(cr, layout.get());
}

void drawView(cairo_t* cr, UIView& view, UIUserInterfaceStyle style)
{
    if (view.isHidden())
        return;
    if (view.overrideUserInterfaceStyle() != UIUserInterfaceStyle::Unspecified)
        style = view.overrideUserInterfaceStyle();
    const CGRect frame = view.frame();
    const double w = frame.size.width, h = frame.size.height;
    const CALayer& layer = *view.layer();
    cairo_save(cr);
    cairo_translate(cr, frame.origin.x, frame.origin.y);
    if (layer.masksToBounds()) {
        roundedRectangle(cr, w, h, layer.cornerRadius());
        cairo_clip(cr);
    }
    if (auto background = layer.backgroundColor()) {
        roundedRectangle(cr, w, h, layer.cornerRadius());
        setColor(cr, background->resolvedColorWithUserInterfaceStyle(style));
        cairo_fill(cr);
    }
    if (auto* imageView = dynamic_cast<UIImageView*>(&view); imageView && imageView->image())
        drawImage(cr, *imageView->image(), imageView->contentMode(), w, h);
    else if (auto* label = dynamic_cast<UILabel*>(&view))
        drawLabel(cr, *label, w, h, style);
    const CGPoint origin = view.bounds().origin;
    cairo_translate(cr, -origin.x, -origin.y);
    for (const auto& child : view.subviews())
        drawView(cr, *child, style);
    cairo_restore(cr);
}

constexpr int kZlibRunLengthStrategy = 3; // Z_RLE

int writeToSink(spng_ctx*, void* user, void* bytes, std::size_t length)
{
    const auto& sink = *static_cast<const NSFileWriter::Sink*>(user);
    return sink(std::string_view(static_cast<const char*>(bytes), length)) ? 0 : SPNG_IO_ERROR;
}

// Gives the whole pages within [begin, end) back to the system; they read as zeros afterwards.
// Returns where the next range to give back may start.
const std::uint8_t* releasePages(const std::uint8_t* begin, const std::uint8_t* end)
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (to <= from)
        return begin;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    return end - (reinterpret_cast<std::uintptr_t>(end) - to);
}

// PNG of a drawn surface, handed to `sink` as it is encoded, a row at a time, so only one row of
// straight colour and the compressor's state are held beside the surface. The picture is used up:
// the rows already encoded go back to the system as the encoder moves on, so the compressor and
// the output's buffer take no more memory than the drawing did. Fast compression (one filter, run
// lengths): the picture is looked at, not shipped, and the default settings spent two thirds of a
// cold start squeezing artwork.
bool encodePNG(UIViewRenderer::Image& image, const NSFileWriter::Sink& sink)
{
    const int width = image.width, height = image.height;
    std::unique_ptr<spng_ctx, Deleter<spng_ctx, spng_ctx_free>> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        return false;
    spng_set_png_stream(ctx.get(), writeToSink, const_cast<NSFileWriter::Sink*>(&sink));
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, kZlibRunLengthStrategy);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
    // Run lengths never reach back past the previous byte, so the smallest window gives the same
    // compressed bytes as the default 32 KB one (only the header that names it differs), and the
    // compressor holds 126 KB less.
    spng_set_option(ctx.get(), SPNG_IMG_WINDOW_BITS, 9);
    // Run lengths never look anything up, yet the compressor clears a hash table and keeps a
    // symbol buffer sized by its memory level: level 6 holds 96 KB less than the default 8 while
    // the picture's memory is at its peak, for a file about 1.5 % larger.
    spng_set_option(ctx.get(), SPNG_IMG_MEM_LEVEL, 6);
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(width);
    ihdr.height = std::uint32_t(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
        return false;
    // Premultiplied native-endian ARGB words become straight RGBA bytes.
    std::vector<std::uint8_t> rgba(std::size_t(width) * 4);
    constexpr std::size_t kReleaseStep = 64 * 1024;
    const auto* released = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
    int status = 0;
    for (int y = 0; y < height && status == 0; ++y) {
        const auto* row = image.pixels.data() + std::size_t(y) * std::size_t(image.stride / 4);
        if (const auto* start = reinterpret_cast<const std::uint8_t*>(row); std::size_t(start - released) >= kReleaseStep)
            released = releasePages(released, start);
        std::uint8_t* out = rgba.data();
        for (int x = 0; x < width; ++x, out += 4) {
            std::uint32_t p = row[x];
            std::uint32_t a = p >> 24;
            auto straight = [a](std::uint32_t c) { return std::uint8_t(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)); };
            out[0] = straight((p >> 16) & 0xff);
            out[1] = straight((p >> 8) & 0xff);
            out[2] = straight(p & 0xff);
            out[3] = std::uint8_t(a);
        }
        status = spng_encode_row(ctx.get(), rgba.data(), rgba.size());
    }
    return status == SPNG_EOI;
}

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

} // namespace

std::optional<UIViewRenderer::Image> UIViewRenderer::imageForView(UIView& view, double scale, std::string* error)
{
    if (!(scale > 0 && scale <= kMaximumScale)) {
        fail(error, "the scale must be more than 0 and at most 8");
        return std::nullopt;
    }
    const double w = view.frame().size.width, h = view.frame().size.height;
    const double pw = std::ceil(w * scale), ph = std::ceil(h * scale);
    if (!(pw >= 1 && ph >= 1 && pw <= kMaximumPixelsPerSide && ph <= kMaximumPixelsPerSide)) {
        fail(error, "the view is " + nlohmann::json(w).dump() + " x " + nlohmann::json(h).dump() +
                        " points; at this scale each side must come to 1 to 16384 pixels");
        return std::nullopt;
    }
    Image image;
    image.width = int(pw);
    image.height = int(ph);
    image.stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width);
    image.pixels.assign(std::size_t(image.stride / 4) * std::size_t(image.height), 0);
    Surface surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32,
                                                        image.width, image.height, image.stride));
    Context cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        fail(error, "out of memory for the picture");
        return std::nullopt;
    }
    cairo_scale(cr.get(), scale, scale);
    // The view is drawn at the picture's origin, wherever it sits in its superview.
    cairo_translate(cr.get(), -view.frame().origin.x, -view.frame().origin.y);
    drawView(cr.get(), view, view.effectiveUserInterfaceStyle());
    cairo_surface_flush(surface.get());
    return image;
}

std::optional<std::vector<std::uint8_t>> UIViewRenderer::pngDataForView(UIView& view, double scale, std::string* error)
{
    auto image = imageForView(view, scale, error);
    if (!image)
        return std::nullopt;
    std::vector<std::uint8_t> png;
    const NSFileWriter::Sink append = [&png](std::string_view bytes) {
        png.insert(png.end(), bytes.begin(), bytes.end());
        return true;
    };
    if (!encodePNG(*image, append)) {
        fail(error, "could not encode the picture as PNG");
        return std::nullopt;
    }
    return png;
}

bool UIViewRenderer::writePNGForView(UIView& view, double scale, const std::string& path, std::string* error)
{
    auto image = imageForView(view, scale, error);
    if (!image)
        return false;
    const auto encode = [&image](const NSFileWriter::Sink& sink, std::string* why) {
        return encodePNG(*image, sink) || fail(why, "could not encode the picture as PNG");
    };
    return NSFileWriter::writeToPath(encode, path, NSFileWriter::NewFile::FollowUmask, error);
}
