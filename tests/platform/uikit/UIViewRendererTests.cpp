/*
 * Draws small view trees through UIViewRenderer and checks the resulting PNGs pixel by pixel:
 * size, clipping, text kept inside its label, row order and files on disk. Each test builds a root
 * view, sets frames in points and renders at a scale, so a pixel position is the point position
 * times that scale. The render helper turns a failed drawing into a test failure and empty bytes,
 * and the decoded picture is then compared with fixed colours, with a second rendering or with the
 * picture before encoding. The tests share no state, but within a test the tree is often changed
 * and drawn again, so the order of the steps counts.
 */
#include "UIKitTestSupport.h"

#include "foundation/NSString.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIViewRenderer.h"

#include <gtest/gtest.h>

// Fontconfig and Pango keep the fonts they loaded for the life of the process, on purpose.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this function by its name, which is why it has C linkage. Each entry
    // ends in a newline, and its pattern is matched against the names in the stack of the leaked
    // allocation.
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\n";
}

namespace {

// A failure is recorded with the renderer's own error text but does not stop the caller, which
// goes on with empty bytes. Callers that go on to read a decoded picture therefore check it first
// where a null would matter.
Bytes render(UIView& view, double scale)
{
    std::string error;
    auto png = UIViewRenderer::pngDataForView(view, scale, &error);
    EXPECT_TRUE(png) << error;
    return png ? *png : Bytes{};
}

TEST(UIViewRendererTest, ClipsRoundedCornersAndScales)
{
    auto root = UIView::initWithFrame(CGRectMake(0, 0, 50, 30));
    auto tile = UIImageView::initWithImage(UIImage::initWithData(solidPNG(8, 8, 1, 0, 0)));
    // The 8 x 8 image is stretched over 20 x 20 points. The radius of 10 set next is half the
    // side, so the masked tile is a full circle.
    tile->setFrame(CGRectMake(10, 5, 20, 20));
    tile->layer()->setCornerRadius(10);
    tile->layer()->setMasksToBounds(true);
    root->addSubview(tile);

    // At scale 2 the tile covers pixels 20 to 59 across and 10 to 49 down, with its centre at (40,
    // 30) and a radius of 20 pixels. Pixel (21, 11) lies about 27 pixels from the centre, so it is
    // inside the square but outside the circle.
    Bytes png = render(*root, 2);
    auto decoded = UIImage::initWithData(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), CGSizeMake(100, 60));
    EXPECT_EQ(pixelOfPNG(png, 40, 30), 0xffff0000u) << "the tile's middle is red";
    EXPECT_EQ(alphaOf(pixelOfPNG(png, 21, 11)), 0u) << "its corner is cut away";
    EXPECT_EQ(alphaOf(pixelOfPNG(png, 5, 5)), 0u) << "nothing outside it";

    // The radius stays set; only the mask goes. The same pixel turning red shows that the image is
    // clipped by the mask and not by the radius alone.
    tile->layer()->setMasksToBounds(false);
    EXPECT_EQ(pixelOfPNG(render(*root, 2), 21, 11), 0xffff0000u) << "unmasked, the corner shows";

    // Half-point widths round up to whole pixels.
    root->setFrame(CGRectMake(0, 0, 319.5, 10));
    EXPECT_EQ(UIImage::initWithData(render(*root, 1))->size(), CGSizeMake(320, 10));
}

TEST(UIViewRendererTest, EllipsizesALongTitleInsideItsFrame)
{
    auto root = UIView::initWithFrame(CGRectMake(0, 0, 200, 20));
    auto label = UILabel::initWithFrame(CGRectMake(0, 0, 60, 20));
    label->setText(NSString::fromUTF8("A title far too long for sixty points of width"));
    label->setFont("Sans 10");
    root->addSubview(label);
    Bytes png = render(*root, 1);
    // Counts columns with ink, not pixels: the inner loop stops at the first inked pixel of a
    // column. More than 20 of the label's 60 columns must have some.
    int inked = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 20; ++y)
            if (alphaOf(pixelOfPNG(png, x, y)) > 0) {
                EXPECT_LT(x, 60) << "ink outside the label at " << x << "," << y;
                ++inked;
                break;
            }
    EXPECT_GT(inked, 20) << "the text is drawn";
}

// However long a title, it is drawn inside its label and ellipsized as a title just too long for
// it would be: a million characters used to outgrow Pango's integers and be drawn everywhere.
TEST(UIViewRendererTest, ATitleOfAnyLengthIsEllipsizedInsideItsFrame)
{
    // Appends whole units until the length is reached, so a multi-byte character is never cut in
    // half and the text may run a little over. The 15 bytes of "Harbour Lights " asked to fill
    // 2,000 give 134 copies, 2,010 bytes.
    auto repeat = [](const std::string& unit, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes)
            text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string unit; // repeated to a million bytes and more
        int lines;
    };
    const Case cases[] = {
        {"ASCII", "Harbour Lights ", 1},
        {"two-byte letters", "\u00e9t\u00e9 ", 1},
        {"CJK", "\u6e2f\u306e\u706f", 1},
        {"emoji outside the BMP, with joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467 ", 1},
        {"clusters of many marks", "e\u0301\u0302\u0303\u0304\u0305\u0306\u0307", 1},
        {"no spaces, two lines", "x", 2},
        {"words, as many lines as fit", "Harbour Lights ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a new root and label for each length, so the two drawings compared below differ
        // in nothing but how often the unit is repeated.
        auto draw = [&](std::size_t bytes) {
            auto root = UIView::initWithFrame(CGRectMake(0, 0, 200, 60));
            // The label is set in from all four edges of the root, covering x 20 to 95 and y 10 to
            // 45, so that text escaping in any direction leaves ink that can be seen.
            auto label = UILabel::initWithFrame(CGRectMake(20, 10, 76, 36));
            label->setText(NSString::fromUTF8(repeat(c.unit, bytes)));
            label->setFont("Sans 10");
            label->setNumberOfLines(c.lines);
            root->addSubview(label);
            return render(*root, 1);
        };
        const Bytes huge = draw(1'000'000);
        auto picture = UIImage::initWithData(huge);
        ASSERT_TRUE(picture);
        // Counts single pixels this time. At scale 1 the picture is 200 pixels wide, so pixel (x,
        // y) is at y * 200 + x.
        int inked = 0;
        for (int x = 0; x < 200; ++x)
            for (int y = 0; y < 60; ++y)
                if (alphaOf(picture->pixels()[std::size_t(y * 200 + x)]) > 0) {
                    // A fatal check, because text drawn everywhere would otherwise report
                    // thousands of pixels.
                    ASSERT_TRUE(x >= 20 && x < 96 && y >= 10 && y < 46) << "ink outside the label at " << x << "," << y;
                    ++inked;
                }
        EXPECT_GT(inked, 40) << "the text is drawn";
        // Compares whole PNGs. Two thousand bytes already overfill the label, so the extra text
        // must not move the cut or change a single pixel.
        EXPECT_EQ(huge, draw(2'000)) << "drawn as a title just too long for its label";
    }
}

// The encoder gives the picture's memory back as it goes: every row of a picture far larger than
// what it gives back at a time still comes out as drawn.
TEST(UIViewRendererTest, APictureOfManyPagesIsEncodedRowForRowAsDrawn)
{
    auto root = UIView::initWithFrame(CGRectMake(0, 0, 150, 200));
    for (int band = 0; band < 20; ++band) {
        auto stripe = UIView::initWithFrame(CGRectMake(0, band * 10, 150, 10));
        // Red rises and green falls by a nineteenth per band while blue flips between neighbours,
        // so no two bands share a colour and a row that lands in the wrong band shows.
        stripe->layer()->setBackgroundColor(UIColor{band / 19.0, 1 - band / 19.0, band % 2 ? 1.0 : 0.0, 1});
        root->addSubview(stripe);
    }
    std::string error;
    // The picture before encoding is the reference; the PNG of the same unchanged view is decoded
    // and held against it.
    auto drawn = UIViewRenderer::imageForView(*root, 2, &error);
    ASSERT_TRUE(drawn) << error;
    auto decoded = UIImage::initWithData(render(*root, 2));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->pixels().size(), drawn->pixels.size()) << "300 x 400 pixels, 480 KB";
    // Steps one row of 300 pixels at a time and stops at the first mismatch, so the failure names
    // the row where the encoder went wrong.
    for (std::size_t i = 0; i < drawn->pixels.size(); i += 300)
        ASSERT_EQ(std::vector(decoded->pixels().begin() + std::ptrdiff_t(i), decoded->pixels().begin() + std::ptrdiff_t(i + 300)),
                  std::vector(drawn->pixels.begin() + std::ptrdiff_t(i), drawn->pixels.begin() + std::ptrdiff_t(i + 300)))
            << "row " << i / 300;
}

TEST(UIViewRendererTest, WritesWholeFilesOrNothing)
{
    TemporaryFolder folder;
    auto root = UIView::initWithFrame(CGRectMake(0, 0, 10, 10));
    root->layer()->setBackgroundColor(UIColor{0, 0, 1, 1});
    const auto path = folder.path() / "widget.png";
    std::string error;
    // Ten points at scale 3 make 30 pixels a side, which puts (15, 15) in the middle of the blue.
    ASSERT_TRUE(UIViewRenderer::writePNGForView(*root, 3, path.string(), &error)) << error;
    EXPECT_EQ(pixelOfPNG(readBytes(path), 15, 15), 0xff0000ffu);
    EXPECT_EQ(readBytes(path), render(*root, 3)) << "encoded as it is written, the same PNG";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no temporary left";

    // The parent folder does not exist, so the file cannot be created there, and the error must
    // say so.
    EXPECT_FALSE(UIViewRenderer::writePNGForView(*root, 1, (folder.path() / "missing/widget.png").string(), &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    // Zero, a negative scale and one that is too large are each refused with an error that speaks
    // of the scale.
    for (double scale : {0.0, -1.0, 9.0}) {
        EXPECT_FALSE(UIViewRenderer::pngDataForView(*root, scale, &error)) << scale;
        EXPECT_NE(error.find("scale"), std::string::npos);
    }
    // An empty width leaves no pixels to draw and is reported as a failure, not returned as an
    // empty picture.
    root->setFrame(CGRectMake(0, 0, 0, 10));
    EXPECT_FALSE(UIViewRenderer::pngDataForView(*root, 1, &error));
    root->setFrame(CGRectMake(0, 0, 5000, 10));
    EXPECT_FALSE(UIViewRenderer::pngDataForView(*root, 4, &error)) << "20000 pixels wide";
}

} // namespace
