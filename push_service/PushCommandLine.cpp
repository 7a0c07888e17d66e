// VexoPushNotification's command line: payloads read from a file, standard input or a UnifiedPush
// distributor, each delivery printed or shown, and signals that hand over what is outstanding.
// The host beside it keeps the requests, their time limits and their delivery.
#include "ExitStatus.h"
#include "OptionParser.h"

#include "extension/UNNotificationPresenter.h"
#include "extension/UNNotificationServiceHost.h"
#include "extension/UNUnifiedPushReceiver.h"

#include "foundation/NSClassRegistry.h"
#include "foundation/NSDate.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"
#include "notifications/UNNotificationServiceExtension.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

// The usage text below spells these statuses out as plain numbers, so a changed value has to be
// changed there too.
constexpr int kExitUsage = ExitStatus::Usage;
constexpr int kExitDataError = ExitStatus::DataError;
constexpr int kExitNoInput = ExitStatus::NoInput;
constexpr int kExitUnavailable = ExitStatus::Unavailable;
constexpr int kExitSoftware = ExitStatus::Software;
constexpr int kExitOSError = ExitStatus::OSError;
constexpr int kExitIOError = ExitStatus::IOError;

// How long --unifiedpush-endpoint waits for the distributor to send the endpoint.
constexpr double kEndpointWait = 10.0;

// Seconds with nothing received and nothing in flight before a connector ends; tests shorten it
// through VEXO_PUSH_IDLE_SECONDS.
double idleTime()
{
    // The whole text must be one finite number above zero: "2.5" is taken, while "", "5s", "inf"
    // and "-1" fall through to the default without a message.
    if (const char* text = std::getenv("VEXO_PUSH_IDLE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0.0)
            return seconds;
    }
    return UNUnifiedPushReceiver::defaultIdleSeconds;
}

// The host's names, as the command line uses them throughout.
using Delivery = UNNotificationServiceHost::Delivery;
using ServiceFactory = UNNotificationServiceHost::ServiceFactory;
constexpr double defaultTimeLimit = UNNotificationServiceHost::defaultTimeLimit;
constexpr double defaultGrace = UNNotificationServiceHost::defaultGrace;
constexpr auto freshIdentifier = &UNNotificationServiceHost::freshIdentifier;
constexpr auto jsonForDelivery = &UNNotificationServiceHost::jsonForDelivery;

// This is a printf format, not plain text: its three %s each take the program's name, so the call
// that prints it passes the name three times, and a literal percent sign would have to be doubled.
const char* usage =
    "usage: %s [--payload FILE] [--time-limit SECONDS] [--deliver json|desktop|both]\n"
    "       %s --unifiedpush [--time-limit SECONDS] [--deliver json|desktop|both]\n"
    "       %s --unifiedpush-endpoint\n"
    "\n"
    "Passes remote notification payloads through the notification service extension and prints\n"
    "what would be shown.\n"
    "\n"
    "Payloads are JSON objects, one per line, read from FILE or from standard input: \"aps\" holds\n"
    "alert (a string, or title/subtitle/body), badge, sound, category, thread-id and mutable-content;\n"
    "every other key goes into the user info (\"request-id\" names the request, \"media-url\" names\n"
    "media to attach). Only payloads with mutable-content 1 go through the service. A payload over\n"
    "4096 bytes, or that is not a JSON object, is refused with a line on standard error.\n"
    "\n"
    "Requests run side by side, each with a service object of its own, up to 64 at once; the next\n"
    "payload is read while earlier ones are still being completed, and later ones wait for a place.\n"
    "\n"
    "  --payload FILE        read payloads from FILE instead of standard input\n"
    "  --deliver MODE        where deliveries go: json (default), one JSON line each on standard\n"
    "                        output; desktop, a notification from the desktop's notification server\n"
    "                        (a delivery it cannot take is written as its JSON line instead); both\n"
    "  --unifiedpush         take payloads from a UnifiedPush distributor on the session bus instead,\n"
    "                        as the connector com.example.vexo.VexoPushNotification; ends after 30 s\n"
    "                        with nothing received and nothing in flight\n"
    "  --unifiedpush-endpoint  register with the distributor and print the endpoint that the\n"
    "                        player's server pushes to\n"
    "  --time-limit SECONDS  time granted to each request from its start (default 30); the service\n"
    "                        is then told its time will expire, and after a grace of up to 1 s the\n"
    "                        original is shown\n"
    "  -h, --help            show this help\n"
    "      --version         show the extension's version\n"
    "\n"
    "Prints one JSON object per request as it is delivered (so in the order of delivery, not of\n"
    "input): identifier, title, subtitle, body, badge, sound, category, threadIdentifier,\n"
    "attachments [{identifier, path, type}] and via (\"completer\", \"expiry\" or \"original\").\n"
    "On SIGTERM, SIGINT or SIGHUP no more payloads are read and every request not yet delivered is\n"
    "handed over as if its time had run out; a second signal cuts the grace short.\n"
    "With --unifiedpush, a message for another token or that is no payload is ignored (told on\n"
    "standard error when VEXO_PUSH_VERBOSE=1).\n"
    "Exit status: 0; 64 bad arguments; 65 a payload was refused; 66 FILE unreadable; 69 no session\n"
    "bus, no notification server for --deliver desktop or both, no distributor or a refused\n"
    "registration; 70 no service; 71 a system resource ran out; 74 the results could not be\n"
    "written; 128 + the signal's number (129 SIGHUP, 130 SIGINT, 143 SIGTERM) when a signal\n"
    "stopped it, after every delivery; 141 when the reader of standard output went away, after\n"
    "every delivery.\n";

// Splits the bytes read into lines of at most `limit` bytes; a longer line is refused by its length
// without being kept. A line that lies whole in the bytes fed is handed on where it lies; only one
// that spans two reads is copied.
class LineSplitter {
public:
    // What one input line looks like to the callback. The text points into the caller's read
    // buffer or into pending_, so it is valid only during the call and must be copied to outlast
    // it.
    struct Line {
        // Counted from 1 over every line, blank and refused ones too, so that it matches the line
        // numbers an editor shows.
        std::size_t number = 0;
        std::string_view text;
        bool tooLong = false;
        // Still the number of bytes counted when the line is too long and its text is empty, so
        // the complaint can name the size.
        std::size_t length = 0;
    };
    using Emit = std::function<void(const Line&)>;

    explicit LineSplitter(std::size_t limit) : limit_(limit) {}

    void feed(const char* data, std::size_t size, const Emit& emit)
    {
        while (size > 0) {
            const char* stop = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t chunk = stop ? static_cast<std::size_t>(stop - data) : size;
            std::string_view piece(data, chunk);
            // Marks that a line has begun, which finish() needs to know; end() clears it again, so
            // input that closes with a newline yields no extra empty line.
            any_ = true;
            length_ += chunk;
            if (!tooLong_) {
                // Once over the limit, the text gathered so far is dropped and its memory given
                // back. The rest of the line is only counted, so memory stays bounded however long
                // the line runs.
                if (length_ > limit_ + 1) { // +1: room for a '\r' before the newline
                    tooLong_ = true;
                    pending_.clear();
                    pending_.shrink_to_fit();
                } else if (!stop || !pending_.empty()) {
                    pending_.append(piece);
                    piece = pending_;
                }
            }
            data += chunk;
            size -= chunk;
            if (!stop)
                return;
            // Steps over the newline itself, which is counted in neither the chunk nor the length.
            ++data;
            --size;
            end(piece, emit);
        }
    }

    // The end of input: a last line without a newline still counts.
    void finish(const Emit& emit)
    {
        if (any_)
            end(pending_, emit);
    }

private:
    // Settles the line, emits it and resets the state for the next one. The text may be a view of
    // pending_, so pending_ is cleared only after the callback has returned.
    void end(std::string_view text, const Emit& emit)
    {
        Line line{++number_, text, tooLong_, length_};
        // A line ending of "\r\n" is accepted: the '\r' belongs to neither the text nor the
        // length.
        if (!line.tooLong && !line.text.empty() && line.text.back() == '\r') {
            line.text.remove_suffix(1);
            --line.length;
        }
        // Catches the one byte that feed() lets through. With a limit of 4096, a line of 4097
        // bytes passes if the last is '\r', since 4096 remain; without it, the line is refused
        // here.
        if (!line.tooLong && line.text.size() > limit_)
            line.tooLong = true;
        if (line.tooLong)
            line.text = {};
        emit(line);
        pending_.clear();
        tooLong_ = false;
        length_ = 0;
        any_ = false;
    }

    const std::size_t limit_;
    std::string pending_; // the start of a line that the bytes fed so far do not end
    std::size_t length_ = 0;
    bool tooLong_ = false;
    std::size_t number_ = 0;
    bool any_ = false;
};

// An empty line counts as blank too, because all_of is true for an empty range.
bool blank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](unsigned char c) { return c == ' ' || c == '\t'; });
}

// Turns SIGTERM, SIGINT and SIGHUP into something the run loop reads, for the life of the object.
// Blocked before any thread starts, so every later thread inherits the mask and the signals reach
// only the descriptor.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        for (int signo : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&set_, signo);
        // The signals have to be blocked for the descriptor to receive them; unblocked, they would
        // take their default action and end the process. The former mask is kept for the
        // destructor.
        if (::pthread_sigmask(SIG_BLOCK, &set_, &previous_) != 0)
            return;
        // Non-blocking, so that take() can be called until it returns 0 without ever hanging the
        // run loop.
        fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
        error_ = errno;
        // With no descriptor to read them, blocked signals would be lost to everyone, so the mask
        // goes back and they end the process as usual.
        if (fd_ < 0)
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    ~StopSignals()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            // Anything still pending keeps its ordinary meaning once unblocked.
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    // A copy would close the descriptor and restore the mask a second time.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // Meaningful only while fd() is negative.
    int error() const { return error_; }
    // The next signal received, or 0.
    int take() const
    {
        // One read takes one signal; an empty queue, or any other failure, comes back as 0 and
        // ends the caller's loop.
        signalfd_siginfo info {};
        const ssize_t n = ::read(fd_, &info, sizeof info);
        return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
    }

private:
    sigset_t set_ {};
    sigset_t previous_ {};
    int fd_ = -1;
    int error_ = 0;
};

// A reader of standard output that goes away ends the output, not the process: what is still
// outstanding is handed over first, so its downloads stop and leave no partial file behind.
class IgnoredBrokenPipe {
public:
    IgnoredBrokenPipe()
    {
        // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the
        // process. That errno reaches outputError below and becomes exit status 141, which is 128
        // + 13.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoredBrokenPipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    IgnoredBrokenPipe(const IgnoredBrokenPipe&) = delete;
    IgnoredBrokenPipe& operator=(const IgnoredBrokenPipe&) = delete;

private:
    struct sigaction previous_ {};
};

// Runs in three stages: the arguments and the principal class are checked, the run loop turns
// payloads into requests until the input has ended and nothing is outstanding, and then the exit
// status is chosen. The callbacks share the locals declared here by reference, so the order of
// declaration, and with it of destruction, matters.
int runNotificationService(const NSExtensionLaunch& launch)
{
    std::string program = launch.argc > 0 && launch.argv[0] ? launch.argv[0] : "VexoPushNotification";
    if (auto slash = program.rfind('/'); slash != std::string::npos)
        program = program.substr(slash + 1);
    // Returns the status it was given, so an error can be reported and returned in one statement.
    // Callers that go on afterwards pass 0 and ignore the result.
    auto complain = [&](int status, const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
        return status;
    };

    std::string payloadFile;
    double timeLimit = defaultTimeLimit;
    auto deliverMode = UNNotificationPresenter::Mode::JSON;
    bool unifiedPush = false;
    bool printEndpoint = false;
    bool help = false;
    OptionParser parser(program);
    parser.flag({"--help", "-h"}, [&] {
            help = true;
            parser.stop();
        })
        .flag({"--unifiedpush"}, [&] { unifiedPush = true; })
        .flag({"--unifiedpush-endpoint"}, [&] { printEndpoint = true; })
        .value({"--deliver"}, [&](const std::string& value) {
            // A UsageError thrown from this or any other option handler ends up in the catch
            // around parse() and becomes the usage exit status.
            const auto mode = UNNotificationPresenter::modeNamed(value);
            if (!mode)
                throw UsageError("--deliver wants json, desktop or both, not '" + value + "'");
            deliverMode = *mode;
        })
        .value({"--payload"}, [&](const std::string& value) {
            if (value.empty())
                throw UsageError("--payload wants a file name (or - for standard input)");
            payloadFile = value;
        })
        .value({"--time-limit"}, [&](const std::string& value) {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            // The conversion must use up the whole value: "0.5" and "86400" are taken, while
            // "30s", "0", "nan" and "1e999", which overflows and sets errno, are refused.
            if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0.0 || seconds > 86400.0)
                throw UsageError("--time-limit wants a number of seconds above 0 and at most 86400, not '" + value + "'");
            timeLimit = seconds;
        })
        .arguments([](const std::string& word) {
            throw UsageError("unexpected argument '" + word + "' (payloads are read with --payload FILE or from standard input)");
        });
    try {
        // Skips the program's name. The min keeps the range empty, rather than reversed, when argc
        // is 0.
        parser.parse(std::vector<std::string>(launch.argv + std::min(launch.argc, 1), launch.argv + launch.argc));
    } catch (const UsageError& e) {
        return complain(kExitUsage, e.what());
    }
    if (help) {
        std::printf(usage, program.c_str(), program.c_str(), program.c_str());
        return 0;
    }

    const bool connector = unifiedPush || printEndpoint;
    // An explicit "--payload -" is refused here as well, since only an option that was not given
    // leaves payloadFile empty.
    if (connector && !payloadFile.empty())
        return complain(kExitUsage, "--payload does not go with --unifiedpush: the payloads come from the distributor");

    const NSPropertyList* principal = launch.extension ? launch.extension->objectForKey("NSExtensionPrincipalClass") : nullptr;
    if (!principal || !principal->stringValue())
        return complain(kExitSoftware, "Info.plist names no NSExtensionPrincipalClass");
    const std::string principalClass = *principal->stringValue();
    // Each request gets a fresh instance of the principal class, as each extension instance would.
    ServiceFactory makeService = [principalClass] {
        // The cast yields null for an object of another type, which is how the check below tells a
        // wrong class.
        return std::dynamic_pointer_cast<UNNotificationServiceExtension>(NSClassRegistry::instantiate(principalClass));
    };
    // Makes one instance and drops it at once, so a wrong class name is reported before any
    // payload is read or any bus is contacted.
    if (!makeService())
        return complain(kExitSoftware, "principal class \"" + principalClass + "\" is not a notification service extension");

    StopSignals signals;
    // Only a warning: the run goes on, and further down no signal source is added to the loop.
    if (signals.fd() < 0)
        complain(0, std::string("cannot watch for SIGTERM, SIGINT and SIGHUP (") + std::strerror(signals.error()) +
                        "); they will end it without delivering what is outstanding");

    int fd = STDIN_FILENO;
    if (!payloadFile.empty() && payloadFile != "-") {
        fd = ::open(payloadFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return complain(errno == EMFILE || errno == ENFILE || errno == ENOMEM ? kExitOSError : kExitNoInput,
                            "cannot read " + payloadFile + ": " + std::strerror(errno));
    }
    const std::string source = fd == STDIN_FILENO ? std::string("standard input") : payloadFile;
    // Closes a file opened above on every way out, early returns included, and leaves standard
    // input alone.
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd != STDIN_FILENO)
                ::close(fd);
        }
    } closer{fd};

    int status = 0;
    // The first signal received; later ones do not replace it, so the exit status names the one
    // that began the stop.
    int stoppedBy = 0;
    IgnoredBrokenPipe brokenPipe;
    // Output is flushed once per pass of the loop: a pass's lines go out in one write, not in
    // pieces of a file system block.
    static char outputBuffer[1 << 16];
    // Has to come before anything is written to stdout. The buffer is static because the stream
    // goes on using it after this function has returned, up to the flush at exit.
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    int outputError = 0; // errno of the first line that could not be written
    bool unflushed = false; // lines written since the last flush
    {
        // This block ends before the exit status is chosen, so the presenter, host, receiver and
        // loop sources, whose callbacks write to the variables above, are gone by then.
        std::shared_ptr<NSRunLoop> loop;
        try {
            loop = NSRunLoop::currentRunLoop();
        } catch (const std::system_error& e) {
            return complain(kExitOSError, e.what());
        }
        UNNotificationPresenter presenter(
            deliverMode,
            [&](const std::string& line) {
                // After the first failure further lines are dropped, which keeps the errno of that
                // first failure. Deliveries still run their course, only unprinted.
                if (outputError)
                    return;
                errno = 0;
                // Clearing errno first tells a real error from a stale one; EIO stands in when the
                // library sets none.
                if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF)
                    outputError = errno ? errno : EIO;
                unflushed = true;
            },
            [&](const std::string& problem) { complain(0, problem); });
        // Declared ahead of deliver, which captures it by reference. It stays null when payloads
        // come from a file or standard input, and deliver then skips it.
        std::unique_ptr<UNUnifiedPushReceiver> receiver;
        auto deliver = [&](const Delivery& delivery) {
            presenter.present(delivery);
            if (receiver)
                receiver->touch();
        };
        // The grace is never longer than the time limit itself: with a limit of 0.5 s and a
        // default grace of 1 s, it is 0.5 s.
        UNNotificationServiceHost host(makeService, timeLimit, std::min(defaultGrace, timeLimit));
        LineSplitter splitter(UNNotificationPayload::maximumSize);
        // Turns one line into a request. A refused line sets the exit status but does not stop the
        // run, so the lines after it are still delivered.
        auto emit = [&](const LineSplitter::Line& line) {
            auto where = [&] { return source + ", line " + std::to_string(line.number) + ": "; };
            if (line.tooLong) {
                complain(0, where() + "payload of " + std::to_string(line.length) + " bytes is over the " +
                                std::to_string(UNNotificationPayload::maximumSize) + "-byte limit");
                status = kExitDataError;
                return;
            }
            if (blank(line.text))
                return;
            std::string error;
            auto payload = UNNotificationPayload::payloadWithJSON(line.text, &error);
            if (!payload) {
                complain(0, where() + error);
                status = kExitDataError;
                return;
            }
            const auto& named = payload->requestIdentifier();
            // The identifier is the payload's own if it names one, otherwise a fresh one.
            auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(named ? *named : freshIdentifier(), payload->content());
            host.submit(request, payload->isMutableContent(), deliver);
        };

        bool inputDone = false;
        // No more input: with a receiver, once every message it took in before giving up the bus
        // name has been handed on (they are queued ahead of this).
        bool ending = false;
        auto endInput = [&] {
            // Several paths lead here, such as repeated signals, the endpoint and lost output;
            // only the first has any effect.
            if (std::exchange(ending, true))
                return;
            if (!receiver) {
                inputDone = true;
                return;
            }
            receiver->stop();
            loop->performBlock([&] { inputDone = true; });
        };
        // The connector's handlers outlive the block that starts it: what they use is out here.
        std::shared_ptr<NSTimer> endpointTimer;
        const char* verbose = std::getenv("VEXO_PUSH_VERBOSE");
        const bool chatty = verbose && std::string_view(verbose) == "1";
        bool endpointShown = false;
        // Called by the receiver with a new endpoint and by the timer with a stored one. Whichever
        // comes first prints and ends the input, and the other does nothing. Without
        // --unifiedpush-endpoint, endpoints are ignored here.
        auto showEndpoint = [&](const std::string& endpoint) {
            if (!printEndpoint || std::exchange(endpointShown, true))
                return;
            std::printf("%s\n", endpoint.c_str());
            // Flushed right here because the loop flushes only lines marked in unflushed, which
            // this printf does not set.
            std::fflush(stdout);
            endInput();
        };
        if (connector) {
            const std::string bundle = launch.bundle ? launch.bundle->bundleIdentifier().value_or("") : "";
            // A bundle without an identifier falls back to fixed names, for the connector and for
            // the file that keeps its registration.
            const UNUnifiedPushConnector::Options options{bundle.empty() ? "com.example.vexo.VexoPushNotification" : bundle, "Vexo",
                                                          UNUnifiedPushRegistration::defaultPath(bundle.empty() ? "VexoPush" : bundle)};
            UNUnifiedPushReceiver::Handlers handlers;
            // Unlike a bad line of a file, a message that is no payload leaves the exit status as
            // it is and is mentioned only in verbose mode.
            handlers.message = [&](std::string message, std::string id) {
                std::string error;
                auto payload = UNNotificationPayload::payloadWithJSON(message, &error);
                if (!payload) {
                    if (chatty)
                        complain(0, "ignored message \"" + id + "\": " + error);
                    return;
                }
                const auto& named = payload->requestIdentifier();
                // The payload's own identifier comes first, then the id that came with the
                // message, and a fresh one only when both are missing.
                const std::string identifier = named ? *named : !id.empty() ? id : freshIdentifier();
                host.submit(UNNotificationRequest::requestWithIdentifierContentTrigger(identifier, payload->content()),
                            payload->isMutableContent(), deliver);
            };
            handlers.endpoint = showEndpoint;
            if (chatty)
                handlers.ignored = [&](const std::string& why) { complain(0, "ignored " + why); };
            handlers.warning = [&](const std::string& problem) { complain(0, problem); };
            handlers.busy = [&] { return host.outstanding() > 0; };
            // Goes straight to inputDone, without stopping the receiver through endInput(); the
            // loop below then leaves as soon as nothing is outstanding.
            handlers.idle = [&] { inputDone = true; };
            auto failure = UNUnifiedPushConnector::Failure::None;
            std::string error;
            receiver = UNUnifiedPushReceiver::start(options, idleTime(), handlers, &failure, &error);
            if (!receiver) {
                // A connector already running keeps the registration up to date in its file.
                if (printEndpoint && failure == UNUnifiedPushConnector::Failure::NameTaken) {
                    // The bus name is held by another connector, so its stored endpoint is printed
                    // and the run ends there. With no stored endpoint this falls through to the
                    // ordinary failure.
                    if (auto kept = UNUnifiedPushRegistration::registrationAtPath(options.registrationPath); kept && !kept->endpoint.empty()) {
                        std::printf("%s\n", kept->endpoint.c_str());
                        return std::fflush(stdout) == 0 ? 0 : kExitIOError;
                    }
                }
                return complain(kExitUnavailable, error);
            }
            if (printEndpoint) {
                // The distributor sends the endpoint after each registration; one kept from an
                // earlier run stands in if it does not.
                endpointTimer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(kEndpointWait, false, [&](NSTimer&) {
                    // The timer fires once, so the reference is dropped here and the clean-up
                    // after the loop has nothing left to invalidate.
                    endpointTimer = nullptr;
                    const auto kept = receiver->registration();
                    if (!kept.endpoint.empty())
                        return showEndpoint(kept.endpoint);
                    complain(0, "the UnifiedPush distributor " + kept.distributor + " sent no endpoint");
                    status = kExitUnavailable;
                    // Set by hand because nothing was printed: an endpoint that arrives after the
                    // failure was reported must not be shown any more.
                    endpointShown = true;
                    endInput();
                });
            }
        }
        NSRunLoop::SourceID reading = 0;
        std::vector<char> buffer(65536);
        // Does a single read per wake-up, so the loop can look at host.waiting() between reads and
        // pause the input when requests are queueing.
        auto readSome = [&](short) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                splitter.feed(buffer.data(), static_cast<std::size_t>(n), emit);
                return;
            }
            // Nothing was lost: the source stays in place and the loop calls again when there is
            // more to read.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            if (n < 0) {
                complain(0, "cannot read " + source + ": " + std::strerror(errno));
                status = kExitNoInput;
            }
            // Reached at the end of input and after a read error alike. The unfinished last line
            // has to be submitted before inputDone is set, or the loop could leave without it.
            splitter.finish(emit);
            inputDone = true;
        };
        auto stop = [&](short) {
            // Drains every pending signal. The first ends the input and expires the requests; one
            // more calls expireAll() again, which cuts the grace short.
            while (const int signo = signals.take()) {
                if (!stoppedBy)
                    stoppedBy = signo;
                endInput();
                host.expireAll();
            }
        };
        // The main run loop outlives this function: its sources here must not.
        struct Sources {
            NSRunLoop& loop;
            NSRunLoop::SourceID& reading;
            NSRunLoop::SourceID signals = 0;
            ~Sources()
            {
                if (reading)
                    loop.removeSource(reading);
                if (signals)
                    loop.removeSource(signals);
            }
        } sources{*loop, reading};
        if (signals.fd() >= 0)
            sources.signals = loop->addFileDescriptorSource(signals.fd(), POLLIN, stop, NSDefaultRunLoopMode);

        // Input is read only while no request waits for a place, so a long file never piles up in memory.
        bool outputLost = false;
        // Each pass flushes, reacts to lost output, adds or removes the input source, checks for
        // the end and only then waits. The check must come before the wait, which has no time
        // limit: with nothing outstanding, nothing might ever wake it.
        while (true) {
            // The lines of the last pass go out in one write, before the loop waits again.
            if (std::exchange(unflushed, false) && !outputError) {
                errno = 0;
                if (std::fflush(stdout) != 0)
                    outputError = errno ? errno : EIO;
            }
            // Nobody reads what is still to come: everything outstanding goes at once, grace and all.
            if (outputError && !std::exchange(outputLost, true)) {
                endInput();
                // Two calls do what two signals would: the first tells the services that their
                // time is up, the second skips the grace.
                host.expireAll();
                host.expireAll();
            }
            // A connector does not read the descriptor at all; its payloads arrive through the
            // receiver's handlers.
            const bool wantInput = !connector && !inputDone && host.waiting() == 0;
            if (wantInput && !reading)
                reading = loop->addFileDescriptorSource(fd, POLLIN, readSome, NSDefaultRunLoopMode);
            else if (!wantInput && reading)
                loop->removeSource(std::exchange(reading, 0));
            if (inputDone && host.outstanding() == 0)
                break;
            loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture());
        }
        // Still set when the endpoint came, or a signal arrived, before the wait was over. The
        // timer's block refers to locals, so it must not fire on a loop that outlives them.
        if (endpointTimer)
            endpointTimer->invalidate();
        // A status set earlier, such as the one for a refused payload, is kept in preference to
        // this.
        if (presenter.desktopFailed() && status == 0)
            status = kExitUnavailable;
    }
    // The order below is the order of precedence: lost output, then a signal, then whatever status
    // the run collected. A run with a refused payload that SIGTERM stopped therefore returns 128 +
    // 15 = 143, not 65.
    if (outputError == EPIPE)
        return 128 + SIGPIPE;
    if (outputError || std::fflush(stdout) != 0 || std::ferror(stdout))
        return complain(kExitIOError, "cannot write the results");
    if (stoppedBy)
        return 128 + stoppedBy;
    return status;
}

// Nothing in this code calls runNotificationService directly; it is reached through the pointer
// handed over here, under the extension point's name. Being at namespace scope, the object is
// constructed during static initialization.
const NSExtensionHostRegistration registration("usernotifications.service", &runNotificationService);

} // namespace
