/*
 * Gives the label tests a clock they can move by hand, a label whose protected count fields can be
 * seen, and a delegate that can be scripted. The clock scope in the fixture is in force before a
 * test makes its labels, and advancing it runs the ticks that fall due. Tests then compare text,
 * callbacks and the number of text sets.
 */
#pragma once

#include "TempoLabel/TempoLabel.h"
#include "foundation/PassKey.h"

#include "foundation/NSString.h"
#include "testing/NSManualClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A label that lets a test see its count fields and how often its text was set.
class ProbeLabel : public TempoLabel {
public:
    static std::shared_ptr<ProbeLabel> make(TempoLabelType type)
    {
        auto label = std::make_shared<ProbeLabel>(PassKey<ProbeLabel>{}, type);
        // Runs on the finished object, so text set during setup goes through the override below
        // and is counted.
        label->setup();
        return label;
    }
    ProbeLabel(PassKey<ProbeLabel>, TempoLabelType type) : TempoLabel(CGRectZero, type) {}

    // Calls made directly by a test count too, so tests compare with a value taken beforehand
    // rather than with an absolute number.
    void setText(std::optional<std::u16string> text) override
    {
        ++textSets;
        TempoLabel::setText(std::move(text));
    }

    bool hasStart() const { return startCountDate.has_value(); }
    bool hasPause() const { return pausedTime.has_value(); }
    // The total of a countdown, or the preset of a stopwatch.
    double userValue() const { return timeUserValue; }

    int textSets = 0;
};

// A delegate whose operations are implemented only when a test gives them a body.
struct ScriptedDelegate : TempoLabelDelegate {
    std::function<void(double, TempoLabelType)> countingTo;
    std::function<std::u16string(double)> customText;
    std::function<std::shared_ptr<const NSAttributedString>(double)> customAttributedText;
    std::function<void(double)> finished;

    void timerLabelCountingToTimertype(TempoLabel&, double time, TempoLabelType type) override
    {
        if (countingTo)
            countingTo(time, type);
    }
    // An absent optional means the operation is not implemented; an empty string is an answer, and
    // the label treats the two differently.
    std::optional<std::u16string> timerLabelCustomTextToDisplayAtTime(TempoLabel&, double time) override
    {
        return customText ? std::optional(customText(time)) : std::nullopt;
    }
    // Likewise has two levels: no optional when unimplemented, a null pointer inside it for an
    // implemented operation with nothing to show.
    std::optional<std::shared_ptr<const NSAttributedString>> timerLabelCustomAttributedTextToDisplayAtTime(TempoLabel&,
                                                                                                          double time) override
    {
        return customAttributedText ? std::optional(customAttributedText(time)) : std::nullopt;
    }
    void timerLabelFinshedCountDownTimerWithTime(TempoLabel&, double time) override
    {
        if (finished)
            finished(time);
    }
};

// The marker keeps a label without text apart from one whose text is empty.
inline std::string textOf(const UILabel& label)
{
    return label.text() ? NSString::toUTF8(*label.text()) : std::string("<none>");
}

struct TempoLabelTest : ::testing::Test {
    NSManualClock::Scope clock; // first, so every label below sees the manual clock
    void advance(double seconds) { clock.advance(seconds); }
};
