#pragma once

#include <optional>
#include <string_view>

// A colour as red, green, blue and alpha in [0, 1].
struct UIColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr UIColor blackColor() { return {0, 0, 0, 1}; }
    static constexpr UIColor whiteColor() { return {1, 1, 1, 1}; }
    static constexpr UIColor clearColor() { return {0, 0, 0, 0}; }
    // "#rrggbb" or "#rrggbbaa"; nullopt for anything else.
    static std::optional<UIColor> fromHex(std::string_view hex);

    friend constexpr bool operator==(const UIColor&, const UIColor&) = default;
};
