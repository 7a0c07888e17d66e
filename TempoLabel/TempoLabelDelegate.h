#pragma once

#include "TempoLabelExport.h"
#include "TempoLabelType.h"

#include "foundation/NSAttributedString.h"

#include <memory>
#include <optional>
#include <string>

class TempoLabel;

// What a TempoLabel tells its delegate and asks of it. Every operation is optional: override only
// those you need. The notices do nothing by default; the two text operations return std::nullopt
// by default, meaning "not implemented", and an implemented one that has no text to give returns
// an empty text (or a null attributed text), which makes the label show the bare formatted time.
class TEMPO_LABEL_EXPORT TempoLabelDelegate {
public:
    virtual ~TempoLabelDelegate();

    // Every refresh of a stopwatch, and every refresh of a countdown while it counts: the counted
    // time (stopwatch) or the time remaining (countdown; 0 or slightly below on its last tick).
    virtual void timerLabelCountingToTimertype(TempoLabel& timerLabel, double time, TempoLabelType type);

    // Text to show in place of the formatted time. `time` is the counted time of a stopwatch, or
    // the time remaining of a countdown (never below 0).
    virtual std::optional<std::u16string> timerLabelCustomTextToDisplayAtTime(TempoLabel& timerLabel, double time);
    // Asked only when the plain form above is not implemented.
    virtual std::optional<std::shared_ptr<const NSAttributedString>> timerLabelCustomAttributedTextToDisplayAtTime(
        TempoLabel& timerLabel, double time);

    // Once, when a countdown ends, with its total.
    virtual void timerLabelFinshedCountDownTimerWithTime(TempoLabel& timerLabel, double countTime);
};
