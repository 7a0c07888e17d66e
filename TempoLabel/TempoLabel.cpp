/*
 * Shows a running stopwatch or countdown in a label by turning differences between clock instants
 * into formatted dates. The setters and start() change the stored instants and totals;
 * updateLabel() derives from them an elapsed time and an instant to show, and showTime() picks how
 * it is written: delegate text, unwrapped hours, part of the existing text, or the bare time. The
 * factories run setup() on the finished object, because the epoch must be set before anything can
 * be shown. The end of a countdown is detected during a refresh, which clears the state, shows
 * zero and only then notifies.
 */
#include "TempoLabel.h"

#include "foundation/NSCoder.h"
#include "foundation/NSLocale.h"
#include "foundation/NSMutableAttributedString.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSTimeZone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

const std::u16string kDefaultTimeFormat = u"HH:mm:ss";
const std::u16string kHourPlaceholder = u"!!!*";
constexpr double kSecondsPerHour = 3600.0;
constexpr double kFastTick = 0.01;
constexpr double kTick = 0.1;

// Times are never negative; NaN counts as a bad number too.
double clampTime(double t)
{
    return t > 0 ? t : 0.0;
}

std::int32_t truncateToInt32(double value)
{
    // Casting a double that does not fit an int32 is undefined behaviour, so such values are
    // pinned to the nearest limit. NaN is handled first because it fails both comparisons below
    // and would reach the cast.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value); // truncates toward zero
}

void replaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with)
{
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // matched again. `what` must not be empty: an empty string is found at every position and the
    // loop would not end.
    for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

// --- Initialisers ---------------------------------------------------------------------------

TempoLabel::TempoLabel(CGRect frame, TempoLabelType type) : UILabel(frame), timerType_(type) {}

TempoLabel::~TempoLabel()
{
    // A valid timer holds the label, so one left here was invalidated elsewhere; make sure.
    if (timer_)
        timer_->invalidate();
}

std::shared_ptr<TempoLabel> TempoLabel::initWithFrameLabelAndTimerType(CGRect frame, std::shared_ptr<UILabel> /*label*/,
                                                                       TempoLabelType type)
{
    auto label = std::make_shared<TempoLabel>(PassKey<TempoLabel>{}, frame, type);
    // updateLabel() takes a shared reference to the label, so setup() has to wait until
    // make_shared has given it an owner; it cannot move into the constructor.
    label->setup();
    return label;
}

std::shared_ptr<TempoLabel> TempoLabel::initWithTimerType(TempoLabelType type)
{
    return initWithFrameLabelAndTimerType(CGRectZero, nullptr, type);
}

std::shared_ptr<TempoLabel> TempoLabel::initWithLabelAndTimerType(std::shared_ptr<UILabel> label, TempoLabelType type)
{
    return initWithFrameLabelAndTimerType(CGRectZero, std::move(label), type);
}

std::shared_ptr<TempoLabel> TempoLabel::initWithLabel(std::shared_ptr<UILabel> label)
{
    return initWithFrameLabelAndTimerType(CGRectZero, std::move(label), TempoLabelTypeStopWatch);
}

std::shared_ptr<TempoLabel> TempoLabel::initWithFrame(CGRect frame)
{
    return initWithFrameLabelAndTimerType(frame, nullptr, TempoLabelTypeStopWatch);
}

std::shared_ptr<TempoLabel> TempoLabel::initWithCoder(const NSCoder& coder)
{
    auto label = std::make_shared<TempoLabel>(PassKey<TempoLabel>{}, CGRectZero, TempoLabelTypeStopWatch);
    // A failed decode drops the label before setup(), so a half-decoded one is never refreshed.
    if (!label->decodeFromCoder(coder))
        return nullptr;
    label->setup();
    return label;
}

void TempoLabel::setup()
{
    // The epoch comes first: the refresh on the next line adds the elapsed time to it.
    date1970 = NSDate::dateWithTimeIntervalSince1970(0);
    updateLabel();
}

// --- Properties -----------------------------------------------------------------------------

std::shared_ptr<NSTimer> TempoLabel::timer() const
{
    std::lock_guard lock(atomicMutex_);
    return timer_;
}

void TempoLabel::setTimer(std::shared_ptr<NSTimer> timer)
{
    // Declared before the lock so that it is destroyed after the unlock. Releasing the old timer
    // may run code that calls timer() or endedBlock(), which would deadlock on this non-recursive
    // mutex.
    std::shared_ptr<NSTimer> previous;
    std::lock_guard lock(atomicMutex_);
    previous = std::exchange(timer_, std::move(timer));
}

TempoLabel::EndedBlock TempoLabel::endedBlock() const
{
    std::lock_guard lock(atomicMutex_);
    return endedBlock_;
}

void TempoLabel::setEndedBlock(EndedBlock block)
{
    EndedBlock previous; // released outside the lock: its captures may reach back here
    std::lock_guard lock(atomicMutex_);
    previous = std::exchange(endedBlock_, std::move(block));
}

const std::shared_ptr<NSDateFormatter>& TempoLabel::dateFormatter()
{
    if (!dateFormatter_) {
        auto formatter = NSDateFormatter::init();
        formatter->setLocale(NSLocale::localeWithLocaleIdentifier("en_GB"));
        // A time T is shown as the instant epoch + T, so the zone must have no offset. In a zone
        // one hour ahead, a zero count would read 01:00:00.
        formatter->setTimeZone(NSTimeZone::timeZoneWithName("GMT"));
        formatter->setDateFormat(timeFormat());
        dateFormatter_ = std::move(formatter);
    }
    return dateFormatter_;
}

const std::u16string& TempoLabel::timeFormat()
{
    if (timeFormat_.empty())
        timeFormat_ = kDefaultTimeFormat;
    return timeFormat_;
}

void TempoLabel::setTimeFormat(std::u16string format)
{
    if (!format.empty()) {
        // Stored before dateFormatter() is called, since a formatter built there reads
        // timeFormat(). A formatter given through setDateFormatter() has its pattern overwritten
        // too.
        timeFormat_ = std::move(format);
        dateFormatter()->setDateFormat(timeFormat_);
    }
    updateLabel();
}

void TempoLabel::setShouldCountBeyondHHLimit(bool beyond)
{
    shouldCountBeyondHHLimit_ = beyond;
    updateLabel();
}

// --- The count ------------------------------------------------------------------------------

void TempoLabel::setStopWatchTime(double time)
{
    const double value = clampTime(time);
    timeUserValue = value;
    if (!(value > 0))
        return;
    const NSDate now = NSDate::date();
    // The preset is expressed as a pause: with t = 90 at instant 1000, the start is 910 and the
    // pause 1000. A start() at 1005 moves the start to 915, so counting goes on from 90.
    startCountDate = now.dateByAddingTimeInterval(-value);
    pausedTime = now;
    updateLabel();
}

void TempoLabel::setCountDownTime(double time)
{
    const double value = clampTime(time);
    timeUserValue = value;
    timeToCountOff = date1970.dateByAddingTimeInterval(value);
    updateLabel();
}

void TempoLabel::setCountDownToDate(NSDate date)
{
    // Fractions are cut, not rounded: 90.7 s ahead gives 90, while 0.9 s ahead or a past date
    // gives 0.
    const std::int32_t whole = truncateToInt32(date.timeIntervalSinceDate(NSDate::date()));
    const double value = whole < 1 ? 0.0 : static_cast<double>(whole);
    timeUserValue = value;
    timeToCountOff = date1970.dateByAddingTimeInterval(value);
    updateLabel();
}

void TempoLabel::addTimeCountedByTime(double time)
{
    // NaN counts as adding nothing. Left in, it would make the countdown sum NaN, which
    // clampTime() turns into 0, wiping out the total.
    if (std::isnan(time))
        time = 0;
    const TempoLabelType type = timerType();
    if (type == TempoLabelTypeStopWatch) {
        if (startCountDate) {
            // A paused count is measured to its pause instant, so that is where it clamps at zero.
            const bool paused = !counting() && pausedTime;
            const NSDate reference = paused ? *pausedTime : NSDate::date();
            const NSDate candidate = startCountDate->dateByAddingTimeInterval(-time);
            // An earlier start means a larger count. With 30 s counted and time = -50, the
            // candidate lies 20 s after the reference, so the start becomes the reference itself
            // and the count is 0.
            startCountDate = reference.timeIntervalSinceDate(candidate) <= 0 ? reference : candidate;
        }
    } else if (type == TempoLabelTypeCountDown) {
        // The total changes, not the elapsed time. If a counting label's new total is at or below
        // what has elapsed, the refresh inside this call ends the countdown.
        setCountDownTime(timeUserValue + time);
    }
    updateLabel();
}

double TempoLabel::getTimeCounted() const
{
    if (!startCountDate)
        return 0;
    const NSDate now = NSDate::date();
    double counted = now.timeIntervalSinceDate(*startCountDate);
    // Subtracting the time since the pause leaves pause minus start. With start 100, pause 130 and
    // now 200, that is 100 - 70 = 30, however late it is asked.
    if (pausedTime)
        counted -= now.timeIntervalSinceDate(*pausedTime);
    return counted;
}

double TempoLabel::getTimeRemaining() const
{
    // Not clamped: it can fall below 0 when read between the moment the total runs out and the
    // tick that notices. An idle countdown gives its full total.
    return timerType() == TempoLabelTypeCountDown ? timeUserValue - getTimeCounted() : 0;
}

double TempoLabel::getCountDownTime() const
{
    return timerType() == TempoLabelTypeCountDown ? timeUserValue : 0;
}

void TempoLabel::stopTimer()
{
    std::shared_ptr<NSTimer> timer;
    {
        std::lock_guard lock(atomicMutex_);
        // The timer is taken out under the lock but invalidated outside it, because invalidating
        // can release objects whose code calls back into the locked accessors. The move leaves
        // timer_ null, so a repeated call does nothing.
        timer = std::move(timer_);
    }
    if (timer)
        timer->invalidate();
}

void TempoLabel::start()
{
    // stopTimer() may drop the old timer's hold on the label, which could be the last one.
    auto keepAlive = self<TempoLabel>();
    stopTimer();

    const double interval = timeFormat().find(u"SS") != std::u16string::npos ? kFastTick : kTick;
    auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(interval, keepAlive,
                                                                                      &TempoLabel::updateLabel, nullptr, true);
    setTimer(timer);
    NSRunLoop::currentRunLoop()->addTimerForMode(timer, NSRunLoopCommonModes);

    const NSDate now = NSDate::date();
    if (!startCountDate) {
        startCountDate = now;
        // Reached with a positive value when a stopwatch has one stored but no start instant, as
        // after setCountDownTime() on an idle stopwatch.
        if (timerType() == TempoLabelTypeStopWatch && timeUserValue > 0)
            startCountDate = startCountDate->dateByAddingTimeInterval(-timeUserValue);
    }
    if (pausedTime) {
        const double counted = pausedTime->timeIntervalSinceDate(*startCountDate);
        // The start moves forward by the length of the pause: start 100, pause 130 and now 200
        // give 170, so the count resumes at 30.
        startCountDate = now.dateByAddingTimeInterval(-counted);
        pausedTime.reset();
    }
    // Must be set before fire(), whose refresh handles a countdown's end only while counting. A
    // countdown with total 0 therefore ends inside start().
    counting_.store(true);
    timer->fire();
}

void TempoLabel::startWithEndingBlock(EndedBlock block)
{
    // Stored first, because start() itself can finish a countdown of 0 and run the block.
    setEndedBlock(std::move(block));
    start();
}

void TempoLabel::pause()
{
    // A second pause() would otherwise move the pause instant later and add the idle gap to the
    // count.
    if (!counting())
        return;
    auto keepAlive = self<TempoLabel>(); // the timer may hold the last reference
    stopTimer();
    counting_.store(false);
    pausedTime = NSDate::date();
}

void TempoLabel::reset()
{
    pausedTime.reset();
    if (timerType() == TempoLabelTypeStopWatch)
        timeUserValue = 0;
    // When not counting, the start instant must go along with the pause instant. If it stayed,
    // updateLabel() would measure up to now and the shown time would move with each refresh.
    if (counting())
        startCountDate = NSDate::date();
    else
        startCountDate.reset();
    updateLabel();
}

void TempoLabel::removeFromSuperview()
{
    // Both the timer and the parent view may be holding the label, and both let go below.
    auto keepAlive = self<TempoLabel>();
    stopTimer();
    UILabel::removeFromSuperview();
}

// --- The refresh ----------------------------------------------------------------------------

void TempoLabel::updateLabel()
{
    // The timer, the delegate or the ending block may drop the last other reference to us.
    auto keepAlive = self<TempoLabel>();

    // A paused label measures its count to the pause instant, so what it shows stays frozen
    // whatever refreshes it (a format change, an added time) until it starts again.
    const bool paused = !counting() && startCountDate && pausedTime;
    double elapsed = 0;
    if (startCountDate)
        elapsed = (paused ? *pausedTime : NSDate::date()).timeIntervalSinceDate(*startCountDate);

    const TempoLabelType type = timerType();
    std::optional<NSDate> shown;
    bool ended = false;
    if (type == TempoLabelTypeStopWatch) {
        // 3725 s elapsed becomes epoch + 3725, which the default format prints as 01:02:05.
        shown = date1970.dateByAddingTimeInterval(elapsed);
        if (auto delegate = delegate_.lock())
            delegate->timerLabelCountingToTimertype(*this, elapsed, type);
    } else if (counting()) {
        if (auto delegate = delegate_.lock())
            delegate->timerLabelCountingToTimertype(*this, timeUserValue - elapsed, type);
        if (elapsed >= timeUserValue) {
            // The label is back to idle before any callback runs at the end, so a callback may
            // call start() for a fresh countdown, and a refresh made from one does not end the
            // same countdown twice.
            stopTimer();
            counting_.store(false);
            startCountDate.reset();
            pausedTime.reset();
            // The last tick usually comes slightly late. Total minus elapsed would then lie before
            // the epoch and print as 23:59:59, so zero is set outright.
            shown = date1970;
            ended = true;
        } else if (timeToCountOff) {
            shown = timeToCountOff->dateByAddingTimeInterval(-elapsed);
        }
    } else if (timeToCountOff) {
        // Not counting: the full total, or what was left when it was paused.
        shown = paused ? std::max(timeToCountOff->dateByAddingTimeInterval(-elapsed), date1970) : *timeToCountOff;
    }

    showTime(shown, elapsed, type, ended);

    if (!ended)
        return;
    if (auto delegate = delegate_.lock())
        delegate->timerLabelFinshedCountDownTimerWithTime(*this, timeUserValue);
    // This is a copy, so the block may replace itself through setEndedBlock() while it runs. It
    // stays stored and runs again when a later countdown ends.
    if (EndedBlock block = endedBlock())
        block(timeUserValue);
    // Read after the callbacks, so they can still change the setting. The reset replaces the zero
    // on display with the full total.
    if (resetTimerAfterFinish())
        reset();
}

std::optional<std::u16string> TempoLabel::formatted(const std::optional<NSDate>& instant)
{
    const auto& formatter = dateFormatter(); // built by the first refresh, with or without a time
    if (!instant)
        return std::nullopt;
    return formatter->stringFromDate(*instant);
}

void TempoLabel::showTime(const std::optional<NSDate>& shown, double elapsed, TempoLabelType type, bool ended)
{
    // `elapsed` was measured before an ending countdown cleared its state, so 90 - 90.05 still
    // clamps to 0 here.
    const double customTime = type == TempoLabelTypeStopWatch ? elapsed : std::max(timeUserValue - elapsed, 0.0);

    // The delegate's own text wins over everything; an empty answer falls back to the bare time.
    if (auto delegate = delegate_.lock()) {
        if (auto custom = delegate->timerLabelCustomTextToDisplayAtTime(*this, customTime)) {
            // Returning here skips the unwrapped-hour and text-range forms as well, even when the
            // custom text is empty.
            setText(!custom->empty() ? std::move(custom) : formatted(shown));
            return;
        }
    }
    // Locked again because the call above may have released or replaced the delegate.
    if (auto delegate = delegate_.lock()) {
        if (auto custom = delegate->timerLabelCustomAttributedTextToDisplayAtTime(*this, customTime)) {
            if (*custom && (*custom)->length() > 0)
                setAttributedText(*custom);
            else
                setText(formatted(shown));
            return;
        }
    }
    if (shouldCountBeyondHHLimit_)
        showBeyondHourLimit(shown, type, ended);
    else if (textRange_.length > 0)
        showInTextRange(shown);
    else
        setText(formatted(shown));
}

// The formatter's hour fields wrap at 24, so they become a placeholder that no pattern letter
// matches, and the whole hours are written in afterwards. The pattern is swapped back at once so
// the one formatter serves every refresh.
void TempoLabel::showBeyondHourLimit(const std::optional<NSDate>& shown, TempoLabelType type, bool ended)
{
    const std::u16string& original = timeFormat();
    std::u16string& pattern = scratchPattern_; // reused, so a refresh allocates nothing for it
    pattern.assign(original);
    // "HH" goes before "H"; the other way round, each "HH" would become two placeholders and print
    // the hours twice. "HH:mm:ss" becomes "!!!*:mm:ss".
    replaceAll(pattern, u"HH", kHourPlaceholder);
    replaceAll(pattern, u"H", kHourPlaceholder);
    const auto& formatter = dateFormatter();
    formatter->setDateFormat(pattern);

    double counted;
    // After the end the start instant is gone and getTimeRemaining() would return the full total,
    // hence the explicit 0.
    if (type == TempoLabelTypeStopWatch)
        counted = getTimeCounted();
    else
        counted = ended ? 0 : getTimeRemaining();
    // 90125 s / 3600 is 25.03, so 25 is written, where the formatter's own hour field would show
    // 01.
    const std::int32_t hours = truncateToInt32(clampTime(counted) / kSecondsPerHour);

    std::optional<std::u16string> text = formatted(shown);
    if (text) {
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%02d", hours);
        const std::u16string hourText(digits, digits + n);
        replaceAll(*text, kHourPlaceholder, hourText);
    }
    setText(std::move(text));
    formatter->setDateFormat(original);
}

void TempoLabel::showInTextRange(const std::optional<NSDate>& shown)
{
    // The range is not adjusted after a replacement, so it should be as long as the formatted
    // time: location 6 and length 8 suit "Time: 00:00:00".
    const std::optional<std::u16string>& current = text();
    // Out-of-range requests, or nothing to put in, leave the text as it is.
    if (!shown || !current || !NSRangeFitsLength(textRange_, current->size()))
        return;
    std::u16string time = *formatted(shown);
    if (rangeAttributes_) {
        auto timeText = NSAttributedString::initWithStringAttributes(std::move(time), *rangeAttributes_);
        // Rebuilt from the plain text, so only the inserted time carries attributes.
        auto whole = NSMutableAttributedString::initWithString(*current);
        whole->replaceCharactersInRangeWithAttributedString(textRange_, *timeText);
        setAttributedText(whole);
    } else {
        std::u16string whole = *current;
        whole.replace(textRange_.location, textRange_.length, time);
        setText(std::move(whole));
    }
}
