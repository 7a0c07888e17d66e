/*
 * Both setters let the base class take the text before the callback runs, and setup() runs only
 * once a shared_ptr owns the label.
 */
#include "TerminalLabel.h"

std::shared_ptr<TerminalLabel> TerminalLabel::initWithTimerType(TempoLabelType type, std::function<void()> textChanged)
{
    auto label = std::make_shared<TerminalLabel>(PassKey<TerminalLabel>{}, type, std::move(textChanged));
    label->setup();
    return label;
}

void TerminalLabel::setText(std::optional<std::u16string> text)
{
    TempoLabel::setText(std::move(text));
    // Calling an empty std::function would throw.
    if (textChanged_)
        textChanged_();
}

void TerminalLabel::setAttributedText(std::shared_ptr<const NSAttributedString> text)
{
    TempoLabel::setAttributedText(std::move(text));
    if (textChanged_)
        textChanged_();
}
