/*
 * Default answers for a delegate that overrides nothing: the notices are ignored, and the text
 * questions return std::nullopt, which makes showTime() go on to its next way of writing the time.
 */
#include "TempoLabelDelegate.h"

TempoLabelDelegate::~TempoLabelDelegate() = default;

void TempoLabelDelegate::timerLabelCountingToTimertype(TempoLabel&, double, TempoLabelType) {}

std::optional<std::u16string> TempoLabelDelegate::timerLabelCustomTextToDisplayAtTime(TempoLabel&, double)
{
    return std::nullopt;
}

std::optional<std::shared_ptr<const NSAttributedString>> TempoLabelDelegate::timerLabelCustomAttributedTextToDisplayAtTime(
    TempoLabel&, double)
{
    return std::nullopt;
}

void TempoLabelDelegate::timerLabelFinshedCountDownTimerWithTime(TempoLabel&, double) {}
