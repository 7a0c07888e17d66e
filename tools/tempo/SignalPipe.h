#pragma once

#include "foundation/NSRunLoop.h"

#include <functional>
#include <vector>

// Routes signals into a run loop: the handler only writes the signal's number to a pipe, and the
// run loop reads it and calls `handler(signal)` on its own thread, where anything may be done.
// A signal that the program was started with ignored (nohup) stays ignored.
class SignalPipe {
public:
    SignalPipe(const std::vector<int>& signals, std::function<void(int)> handler);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Gives `signal` back its default action, or catches it again (for stopping on ^Z).
    static void setDefault(int signal);
    static void catchSignal(int signal);

private:
    int fds_[2] = {-1, -1};
    NSRunLoop::SourceID source_ = 0;
    std::shared_ptr<NSRunLoop> loop_;
};
