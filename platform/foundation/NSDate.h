#pragma once

#include <compare>

// An instant on the wall clock, as seconds since 1970. A small immutable value.
class NSDate {
public:
    constexpr NSDate() = default;

    static NSDate date();
    static constexpr NSDate dateWithTimeIntervalSince1970(double seconds) { return NSDate(seconds); }
    static NSDate dateWithTimeIntervalSinceNow(double seconds);
    static NSDate distantFuture() { return NSDate(64'092'211'200.0); }
    // Seconds since 2001-01-01, the epoch of property-list dates; converting costs one rounding.
    static constexpr NSDate dateWithTimeIntervalSinceReferenceDate(double seconds) { return NSDate(seconds + kReferenceDate1970); }

    constexpr NSDate dateByAddingTimeInterval(double seconds) const { return NSDate(t_ + seconds); }
    constexpr double timeIntervalSinceDate(const NSDate& other) const { return t_ - other.t_; }
    double timeIntervalSinceNow() const;
    constexpr double timeIntervalSince1970() const { return t_; }
    constexpr double timeIntervalSinceReferenceDate() const { return t_ - kReferenceDate1970; }

    // 2001-01-01 in seconds since 1970.
    static constexpr double kReferenceDate1970 = 978'307'200.0;

    constexpr auto operator<=>(const NSDate&) const = default;

private:
    constexpr explicit NSDate(double seconds) : t_(seconds) {}
    double t_ = 0.0;
};
