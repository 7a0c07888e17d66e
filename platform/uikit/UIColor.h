#pragma once

#include <array>
#include <optional>
#include <string_view>

class NSCoder;

// The appearance a view is drawn in. Unspecified inherits the superview's; at the root it is light.
enum class UIUserInterfaceStyle { Unspecified, Light, Dark };

// A colour as red, green, blue and alpha in [0, 1], with its own components for a dark appearance
// where they differ.
struct UIColor {
    constexpr UIColor() = default;
    constexpr UIColor(double r, double g, double b, double a = 1) : red(r), green(g), blue(b), alpha(a) {}

    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    std::optional<std::array<double, 4>> dark;

    static constexpr UIColor blackColor() { return {0, 0, 0, 1}; }
    static constexpr UIColor whiteColor() { return {1, 1, 1, 1}; }
    static constexpr UIColor clearColor() { return {0, 0, 0, 0}; }
    // "#rrggbb" or "#rrggbbaa"; nullopt for anything else.
    static std::optional<UIColor> fromHex(std::string_view hex);
    // An interface file's colour under `key`: "#rrggbb[aa]", or {"light": "#...", "dark": "#..."}.
    // nullopt when the value is malformed (or absent).
    static std::optional<UIColor> decodeForKey(const NSCoder& coder, std::string_view key);

    // The plain colour to draw with in `style`.
    UIColor resolvedColorWithUserInterfaceStyle(UIUserInterfaceStyle style) const;

    friend constexpr bool operator==(const UIColor&, const UIColor&) = default;
};
