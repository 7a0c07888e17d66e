// tempo: a stopwatch or countdown in the terminal, drawn by a TempoLabel on the real run loop.
#include "SignalPipe.h"
#include "TempoApp.h"
#include "TempoOptions.h"
#include "TerminalGuard.h"
#include "VexoVersion.h"

#include "foundation/NSRunLoop.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int terminalColumns()
{
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    auto options = TempoOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tempo: %s\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(TempoOptions::usage(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("tempo %s\n", VEXO_VERSION);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN); // a reader that went away ends output, not the program

    const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    auto loop = NSRunLoop::currentRunLoop();
    auto app = std::make_shared<TempoApp>(*options, interactive);
    TerminalGuard terminal(interactive ? STDIN_FILENO : -1);

    SignalPipe signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}, [&](int signal) {
        switch (signal) {
        case SIGWINCH:
            if (interactive)
                app->setColumns(terminalColumns());
            break;
        case SIGTSTP: // give the terminal back while stopped, take it again on continuing
            terminal.restore();
            app->finishOutput();
            SignalPipe::setDefault(SIGTSTP);
            ::raise(SIGTSTP);
            SignalPipe::catchSignal(SIGTSTP);
            break;
        case SIGCONT:
            if (interactive) {
                terminal.enter();
                app->redraw();
            }
            break;
        default:
            app->quit(128 + signal);
        }
    });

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
    terminal.restore();
    if (options->stats)
        std::fputs(app->statsJSON().c_str(), stderr);
    app->shutdown();
    return app->exitStatus();
}
