/*
 * Checks decoding of PNG and JPEG bytes into premultiplied ARGB words, refusal of other or damaged
 * data, and lookup of pictures by name in the main bundle. The inputs are drawn or compressed on
 * the spot by the support header's helpers. Two more helpers here rewrite the dimensions in such a
 * file's header, so the size limits are tested without building huge pictures.
 */
#include "UIKitTestSupport.h"

#include "foundation/NSBundle.h"
#include "foundation/NSPropertyListSerialization.h"
#include "uikit/UIImage.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// The CRC-32 that PNG chunks carry, worked out bit by bit from the low end, starting with all ones
// and inverted at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // If the low bit is 1, 0u - 1u is a mask of all ones and the polynomial is mixed in after
        // the shift; if it is 0, only the shift remains.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// A valid PNG whose header claims other dimensions (its CRC fixed, so only the size is wrong).
Bytes pngClaiming(std::uint32_t width, std::uint32_t height)
{
    Bytes png = solidPNG(1, 1, 1, 0, 0);
    // The signature takes 8 bytes, the chunk length 4 and "IHDR" 4, so the width is at 16 and the
    // height at 20. The CRC follows the 13 data bytes, at 29, and must be computed after both are
    // written.
    putBigEndian32(png, 16, width);
    putBigEndian32(png, 20, height);
    putBigEndian32(png, 29, crc32(png.data() + 12, 17)); // over "IHDR" and its 13 bytes
    return png;
}

Bytes jpegClaiming(std::uint16_t width, std::uint16_t height)
{
    Bytes jpeg = solidJPEG(8, 8, 10, 20, 30);
    // Skips the two-byte start marker and looks for the baseline frame header, ff c0. Two length
    // bytes and one for precision follow, then height before width, high byte first. The bound
    // keeps i + 8 inside the data.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
            jpeg[i + 5] = std::uint8_t(height >> 8);
            jpeg[i + 6] = std::uint8_t(height);
            jpeg[i + 7] = std::uint8_t(width >> 8);
            jpeg[i + 8] = std::uint8_t(width);
            break;
        }
    }
    return jpeg;
}

TEST(UIImageTest, DecodesPNGToPremultipliedPixels)
{
    // Left half opaque red, right half blue at half alpha.
    Bytes png = makePNG(4, 2, [](cairo_t* cr) {
        // Replaces the pixels instead of blending, so the half alpha arrives in the file as given.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, 0, 0, 2, 2);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
        cairo_rectangle(cr, 2, 0, 2, 2);
        cairo_fill(cr);
    });
    auto image = UIImage::initWithData(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), CGSizeMake(4, 2));
    ASSERT_EQ(image->pixels().size(), 8u);
    EXPECT_EQ(image->pixels()[0], 0xffff0000u);
    std::uint32_t halfBlue = image->pixels()[3];
    EXPECT_NEAR(double(halfBlue >> 24), 128, 1);
    EXPECT_NEAR(double(halfBlue & 0xff), 128, 1); // premultiplied: blue no brighter than alpha
    // These 16 bits are red and green together.
    EXPECT_EQ((halfBlue >> 8) & 0xffff, 0u);
    EXPECT_FALSE(image->name());
}

TEST(UIImageTest, DecodesJPEG)
{
    auto image = UIImage::initWithData(solidJPEG(16, 8, 200, 40, 90));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), CGSizeMake(16, 8));
    std::uint32_t p = image->pixels()[5];
    EXPECT_EQ(p >> 24, 0xffu);
    // JPEG is lossy, so a solid colour may come back slightly changed.
    EXPECT_NEAR(double((p >> 16) & 0xff), 200, 4);
    EXPECT_NEAR(double((p >> 8) & 0xff), 40, 4);
    EXPECT_NEAR(double(p & 0xff), 90, 4);
}

TEST(UIImageTest, GivesNoImageForAnythingElseOrDamagedOrOversized)
{
    Bytes png = solidPNG(64, 64, 0.2, 0.4, 0.6);
    Bytes jpeg = solidJPEG(64, 64, 1, 2, 3);
    Bytes oversized = png;
    // The start still is a valid PNG, so the length is what is wrong with it.
    oversized.resize(UIImage::kMaximumDataLength + 1, 0); // a valid picture followed by too much
    const std::array<std::pair<const char*, Bytes>, 12> cases{{
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
        {"a PNG signature alone", Bytes(png.begin(), png.begin() + 8)},
        {"a PNG cut short", Bytes(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2))},
        {"a PNG with a bad CRC", [&] { Bytes b = png; b[30] ^= 0xff; return b; }()},
        {"a JPEG cut short", Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2))},
        {"a JPEG marker alone", {0xff, 0xd8, 0xff}},
        {"a PNG claiming 100000 x 100000 pixels", pngClaiming(100000, 100000)},
        {"a PNG claiming one pixel over the cap", pngClaiming(2049, 2048)},
        {"a JPEG claiming 60000 x 60000 pixels", jpegClaiming(60000, 60000)},
        {"more bytes than the cap", oversized},
    }};
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(UIImage::initWithData(bytes)) << name;
    // The same patching with the true size decodes, so the refusals above are not caused by a
    // badly rebuilt header.
    EXPECT_TRUE(UIImage::initWithData(pngClaiming(1, 1)));
}

TEST(UIImageTest, ImageNamedReadsTheMainBundlesPicturesAndSharesThem)
{
    TemporaryFolder folder;
    auto info = NSPropertyListSerialization::dataWithPropertyList(
        NSPropertyList::dictionary({{"CFBundleIdentifier", NSPropertyList::string("com.example.test")}}),
        NSPropertyListSerialization::Format::XML);
    writeBytes(folder.path() / "Info.plist", info);
    writeBytes(folder.path() / "Tile.png", solidPNG(3, 3, 0, 1, 0));
    writeBytes(folder.path() / "Resources/Photo.jpg", solidJPEG(5, 4, 9, 9, 9));
    writeBytes(folder.path() / "Broken.png", Bytes{0x89, 'P', 'N', 'G'});
    NSBundle::setMainBundle(NSBundle::bundleWithPath(folder.path().string()));

    auto tile = UIImage::imageNamed("Tile");
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->name(), "Tile");
    // The same object, not just equal pixels: a second lookup shares the first one's image.
    EXPECT_EQ(UIImage::imageNamed("Tile"), tile);
    auto photo = UIImage::imageNamed("Photo");
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->size(), CGSizeMake(5, 4));
    EXPECT_FALSE(UIImage::imageNamed("Missing"));
    // Found by name, but its four bytes are only half of the PNG signature.
    EXPECT_FALSE(UIImage::imageNamed("Broken"));
    EXPECT_FALSE(UIImage::imageNamed("../Tile"));
    EXPECT_FALSE(UIImage::imageNamed(""));
    // The main bundle is shared by the whole process, so later tests must not find this one's
    // folder.
    NSBundle::setMainBundle(nullptr);
}

} // namespace
