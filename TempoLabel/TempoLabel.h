#pragma once

#include "TempoLabelDelegate.h"
#include "TempoLabelExport.h"
#include "TempoLabelType.h"

#include "foundation/NSAttributedString.h"
#include "foundation/NSDate.h"
#include "foundation/NSDateFormatter.h"
#include "foundation/NSRange.h"
#include "foundation/NSTimer.h"
#include "foundation/PassKey.h"
#include "uikit/CGGeometry.h"
#include "uikit/UILabel.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class NSCoder;

// A label that shows a running time: a stopwatch counting up or a countdown counting down to zero.
//
// The count is never accumulated tick by tick: every figure is a difference of instants read from
// the clock (the start instant, the pause instant, now), so a late or skipped tick never makes it
// drift. The repeating timer only decides how often the text is refreshed: every 0.1 s, or every
// 0.01 s when the time format shows hundredths ("SS").
//
// States: Idle (not counting, no start instant), Counting (a timer scheduled on the run loop of
// the thread that called start, in the common modes so it also ticks while the user scrolls), and
// Paused (not counting, start and pause instants kept). A paused label shows its frozen count.
//
// While it ticks, the timer holds the label, so a counting label stays alive until it is paused,
// its countdown ends, or it is removed from its parent view.
//
// Threads: the label belongs to the thread that uses it, as every view does. Its timer fires on
// the run loop of the thread that called start(), so every refresh, delegate notice and ending
// block runs there, one at a time. Another thread may read five properties at any time: timer(),
// timerType(), counting(), resetTimerAfterFinish() and endedBlock(). They and their setters are
// atomic, so such a reader sees a whole value, the one before a change or the one after. Nothing
// else may be called from another thread.
class TEMPO_LABEL_EXPORT TempoLabel : public UILabel {
public:
    using EndedBlock = std::function<void(double countTime)>;

    // `label` is accepted and not used: the TempoLabel itself shows the time.
    static std::shared_ptr<TempoLabel> initWithFrameLabelAndTimerType(CGRect frame, std::shared_ptr<UILabel> label,
                                                                      TempoLabelType type);
    static std::shared_ptr<TempoLabel> initWithTimerType(TempoLabelType type);
    static std::shared_ptr<TempoLabel> initWithLabelAndTimerType(std::shared_ptr<UILabel> label, TempoLabelType type);
    static std::shared_ptr<TempoLabel> initWithLabel(std::shared_ptr<UILabel> label);
    static std::shared_ptr<TempoLabel> initWithFrame(CGRect frame);
    // Decodes the base label from an interface-file archive; nullptr when the archive is malformed.
    // The type is always the stopwatch.
    static std::shared_ptr<TempoLabel> initWithCoder(const NSCoder& coder);

    // --- Properties -------------------------------------------------------------------------

    std::shared_ptr<NSTimer> timer() const;
    void setTimer(std::shared_ptr<NSTimer> timer);

    // Built on first use (locale "en_GB", zone "GMT", pattern timeFormat()) and then reused.
    const std::shared_ptr<NSDateFormatter>& dateFormatter();
    // Stored as given: no locale, zone or pattern is applied to it.
    void setDateFormatter(std::shared_ptr<NSDateFormatter> formatter) { dateFormatter_ = std::move(formatter); }

    // Held weakly: once the delegate is gone the label acts as if it had none.
    std::shared_ptr<TempoLabelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TempoLabelDelegate> delegate) { delegate_ = std::move(delegate); }

    // A date pattern (Unicode date-field letters); reads as "HH:mm:ss" when none is set.
    const std::u16string& timeFormat();
    // An empty format leaves format and formatter as they are; either way the label refreshes.
    // The tick interval follows the new format from the next start().
    void setTimeFormat(std::u16string format);

    // When its length is above 0, the time replaces this range (UTF-16 code units) of the label's
    // current text instead of being the whole text. A range outside the text leaves it unchanged.
    NSRange textRange() const { return textRange_; }
    void setTextRange(NSRange range) { textRange_ = range; }

    // Attributes for the time put into textRange; passed through untouched.
    const std::optional<NSAttributeDictionary>& attributedDictionaryForTextInRange() const { return rangeAttributes_; }
    void setAttributedDictionaryForTextInRange(std::optional<NSAttributeDictionary> attributes)
    {
        rangeAttributes_ = std::move(attributes);
    }

    TempoLabelType timerType() const { return timerType_.load(); }
    void setTimerType(TempoLabelType type) { timerType_.store(type); }

    // True from start() until pause() or the end of a countdown.
    bool counting() const { return counting_.load(); }

    // When true, the end of a countdown is followed by reset().
    bool resetTimerAfterFinish() const { return resetTimerAfterFinish_.load(); }
    void setResetTimerAfterFinish(bool reset) { resetTimerAfterFinish_.store(reset); }

    // When true, the hour field shows whole hours without wrapping at 24. Refreshes.
    bool shouldCountBeyondHHLimit() const { return shouldCountBeyondHHLimit_; }
    void setShouldCountBeyondHHLimit(bool beyond);

    // Run once at the end of a countdown, with its total.
    EndedBlock endedBlock() const;
    void setEndedBlock(EndedBlock block);

    // --- Operations on the count ------------------------------------------------------------

    // A stopwatch preset: for t above 0 the label stands paused at t (and refreshes); otherwise
    // only the stored value becomes 0.
    void setStopWatchTime(double time);
    // The countdown total, clamped at 0. Refreshes.
    void setCountDownTime(double time);
    // A countdown total of the whole seconds from now to `date` (0 when under one second ahead).
    // The count itself begins at start().
    void setCountDownToDate(NSDate date);
    // Moves a stopwatch's count (never below zero) or adds to a countdown's total. Refreshes.
    void addTimeCountedByTime(double time);

    double getTimeCounted() const;
    double getTimeRemaining() const;
    double getCountDownTime() const;

    // Schedules a new timer (replacing any), resumes a paused count, and refreshes at once.
    void start();
    void startWithEndingBlock(EndedBlock block);
    void pause();
    // Back to zero (stopwatch, dropping its preset) or to the full total (countdown). A counting
    // label goes on counting from there.
    void reset();

    // The refresh: the timer's action, also run by the setters above.
    void updateLabel();

    // Stops the timer (the label then no longer ticks, though it still reads counting()), then
    // leaves the parent view.
    void removeFromSuperview() override;

    TempoLabel(PassKey<TempoLabel>, CGRect frame, TempoLabelType type) : TempoLabel(frame, type) {}
    ~TempoLabel() override;

protected:
    TempoLabel(CGRect frame, TempoLabelType type);
    // Sets the epoch and refreshes. Subclasses built through their own factory call it once.
    void setup();

    // The count's state, in the order the player's code has always seen it.
    double timeUserValue = 0;              // countdown total, or stopwatch preset; never negative
    std::optional<NSDate> startCountDate;  // the count runs from here: elapsed = now - start
    std::optional<NSDate> pausedTime;      // where the count was frozen
    NSDate date1970;                       // the epoch; a time T shows as the instant epoch + T
    std::optional<NSDate> timeToCountOff;  // epoch + countdown total

private:
    TEMPO_LABEL_HIDDEN void stopTimer();
    // Text for the shown instant, or none when there is no instant.
    TEMPO_LABEL_HIDDEN std::optional<std::u16string> formatted(const std::optional<NSDate>& instant);
    TEMPO_LABEL_HIDDEN void showTime(const std::optional<NSDate>& shown, double elapsed, TempoLabelType type, bool ended);
    TEMPO_LABEL_HIDDEN void showBeyondHourLimit(const std::optional<NSDate>& shown, TempoLabelType type, bool ended);
    TEMPO_LABEL_HIDDEN void showInTextRange(const std::optional<NSDate>& shown);

    // The five properties another thread may read: the three scalars are atomics, the timer and
    // the ending block (too big for an atomic) are copied in and out under this mutex.
    mutable std::mutex atomicMutex_; // guards timer_ and endedBlock_
    std::shared_ptr<NSTimer> timer_;
    std::shared_ptr<NSDateFormatter> dateFormatter_;
    std::weak_ptr<TempoLabelDelegate> delegate_;
    std::u16string timeFormat_;
    std::u16string scratchPattern_;
    NSRange textRange_;
    std::optional<NSAttributeDictionary> rangeAttributes_;
    std::atomic<TempoLabelType> timerType_;
    std::atomic<bool> counting_{false};
    std::atomic<bool> resetTimerAfterFinish_{false};
    bool shouldCountBeyondHHLimit_ = false;
    EndedBlock endedBlock_;
};
