#pragma once

#include "foundation/NSDate.h"
#include "foundation/NSLocale.h"
#include "foundation/NSObject.h"
#include "foundation/NSTimeZone.h"
#include "foundation/PassKey.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Turns instants into text by a date pattern (Unicode date-field letters, 'quoted' literals, other
// characters copied), in the Gregorian calendar, for one locale and one time zone. Fields are
// truncated, never rounded: 0.999 s shows as 99 under SS, 49.75 s as 49 seconds.
//
// Not thread-safe: one formatter belongs to one thread at a time.
class NSDateFormatter final : public NSObject {
public:
    // Empty pattern, the current locale and the default time zone.
    static std::shared_ptr<NSDateFormatter> init();

    const std::u16string& dateFormat() const { return pattern_; }
    void setDateFormat(std::u16string_view pattern);

    // Never null: setting none restores the current locale / the default zone. Those two are
    // looked up when first needed, so a formatter given its own never asks the engine for them.
    const std::shared_ptr<NSLocale>& locale() const;
    void setLocale(std::shared_ptr<NSLocale> locale);
    const std::shared_ptr<NSTimeZone>& timeZone() const;
    void setTimeZone(std::shared_ptr<NSTimeZone> timeZone);

    // The instant as text. Instants beyond what the calendar can hold show as its first or last
    // representable instant; a NaN instant or a pattern the formatter rejects gives no characters.
    std::u16string stringFromDate(NSDate date) const;
    // Same text written into `out` (its capacity reused), for callers that format many times a second.
    void formatDateInto(NSDate date, std::u16string& out) const;

    // Whether instants in the day's usual span are formatted here without the underlying engine:
    // a pattern of only hour-of-day, minute, second and fraction fields and literals, in a
    // zone without offsets, for a locale that writes ASCII digits. The text is the engine's either way.
    bool formatsTimeFieldsDirectly() const;

    explicit NSDateFormatter(PassKey<NSDateFormatter>);
    ~NSDateFormatter() override;

private:
    struct Engine;
    Engine& engine() const;

    // One piece of a pattern the direct path takes: a field (letter and width) or a literal run
    // (its place in `directLiterals_`).
    struct DirectPiece {
        char16_t letter; // 0 for a literal run
        std::uint16_t width;
        std::uint32_t from;
        std::uint32_t length;
    };
    void compileDirect();
    void formatDirect(double millis, std::u16string& out) const;

    std::u16string pattern_;
    mutable std::shared_ptr<NSLocale> locale_;     // none: the current locale, not yet looked up
    mutable std::shared_ptr<NSTimeZone> timeZone_; // none: the default zone, not yet looked up
    // Built on first use and kept: building the underlying formatter costs far more than a format.
    mutable std::unique_ptr<Engine> engine_;
    // The pattern as the direct path reads it; empty pieces when it takes no such pattern.
    std::vector<DirectPiece> directPieces_;
    std::u16string directLiterals_;
    std::size_t directMaxLength_ = 0; // the longest text the direct pieces give
    bool directPattern_ = false;
    // Whether the locale and zone let the direct path write the fields; decided on first use.
    mutable std::optional<bool> directSetting_;
};
