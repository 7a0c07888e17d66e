#pragma once

#include "TempoOptions.h"
#include "TerminalLabel.h"

#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"
#include "foundation/PassKey.h"

#include <memory>
#include <string>
#include <vector>

// The program: one label, keys from standard input, the text to standard output. On a terminal
// it redraws one line in place; otherwise it prints each new text on its own line.
class TempoApp final : public TempoLabelDelegate, public std::enable_shared_from_this<TempoApp> {
public:
    static std::shared_ptr<TempoApp> initWithOptions(TempoOptions options, bool interactive);
    TempoApp(PassKey<TempoApp>, TempoOptions options, bool interactive);

    // Sets the label up; with no terminal, starts at once.
    void launch();
    void handleKey(char key);
    // Ends the run loop; run() then returns `status`.
    void quit(int status);
    int exitStatus() const { return status_; }

    // Forgets the drawn line so the next draw repeats it (after the terminal was given back).
    void redraw();
    // The terminal's width, so the line is cut rather than wrapped; 0 when unknown.
    void setColumns(int columns);
    void finishOutput();
    // Stops the count, so its timer lets go of the label, and drops the label.
    void shutdown();
    std::string statsJSON() const;

    void timerLabelCountingToTimertype(TempoLabel& timerLabel, double time, TempoLabelType type) override;

private:
    void toggle();
    // False when no start was waiting.
    bool cancelPendingStart();
    void draw();
    void outputLost(int err);
    // The label's text[from, to) as UTF-8, bold where its attributes ask for it.
    std::string renderedText(std::size_t from, std::size_t to) const;
    std::string stateName() const;

    TempoOptions options_;
    bool interactive_;
    std::shared_ptr<TerminalLabel> label_;
    std::shared_ptr<NSRunLoop> loop_;
    std::shared_ptr<NSTimer> pendingStart_; // --to: the count begins when this fires
    std::string lastDrawn_;
    int columns_ = 0;
    bool launched_ = false;
    bool finished_ = false;
    int status_ = 0;

    // --stats: run-loop ticks and how late each fired.
    double wallStart_ = 0;
    double lastDeadline_ = -1;
    std::vector<double> lateness_;
};
