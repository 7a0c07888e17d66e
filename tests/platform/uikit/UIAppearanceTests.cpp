// Colours for each appearance: read from the interface file, and drawn in the appearance a view
// inherits from its superviews.

#include "foundation/NSCoder.h"
#include "uikit/UIColor.h"
#include "uikit/UILabel.h"
#include "uikit/UIView.h"
#include "uikit/UIViewRenderer.h"

#include <gtest/gtest.h>


namespace {

// Table-driven: a plain string gives the same colour for both appearances, and an object must hold
// exactly light and dark, in either order. One missing, one unreadable or an extra key makes the
// whole colour fail.
TEST(UIAppearanceTest, AnInterfaceFileColourIsOneForAllOrOneForEachAppearance)
{
    struct Case {
        const char* archive;
        // Empty in both fields means that decoding must give no colour. The loop asks only
        // `light`, so a row has to fill both or neither.
        std::optional<UIColor> light;
        std::optional<UIColor> dark;
    };
    const UIColor red{1, 0, 0}, blue{0, 0, 1};
    const Case cases[] = {
        {R"({"c": "#ff0000"})", red, red},
        {R"({"c": {"light": "#ff0000", "dark": "#0000ff"}})", red, blue},
        {R"({"c": {"dark": "#0000ff", "light": "#ff0000"}})", red, blue},
        {R"({"c": {"light": "#ff0000"}})", std::nullopt, std::nullopt},
        {R"({"c": {"light": "#ff0000", "dark": "blue"}})", std::nullopt, std::nullopt},
        {R"({"c": {"light": "#ff0000", "dark": "#0000ff", "tinted": "#00ff00"}})", std::nullopt, std::nullopt},
        {R"({"c": 3})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto color = UIColor::decodeForKey(NSCoder(nlohmann::json::parse(c.archive)), "c");
        ASSERT_EQ(color.has_value(), c.light.has_value()) << c.archive;
        if (!color)
            continue;
        EXPECT_EQ(color->resolvedColorWithUserInterfaceStyle(UIUserInterfaceStyle::Light), *c.light) << c.archive;
        // Unspecified resolves to the light colour, the same fallback the drawing test sees when
        // no view sets a style.
        EXPECT_EQ(color->resolvedColorWithUserInterfaceStyle(UIUserInterfaceStyle::Unspecified), *c.light) << c.archive;
        EXPECT_EQ(color->resolvedColorWithUserInterfaceStyle(UIUserInterfaceStyle::Dark), *c.dark) << c.archive;
    }
    // A view whose archive holds a malformed colour is not made at all.
    EXPECT_FALSE(UIView::initWithCoder(NSCoder(nlohmann::json::parse(R"({"backgroundColor": {"light": "#fff"}})"))));
}

// The stride is in bytes and a pixel takes four, so dividing by 4 gives the words in a row, which
// may be more than the image's width. The caller keeps x and y inside the image.
std::uint32_t pixelAt(const UIViewRenderer::Image& image, int x, int y) { return image.pixels[std::size_t(y) * std::size_t(image.stride / 4) + std::size_t(x)]; }

TEST(UIAppearanceTest, ViewsAreDrawnInTheAppearanceTheyInherit)
{
    UIColor both{1, 0, 0};
    // Components run red, green, blue, alpha, so this is the opaque blue that reads back as
    // 0xff0000ff.
    both.dark = std::array{0.0, 0.0, 1.0, 1.0};
    auto root = UIView::initWithFrame(CGRectMake(0, 0, 4, 2));
    auto left = UIView::initWithFrame(CGRectMake(0, 0, 2, 2));
    auto right = UIView::initWithFrame(CGRectMake(2, 0, 2, 2));
    left->layer()->setBackgroundColor(both);
    right->layer()->setBackgroundColor(both);
    root->addSubview(left);
    root->addSubview(right);
    constexpr std::uint32_t kRed = 0xffff0000, kBlue = 0xff0000ff;

    auto image = UIViewRenderer::imageForView(*root, 1);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelAt(*image, 0, 0), kRed) << "light when nobody says";
    // Only the root and `right` get a style; `left` keeps none, so its result has to come from the
    // root.
    root->setOverrideUserInterfaceStyle(UIUserInterfaceStyle::Dark);
    right->setOverrideUserInterfaceStyle(UIUserInterfaceStyle::Light);
    image = UIViewRenderer::imageForView(*root, 1);
    EXPECT_EQ(pixelAt(*image, 0, 0), kBlue) << "the root's dark reaches its subviews";
    // x = 3 falls in `right`, which covers columns 2 and 3.
    EXPECT_EQ(pixelAt(*image, 3, 0), kRed) << "a subview's own appearance wins";
    EXPECT_EQ(left->effectiveUserInterfaceStyle(), UIUserInterfaceStyle::Dark);
    // A subview drawn on its own is drawn as it shows in its tree.
    image = UIViewRenderer::imageForView(*left, 1);
    // Blue shows that the lookup climbs to the superview even when drawing starts at `left`;
    // starting afresh would give red.
    EXPECT_EQ(pixelAt(*image, 0, 0), kBlue);
}

} // namespace
