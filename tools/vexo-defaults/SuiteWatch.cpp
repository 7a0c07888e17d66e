/*
 * Prints a suite's changes as JSON lines from inside the current run loop until a signal or a
 * failed write stops it. Signals arrive through a descriptor source and changes through a
 * notification observer; both end the wait by stopping the loop, after which run() undoes its
 * setup and returns the status the observer may have set.
 */
#include "SuiteWatch.h"

#include "PropertyListJSON.h"

#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSStandardStreams.h"
#include "foundation/NSUserDefaults.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

int SuiteWatch::run(const std::shared_ptr<NSUserDefaults>& suite, const std::optional<std::string>& key)
{
    // The ending signals are read from a descriptor, so the run loop ends its pass and the
    // process ends as after any other command.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    // Blocking comes first: an unblocked SIGINT or SIGTERM would take its default action and kill
    // the process instead of waiting to be read.
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("vexo-defaults: cannot wait for ^C");
        return 71;
    }
    auto loop = NSRunLoop::currentRunLoop();
    const auto source = loop->addFileDescriptorSource(signals, POLLIN, [&loop, signals](short) {
        signalfd_siginfo received{};
        // Empties the descriptor, as both signals may be pending; SFD_NONBLOCK makes the last read
        // fail rather than hang.
        while (::read(signals, &received, sizeof received) == sizeof received) {
        }
        loop->stop();
    });

    int status = 0;
    auto observer = NSNotificationCenter::defaultCenter()->addObserverForNameObjectUsingBlock(
        NSUserDefaultsDidChangeNotification, suite, [&](const NSNotification& notification) {
            auto keys = notification.userInfo.find(NSUserDefaultsChangedKeysKey);
            if (keys == notification.userInfo.end() || !keys->second.arrayValue())
                return;
            std::string lines;
            for (const auto& changed : *keys->second.arrayValue()) {
                if (!changed.stringValue() || (key && *changed.stringValue() != *key))
                    continue;
                const std::string& name = *changed.stringValue();
                std::string error;
                auto value = suite->objectForKey(name, &error);
                // No value and no error means the key was removed, printed as null below; an error
                // costs only this key's line.
                if (!value && !error.empty()) {
                    std::fprintf(stderr, "vexo-defaults: cannot read \"%s\" in %s: %s\n", name.c_str(), suite->suiteName().c_str(), error.c_str());
                    continue;
                }
                lines += "{\"key\": " + PropertyListJSON::write(NSPropertyList::string(name), false) +
                         ", \"value\": " + (value ? PropertyListJSON::write(*value, false) : "null") + "}\n";
            }
            if (lines.empty())
                return;
            // The flush sends lines out at once even into a pipe, where stdout is fully buffered,
            // and brings write errors to light here.
            if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "vexo-defaults: cannot write to standard output: %s\n", NSStandardStreams::reasonForError(errno).c_str());
                status = NSStandardStreams::kExitIOError;
                loop->stop();
            }
        });
    loop->run();
    // The block holds references to this function's locals, so the observer goes before they do.
    observer.reset();
    loop->removeSource(source);
    ::close(signals);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    return status;
}
