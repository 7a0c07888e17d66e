#pragma once

#include "foundation/NSDate.h"
#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <memory>
#include <string>

// A time zone from the system's zone database ("GMT", "Europe/London", ...) or a fixed offset.
class NSTimeZone final : public NSObject {
public:
    // nullptr when the database has no zone of that name.
    static std::shared_ptr<NSTimeZone> timeZoneWithName(const std::string& name);
    // A zone at a fixed offset from GMT, without daylight saving; nullptr beyond +/-18 hours.
    static std::shared_ptr<NSTimeZone> timeZoneForSecondsFromGMT(int seconds);
    // The process's zone (TZ or /etc/localtime).
    static std::shared_ptr<NSTimeZone> defaultTimeZone();

    const std::string& name() const { return name_; }
    int secondsFromGMTForDate(NSDate date) const;
    int secondsFromGMT() const { return secondsFromGMTForDate(NSDate::date()); }

    NSTimeZone(PassKey<NSTimeZone>, std::string name) : name_(std::move(name)) {}

private:
    std::string name_; // an identifier the zone database resolves
};
