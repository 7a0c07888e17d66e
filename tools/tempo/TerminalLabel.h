#pragma once

#include "TempoLabel/TempoLabel.h"
#include "foundation/PassKey.h"

#include <functional>
#include <memory>

// A TempoLabel that says when its text has been set, so the program can draw it.
class TerminalLabel final : public TempoLabel {
public:
    static std::shared_ptr<TerminalLabel> initWithTimerType(TempoLabelType type, std::function<void()> textChanged);

    void setText(std::optional<std::u16string> text) override;
    void setAttributedText(std::shared_ptr<const NSAttributedString> text) override;

    TerminalLabel(PassKey<TerminalLabel>, TempoLabelType type, std::function<void()> textChanged)
        : TempoLabel(CGRectZero, type), textChanged_(std::move(textChanged)) {}

private:
    std::function<void()> textChanged_;
};
