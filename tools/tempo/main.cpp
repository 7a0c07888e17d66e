// tempo: a stopwatch or countdown in the terminal, drawn by a TempoLabel on the real run loop.
#include "SignalPipe.h"
#include "TempoApp.h"
#include "TempoOptions.h"
#include "TerminalGuard.h"
#include "ExitStatus.h"
#include "VexoVersion.h"

#include "foundation/NSRunLoop.h"
#include "foundation/NSStandardStreams.h"

#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace {

int terminalColumns()
{
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Every signal whose default action ends the process and that can be caught, besides the fatal
// faults the terminal guard handles: each ends tempo through its normal way out, which gives the
// terminal back before the exit status says which signal it was.
std::vector<int> endingSignals()
{
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                                SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,  SIGIO,   SIGSTKFLT};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        signals.push_back(signal);
    return signals;
}

int run(int argc, char** argv)
{
    NSStandardStreams::holdClosedDescriptors();
    std::string error;
    auto options = TempoOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tempo: %s\n", error.c_str());
        return ExitStatus::Usage;
    }
    if (options->help) {
        std::fputs(TempoOptions::usage(), stdout);
        return NSStandardStreams::finish("tempo", 0);
    }
    if (options->version) {
        std::printf("tempo %s\n", VEXO_VERSION);
        return NSStandardStreams::finish("tempo", 0);
    }
    ::signal(SIGPIPE, SIG_IGN); // a reader that went away ends output, not the program

    const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    auto loop = NSRunLoop::currentRunLoop();
    auto app = TempoApp::initWithOptions(*options, interactive);

    // The signals are routed before the terminal leaves its normal mode, so no signal that
    // arrives in between can end tempo with the terminal still raw.
    std::optional<TerminalGuard> terminal;
    std::vector<int> routed = endingSignals();
    routed.insert(routed.end(), {SIGTSTP, SIGCONT, SIGWINCH});
    SignalPipe signals(routed, [&](int signal) {
        switch (signal) {
        case SIGWINCH:
            if (interactive)
                app->setColumns(terminalColumns());
            break;
        case SIGTSTP: // give the terminal back while stopped, take it again on continuing
            if (terminal)
                terminal->restore();
            app->finishOutput();
            SignalPipe::setDefault(SIGTSTP);
            ::raise(SIGTSTP);
            SignalPipe::catchSignal(SIGTSTP);
            break;
        case SIGCONT:
            if (interactive && terminal) {
                terminal->enter();
                app->redraw();
            }
            break;
        default:
            app->quit(ExitStatus::forSignal(signal));
        }
    });
    terminal.emplace(interactive ? STDIN_FILENO : -1);

    NSRunLoop::SourceID keys = 0;
    keys = loop->addFileDescriptorSource(STDIN_FILENO, POLLIN, [&](short) {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) { // end of input: no more keys, the count goes on
            loop->removeSource(keys);
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            app->handleKey(buffer[i]);
    });

    if (interactive)
        app->setColumns(terminalColumns());
    app->launch();
    loop->run();

    loop->removeSource(keys);
    app->finishOutput();
    terminal->restore();
    if (options->stats)
        std::fputs(app->statsJSON().c_str(), stderr);
    app->shutdown();
    return NSStandardStreams::finish("tempo", app->exitStatus());
}

} // namespace

int main(int argc, char** argv)
{
    // Whatever was unwound on the way here has given the terminal back.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("tempo: out of memory\n", stderr);
        return ExitStatus::OSError;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "tempo: %s\n", e.what());
        return ExitStatus::OSError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tempo: %s\n", e.what());
        return ExitStatus::Software;
    }
}
