#include "TerminalGuard.h"

#include <csignal>
#include <initializer_list>
#include <cstdlib>
#include <unistd.h>

namespace {

// Plain globals: the fatal-signal handler may only touch what needs no locking.
int guardedFd = -1;
struct termios savedAttributes;
volatile sig_atomic_t rawActive = 0;

constexpr char kShowCursor[] = "\033[?25h";
constexpr char kHideCursor[] = "\033[?25l";

void restoreNow()
{
    if (!rawActive)
        return;
    rawActive = 0;
    ::tcsetattr(guardedFd, TCSAFLUSH, &savedAttributes);
    [[maybe_unused]] auto n = ::write(guardedFd, kShowCursor, sizeof kShowCursor - 1);
}

void onFatalSignal(int signal)
{
    restoreNow();
    // SA_RESETHAND put the default action back; raising again ends the process as it would have.
    ::raise(signal);
}

} // namespace

TerminalGuard::TerminalGuard(int fd) : fd_(fd)
{
    if (!::isatty(fd) || ::tcgetattr(fd, &savedAttributes) != 0)
        return;
    saved_ = true;
    guardedFd = fd;
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        ::sigaction(signal, &action, nullptr);
    std::atexit(restoreNow);
    enter();
}

TerminalGuard::~TerminalGuard()
{
    restore();
}

void TerminalGuard::enter()
{
    if (!saved_ || rawActive)
        return;
    struct termios raw = savedAttributes;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO); // ISIG stays: ^C and ^Z still signal
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0)
        return;
    rawActive = 1;
    active_ = true;
    [[maybe_unused]] auto n = ::write(fd_, kHideCursor, sizeof kHideCursor - 1);
}

void TerminalGuard::restore()
{
    restoreNow();
    active_ = false;
}
