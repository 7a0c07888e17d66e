/*
 * Checks zone names against ICU and works out offsets from GMT. An NSTimeZone holds only a name,
 * which each offset query resolves again, so timeZoneWithName() refuses an unknown name and
 * defaultTimeZone() falls back to GMT.
 */
#include "foundation/NSTimeZone.h"

#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::unique_ptr<icu::TimeZone> resolve(const std::string& name)
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    // ICU answers an unrecognized name with its unknown zone, not with null, so both are turned
    // into nullptr.
    if (!zone || *zone == icu::TimeZone::getUnknown())
        return nullptr;
    return zone;
}

// Names the zone database always holds, known without opening it.
bool isAlwaysKnown(const std::string& name)
{
    return name == "GMT" || name == "UTC" || name == "Etc/GMT" || name == "Etc/UTC";
}

} // namespace

std::shared_ptr<NSTimeZone> NSTimeZone::timeZoneWithName(const std::string& name)
{
    if (!isAlwaysKnown(name) && (name.empty() || !resolve(name)))
        return nullptr;
    return std::make_shared<NSTimeZone>(PassKey<NSTimeZone>{}, name);
}

std::shared_ptr<NSTimeZone> NSTimeZone::timeZoneForSecondsFromGMT(int seconds)
{
    if (std::abs(seconds) > 18 * 3600)
        return nullptr;
    // Custom zone identifiers carry hours, minutes and seconds of the offset.
    const int magnitude = std::abs(seconds);
    char id[32];
    // -19800 becomes GMT-05:30:00. The sign is taken from `seconds`, because the hour part of
    // -1800 is 0 and could not carry it.
    std::snprintf(id, sizeof id, "GMT%c%02d:%02d:%02d", seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                  magnitude % 60);
    return std::make_shared<NSTimeZone>(PassKey<NSTimeZone>{}, id);
}

std::shared_ptr<NSTimeZone> NSTimeZone::defaultTimeZone()
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string name;
    id.toUTF8String(name);
    if (!resolve(name))
        name = "GMT";
    return std::make_shared<NSTimeZone>(PassKey<NSTimeZone>{}, name);
}

int NSTimeZone::secondsFromGMTForDate(NSDate date) const
{
    auto zone = resolve(name_);
    if (!zone)
        return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU counts in milliseconds, and false marks the date as GMT, not local time. For London in
    // summer raw is 0 and dst 3600000, giving 3600.
    zone->getOffset(date.timeIntervalSince1970() * 1000.0, false, raw, dst, status);
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}
