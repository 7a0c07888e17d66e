/*
 * Gives views and layouts plain value types for points, sizes and rectangles, with constexpr
 * helpers that build them and read their edges. Equality compares the doubles exactly, with no
 * tolerance, so sizes that differ in the last bit count as different.
 */
#pragma once

// Points, sizes and rectangles in points (double precision).
struct CGPoint {
    double x = 0;
    double y = 0;
    friend constexpr bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
    double width = 0;
    double height = 0;
    friend constexpr bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
    friend constexpr bool operator==(const CGRect&, const CGRect&) = default;
};

inline constexpr CGRect CGRectZero{};

constexpr CGRect CGRectMake(double x, double y, double width, double height)
{
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}
constexpr CGSize CGSizeMake(double width, double height) { return CGSize{width, height}; }
// The sign is dropped, so a width of -20 reads as 20; size.width itself keeps the sign.
constexpr double CGRectGetWidth(const CGRect& r) { return r.size.width < 0 ? -r.size.width : r.size.width; }
constexpr double CGRectGetHeight(const CGRect& r) { return r.size.height < 0 ? -r.size.height : r.size.height; }
constexpr double CGRectGetMinX(const CGRect& r) { return r.origin.x; }
constexpr double CGRectGetMinY(const CGRect& r) { return r.origin.y; }
constexpr double CGRectGetMaxX(const CGRect& r) { return r.origin.x + r.size.width; }
constexpr double CGRectGetMaxY(const CGRect& r) { return r.origin.y + r.size.height; }
