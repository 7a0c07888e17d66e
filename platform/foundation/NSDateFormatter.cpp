#include "foundation/NSDateFormatter.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>

namespace {

// The span the calendar computes fields for, in milliseconds (about +/-5.8 million years).
// Beyond it the engine would either clamp or refuse depending on its leniency; we clamp first.
constexpr double kMaxMillis = 183'882'168'921'600'000.0;

icu::UnicodeString unicode(const std::u16string& text)
{
    return icu::UnicodeString(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

struct NSDateFormatter::Engine {
    std::unique_ptr<icu::SimpleDateFormat> format;
    // Our own calendar, so formatting does not clone the formatter's calendar on every call.
    std::unique_ptr<icu::Calendar> calendar;
    icu::UnicodeString buffer;
    bool valid = false;
};

NSDateFormatter::NSDateFormatter(PassKey<NSDateFormatter>) : locale_(NSLocale::currentLocale()), timeZone_(NSTimeZone::defaultTimeZone()) {}

NSDateFormatter::~NSDateFormatter() = default;

std::shared_ptr<NSDateFormatter> NSDateFormatter::init()
{
    return std::make_shared<NSDateFormatter>(PassKey<NSDateFormatter>{});
}

void NSDateFormatter::setDateFormat(std::u16string_view pattern)
{
    if (pattern == pattern_)
        return;
    pattern_.assign(pattern);
    if (engine_ && engine_->format)
        engine_->format->applyPattern(unicode(pattern_));
}

void NSDateFormatter::setLocale(std::shared_ptr<NSLocale> locale)
{
    locale_ = locale ? std::move(locale) : NSLocale::currentLocale();
    engine_.reset(); // the locale's symbols are fixed when the engine is built
}

void NSDateFormatter::setTimeZone(std::shared_ptr<NSTimeZone> timeZone)
{
    timeZone_ = timeZone ? std::move(timeZone) : NSTimeZone::defaultTimeZone();
    engine_.reset();
}

NSDateFormatter::Engine& NSDateFormatter::engine() const
{
    if (engine_)
        return *engine_;
    auto engine = std::make_unique<Engine>();
    const icu::Locale locale(locale_->localeIdentifier().c_str());
    UErrorCode status = U_ZERO_ERROR;
    auto zone = std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone_->name())));
    // The phone formats in the Gregorian calendar whatever the locale's preferred calendar.
    engine->calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), locale, status);
    if (U_SUCCESS(status)) {
        engine->calendar->setLenient(true);
        engine->format = std::make_unique<icu::SimpleDateFormat>(unicode(pattern_), locale, status);
    }
    if (U_SUCCESS(status) && engine->format) {
        engine->format->setCalendar(*engine->calendar);
        engine->valid = true;
    }
    engine_ = std::move(engine);
    return *engine_;
}

void NSDateFormatter::formatDateInto(NSDate date, std::u16string& out) const
{
    out.clear();
    const double seconds = date.timeIntervalSince1970();
    if (std::isnan(seconds))
        return;
    Engine& e = engine();
    if (!e.valid)
        return;
    const double millis = std::clamp(seconds * 1000.0, -kMaxMillis, kMaxMillis);
    UErrorCode status = U_ZERO_ERROR;
    e.calendar->setTime(millis, status);
    if (U_FAILURE(status))
        return;
    e.buffer.remove();
    e.format->format(*e.calendar, e.buffer, nullptr, status);
    if (U_FAILURE(status) || e.buffer.isBogus())
        return;
    out.assign(e.buffer.getBuffer(), e.buffer.getBuffer() + e.buffer.length());
}

std::u16string NSDateFormatter::stringFromDate(NSDate date) const
{
    std::u16string text;
    formatDateInto(date, text);
    return text;
}
