/*
 * Checks how a picture is made ready for a desktop notification: shrunk to a longest side, turned
 * from premultiplied ARGB words into straight RGBA bytes, and read from a PNG file. The scaling
 * tests paint their source through scaled() and look at single result pixels with pixelAt(), while
 * the file test makes its input with writePNG. Most colours are compared exactly, so a change in
 * rounding or in the order of averaging and straightening shows up here.
 */
#include "extension/UNDesktopNotificationImage.h"

#include "TemporaryFolder.h"
#include "TestPictures.h"
#include "uikit/UIImage.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// A picture of premultiplied ARGB words, shrunk.
UNDesktopNotificationImage scaled(std::uint32_t width, std::uint32_t height,
                                  const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& word,
                                  std::uint32_t side = UNDesktopNotificationImage::maximumSide)
{
    // Filled row by row from the top, the order in which imageScaledToFit takes its words.
    std::vector<std::uint32_t> pixels;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            pixels.push_back(word(x, y));
    return UNDesktopNotificationImage::imageScaledToFit(width, height, pixels, side);
}

// Steps by the picture's own rowStride and returns the bytes in R, G, B, A order. There is no
// bounds check, so x and y must lie inside the picture.
RGBA pixelAt(const UNDesktopNotificationImage& image, int x, int y)
{
    const auto* p = &image.bytes[std::size_t(y) * image.rowStride + std::size_t(x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(UNDesktopNotificationImage, ShrinksToFitKeepingTheShapeAndNeverEnlarges)
{
    struct Case {
        std::uint32_t width, height;
        std::int32_t expectedWidth, expectedHeight;
    };
    // 512x256 is halved to 256x128, and 257x257 is just over the limit. For 2000x1 the height
    // would be 256 / 2000 = 0.128 and for 1000x3 it would be 0.768; both come out as 1, since a
    // side may not vanish. Sizes within the limit stay as they are.
    const Case cases[] = {
        {512, 256, 256, 128}, {256, 512, 128, 256}, {257, 257, 256, 256}, {100, 40, 100, 40},
        {256, 256, 256, 256}, {2000, 1, 256, 1}, {1, 1, 1, 1}, {1000, 3, 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto image = scaled(c.width, c.height, [](auto, auto) { return 0xff000000u; });
        EXPECT_EQ(image.width, c.expectedWidth);
        EXPECT_EQ(image.height, c.expectedHeight);
        // Rows are packed without padding, which the byte count below relies on.
        EXPECT_EQ(image.rowStride, image.width * 4);
        EXPECT_EQ(image.bytes.size(), std::size_t(image.rowStride) * image.height);
        EXPECT_TRUE(image.hasAlpha);
        EXPECT_EQ(image.bitsPerSample, 8);
        EXPECT_EQ(image.channels, 4);
    }
}

TEST(UNDesktopNotificationImage, AveragesCoveredPixelsAndStraightensTheColours)
{
    // Opaque red beside fully transparent: half-transparent red, not a darkened red.
    const auto halves = scaled(2, 1, [](std::uint32_t x, auto) { return x == 0 ? 0xffff0000u : 0x00000000u; }, 1);
    // Averaging is done on premultiplied values: red and alpha both become 255 / 2 = 127.5.
    // Dividing red by alpha gives 255 again, and the alpha rounds to 128.
    EXPECT_EQ(pixelAt(halves, 0, 0), (RGBA{255, 0, 0, 128}));

    // A black-and-white checkerboard shrinks to an even grey; a premultiplied half-alpha blue
    // stays blue at half alpha when kept at its size.
    const auto checkers = scaled(512, 512, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 ? 0xffffffffu : 0xff000000u; });
    ASSERT_EQ(checkers.width, 256);
    // Each result pixel covers a 2x2 block with two white and two black pixels, so it is 2 * 255 /
    // 4 = 127.5, rounded to 128.
    for (auto [x, y] : {std::pair{0, 0}, {17, 200}, {255, 255}})
        EXPECT_EQ(pixelAt(checkers, x, y), (RGBA{128, 128, 128, 255}));
    const auto blue = scaled(3, 3, [](auto, auto) { return 0x80000080u; });
    // Blue is stored as 128 under alpha 128; straightened it is 128 * 255 / 128 = 255.
    EXPECT_EQ(pixelAt(blue, 1, 1), (RGBA{0, 0, 255, 128}));

    // A 3:1 shrink that does not divide evenly still covers every source pixel once.
    const auto stripes = scaled(300, 1, [](std::uint32_t x, auto) { return x < 150 ? 0xffffffffu : 0xff000000u; }, 200);
    ASSERT_EQ(stripes.width, 200);
    // Each result pixel covers 1.5 source pixels. Number 99 spans 148.5 to 150 and is wholly
    // white, number 100 spans 150 to 151.5 and is wholly black, so the edge stays sharp.
    EXPECT_EQ(pixelAt(stripes, 0, 0)[0], 255);
    EXPECT_EQ(pixelAt(stripes, 100, 0)[0], 0);
    EXPECT_EQ(pixelAt(stripes, 99, 0)[0], 255);
}

TEST(UNDesktopNotificationImage, ReadsPNGFilesAndRefusesWhatIsNoPicture)
{
    TemporaryFolder folder;
    const std::string png = (folder.path() / "cover.png").string();
    writePNG(png, 600, 300, [](std::uint32_t x, auto) { return x < 300 ? RGBA{0, 200, 0, 255} : RGBA{0, 0, 0, 0}; });
    const auto image = UNDesktopNotificationImage::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 256);
    EXPECT_EQ(image->height, 128);
    // 600x300 becomes 256x128, with the colour edge at column 128. Columns 10 and 250 lie well
    // away from it, where no blending can reach.
    EXPECT_EQ(pixelAt(*image, 10, 64), (RGBA{0, 200, 0, 255}));
    EXPECT_EQ(pixelAt(*image, 250, 64)[3], 0);

    const std::string text = (folder.path() / "fake.png").string();
    // Begins with the PNG signature, so looking at the first eight bytes is not enough to refuse
    // it.
    std::ofstream(text) << "\x89PNG\r\n\x1a\n but no picture after it";
    EXPECT_FALSE(UNDesktopNotificationImage::imageWithContentsOfFile(text));
    EXPECT_FALSE(UNDesktopNotificationImage::imageWithContentsOfFile((folder.path() / "missing.png").string()));
    EXPECT_FALSE(UNDesktopNotificationImage::imageWithContentsOfFile(folder.path().string())); // a folder
}

} // namespace
