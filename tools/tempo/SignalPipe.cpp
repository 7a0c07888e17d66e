/*
 * Each caught signal becomes one byte in a non-blocking pipe, and a run-loop source registered by
 * the constructor drains those bytes into the callback. A signal handler gets no context argument,
 * so the write end sits in a file-level variable and only the latest SignalPipe is fed.
 */
#include "SignalPipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace {

int writeEnd = -1;

void onSignal(int signal)
{
    // The write may change errno while the interrupted code has yet to read its own value, so that
    // value is put back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(writeEnd, &byte, 1);
    errno = saved;
}

} // namespace

void SignalPipe::catchSignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void SignalPipe::setDefault(int signal)
{
    ::signal(signal, SIG_DFL);
}

SignalPipe::SignalPipe(const std::vector<int>& signals, std::function<void(int)> handler)
    : loop_(NSRunLoop::currentRunLoop())
{
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    // Stored before the loop below installs onSignal, which would otherwise write to descriptor
    // -1.
    writeEnd = fds_[1];
    const int readEnd = fds_[0];
    source_ = loop_->addFileDescriptorSource(readEnd, POLLIN, [readEnd, handler = std::move(handler)](short) {
        unsigned char byte;
        // One wake-up may stand for several signals; O_NONBLOCK makes the read on an empty pipe
        // fail and end the loop.
        while (::read(readEnd, &byte, 1) == 1)
            handler(byte);
    });
    for (int signal : signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        catchSignal(signal);
    }
}

SignalPipe::~SignalPipe()
{
    loop_->removeSource(source_);
    ::close(fds_[0]);
    // The write end stays open: a late signal must find a valid descriptor, not a reused one.
}
