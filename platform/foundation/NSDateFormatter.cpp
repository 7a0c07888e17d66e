#include "foundation/NSDateFormatter.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/numsys.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>

namespace {

// The span the calendar computes fields for, in milliseconds (about +/-5.8 million years).
// Beyond it the engine would either clamp or refuse depending on its leniency; we clamp first.
constexpr double kMaxMillis = 183'882'168'921'600'000.0;

// Within this span a double still holds instants to a quarter of a millisecond, so the day's
// fields computed here are those the calendar computes.
constexpr double kDirectMaxMillis = 1'125'899'906'842'624.0; // 2^50
constexpr double kMillisPerDay = 86'400'000.0;
// The engine pads a number field to at most this many digits, however wide the field.
constexpr std::uint16_t kMaxNumberWidth = 10;

icu::UnicodeString unicode(const std::u16string& text)
{
    return icu::UnicodeString(text.data(), static_cast<int32_t>(text.size()));
}

bool isPatternLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A number field the way the engine writes one in ASCII digits, at least `width` digits, written
// at `at`; returns the end (at most 10 characters further on).
char16_t* writeNumber(char16_t* at, std::uint32_t value, std::uint16_t width)
{
    char16_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = std::min(width, kMaxNumberWidth) - n; pad > 0; --pad)
        *at++ = u'0';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// Whether the locale writes numbers with the ASCII digits. A locale of its own numbering system
// (Arabic-Indic, Devanagari, full-width, Han decimal, ...) keeps the engine.
bool writesAsciiDigits(const std::string& localeIdentifier)
{
    // English locales, answered without reading the engine's numbering data (the tests hold
    // them to its answer).
    for (const char* english : {"en", "en_GB", "en_US", "en_US_POSIX"})
        if (localeIdentifier == english)
            return true;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberingSystem> numbers(icu::NumberingSystem::createInstance(icu::Locale(localeIdentifier.c_str()), status));
    return U_SUCCESS(status) && numbers && !numbers->isAlgorithmic() && numbers->getRadix() == 10 &&
           numbers->getDescription() == u"0123456789";
}

bool isZoneWithoutOffsets(const std::string& name)
{
    return name == "GMT" || name == "UTC" || name == "Etc/GMT" || name == "Etc/UTC";
}

} // namespace

struct NSDateFormatter::Engine {
    std::unique_ptr<icu::SimpleDateFormat> format;
    // Our own calendar, so formatting does not clone the formatter's calendar on every call.
    std::unique_ptr<icu::Calendar> calendar;
    icu::UnicodeString buffer;
    bool valid = false;
    // The pattern changed since it was last handed to the engine.
    bool patternStale = false;
};

NSDateFormatter::NSDateFormatter(PassKey<NSDateFormatter>) {}

const std::shared_ptr<NSLocale>& NSDateFormatter::locale() const
{
    if (!locale_)
        locale_ = NSLocale::currentLocale();
    return locale_;
}

const std::shared_ptr<NSTimeZone>& NSDateFormatter::timeZone() const
{
    if (!timeZone_)
        timeZone_ = NSTimeZone::defaultTimeZone();
    return timeZone_;
}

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
    compileDirect();
    // Handed over when the engine next formats: a caller swapping between patterns that the
    // direct path takes pays nothing for the engine's own parse.
    if (engine_)
        engine_->patternStale = true;
}

void NSDateFormatter::compileDirect()
{
    directPieces_.clear();
    directLiterals_.clear();
    directPattern_ = false;
    const std::size_t size = pattern_.size();
    auto literal = [this](char16_t c) {
        if (directPieces_.empty() || directPieces_.back().letter != 0 ||
            directPieces_.back().from + directPieces_.back().length != directLiterals_.size())
            directPieces_.push_back(DirectPiece{0, 0, static_cast<std::uint32_t>(directLiterals_.size()), 0});
        directLiterals_.push_back(c);
        ++directPieces_.back().length;
    };
    for (std::size_t i = 0; i < size;) {
        const char16_t c = pattern_[i];
        if (c == u'\'') {
            if (i + 1 < size && pattern_[i + 1] == u'\'') { // '' outside quotes: one quote
                literal(u'\'');
                i += 2;
                continue;
            }
            // A quoted run up to the closing quote, with '' inside it for one quote.
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j >= size)
                    return; // unterminated: the engine's reading rules
                if (pattern_[j] != u'\'')
                    literal(pattern_[j]);
                else if (j + 1 < size && pattern_[j + 1] == u'\'')
                    literal(pattern_[++j]);
                else
                    break;
            }
            i = j + 1;
            continue;
        }
        if (isPatternLetter(c)) {
            if (c != u'H' && c != u'm' && c != u's' && c != u'S')
                return;
            std::size_t j = i;
            while (j < size && pattern_[j] == c)
                ++j;
            if (j - i > 64)
                return;
            directPieces_.push_back(DirectPiece{c, static_cast<std::uint16_t>(j - i), 0, 0});
            i = j;
            continue;
        }
        if (c > 0x7F)
            return; // left to the engine, whose idea of a pattern letter reaches beyond ASCII
        literal(c);
        ++i;
    }
    // The longest text: literals as they are, the fraction as wide as its field, other fields
    // padded to their width but never under the two digits their values can take.
    directMaxLength_ = directLiterals_.size();
    for (const DirectPiece& piece : directPieces_)
        if (piece.letter == u'S')
            directMaxLength_ += piece.width;
        else if (piece.letter != 0)
            directMaxLength_ += std::max<std::size_t>(std::min(piece.width, kMaxNumberWidth), 2);
    directPattern_ = true;
}

void NSDateFormatter::formatDirect(double millis, std::u16string& out) const
{
    // The calendar's own reading of an instant: the day by floor division, then whole milliseconds.
    const double day = std::floor(millis / kMillisPerDay);
    const double inDay = millis - day * kMillisPerDay;
    const auto ms = static_cast<std::uint32_t>(std::clamp(inDay, 0.0, kMillisPerDay - 1));
    // Written in place into room for the longest text the pieces can give, then cut to length.
    const std::size_t start = out.size();
    out.resize(start + directMaxLength_);
    char16_t* at = out.data() + start;
    for (const DirectPiece& piece : directPieces_) {
        switch (piece.letter) {
        case 0:
            at = std::copy_n(directLiterals_.data() + piece.from, piece.length, at);
            break;
        case u'H':
            at = writeNumber(at, ms / 3'600'000, piece.width);
            break;
        case u'm':
            at = writeNumber(at, ms / 60'000 % 60, piece.width);
            break;
        case u's':
            at = writeNumber(at, ms / 1000 % 60, piece.width);
            break;
        default: { // S: the fraction, left-aligned; past three digits the rest are zeros
            const std::uint32_t fraction = ms % 1000;
            if (piece.width == 1)
                at = writeNumber(at, fraction / 100, 1);
            else if (piece.width == 2)
                at = writeNumber(at, fraction / 10, 2);
            else
                at = std::fill_n(writeNumber(at, fraction, 3), piece.width - 3u, u'0');
        }
        }
    }
    out.erase(static_cast<std::size_t>(at - out.data()));
}

bool NSDateFormatter::formatsTimeFieldsDirectly() const
{
    if (!directPattern_)
        return false;
    // Decided without building the engine: a label that never needs it never pays for it.
    if (!directSetting_)
        directSetting_ = isZoneWithoutOffsets(timeZone()->name()) && writesAsciiDigits(locale()->localeIdentifier());
    return *directSetting_;
}

void NSDateFormatter::setLocale(std::shared_ptr<NSLocale> locale)
{
    locale_ = std::move(locale);
    directSetting_.reset();
    engine_.reset(); // the locale's symbols are fixed when the engine is built
}

void NSDateFormatter::setTimeZone(std::shared_ptr<NSTimeZone> timeZone)
{
    timeZone_ = std::move(timeZone);
    directSetting_.reset();
    engine_.reset();
}

NSDateFormatter::Engine& NSDateFormatter::engine() const
{
    if (engine_)
        return *engine_;
    auto engine = std::make_unique<Engine>();
    const icu::Locale locale(this->locale()->localeIdentifier().c_str());
    UErrorCode status = U_ZERO_ERROR;
    auto zone = std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone()->name())));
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
    const double millis = std::clamp(seconds * 1000.0, -kMaxMillis, kMaxMillis);
    if (std::abs(millis) < kDirectMaxMillis && formatsTimeFieldsDirectly()) {
        formatDirect(millis, out);
        return;
    }
    Engine& e = engine();
    if (!e.valid)
        return;
    if (e.patternStale) {
        e.format->applyPattern(unicode(pattern_));
        e.patternStale = false;
    }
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
