// A time format and a time through the label's display: the beyond-24-hours rewriting of the
// pattern, the formatter, and the text range.
//
// Input: 8 bytes of a double (the time, any bit pattern), 1 byte of flags, then the pattern in
// UTF-8. Flags: bit 0 countdown, bit 1 run the count for a moment, bit 2 a text range.
#include "TempoLabel/TempoLabel.h"

#include "foundation/NSString.h"
#include "testing/NSManualClock.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 9 || size > 9 + 1024)
        return 0;
    double time;
    std::memcpy(&time, data, sizeof time);
    const std::uint8_t flags = data[8];
    const std::u16string pattern = NSString::fromUTF8(std::string_view(reinterpret_cast<const char*>(data + 9), size - 9));

    NSManualClock::Scope clock; // this input's own clock, put back when it is done
    auto label = TempoLabel::initWithTimerType((flags & 1) ? TempoLabelTypeCountDown : TempoLabelTypeStopWatch);
    if (flags & 4) {
        label->setText(u"Time: 00:00:00 left");
        label->setTextRange(NSMakeRange(6, 8 + (flags >> 4)));
        if (flags & 8)
            label->setAttributedDictionaryForTextInRange(NSAttributeDictionary{{NSFontAttributeName, "Sans Bold 9"}});
    }
    label->setTimeFormat(pattern);
    if (flags & 1)
        label->setCountDownTime(time);
    else
        label->setStopWatchTime(time);
    if (flags & 2) {
        label->start();
        clock.advance(0.35);
        label->pause();
    }
    label->updateLabel(); // a countdown that ended above shows its total from here on
    const std::optional<std::u16string> plain = label->text();

    label->setShouldCountBeyondHHLimit(true);
    // The rule swaps the formatter's pattern for one refresh only.
    check(label->dateFormatter()->dateFormat() == label->timeFormat());
    // Without an hour field, and with no placeholder in the output (quotes can form one), the
    // rule changes nothing.
    const bool noHourField = label->timeFormat().find(u'H') == std::u16string::npos;
    const bool noPlaceholder = !plain || plain->find(u"!!!*") == std::u16string::npos;
    if (noHourField && noPlaceholder && !(flags & 4))
        check(label->text() == plain);

    label->setShouldCountBeyondHHLimit(false);
    if (!(flags & 4)) // a range of another length than the time shifts the text on each refresh
        check(label->text() == plain); // a stopped label shows the same figure on every refresh
    label->removeFromSuperview();
    return 0;
}
