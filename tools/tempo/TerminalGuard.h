#pragma once

#include <termios.h>

// Puts a terminal into key-at-a-time mode (no line editing, no echo, cursor hidden) and puts it
// back on every way out: destruction, exit(), and fatal signals (through an async-signal-safe
// handler that restores, then lets the signal take its course). Signals that end the program
// normally are the caller's to route here (see SignalPipe). One guard per process.
class TerminalGuard {
public:
    explicit TerminalGuard(int fd);
    ~TerminalGuard();
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    bool active() const { return active_; }
    // Leaves raw mode (before stopping on ^Z, or at exit) and re-enters it (on continuing).
    void restore();
    void enter();

private:
    int fd_;
    bool active_ = false;
    bool saved_ = false;
};
