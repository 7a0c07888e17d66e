#pragma once

// Insets from the edges of a rectangle, in points.
struct UIEdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend constexpr bool operator==(const UIEdgeInsets&, const UIEdgeInsets&) = default;
};

constexpr UIEdgeInsets UIEdgeInsetsMake(double top, double left, double bottom, double right)
{
    return UIEdgeInsets{top, left, bottom, right};
}
inline constexpr UIEdgeInsets UIEdgeInsetsZero{};
