#include "extension/UNNotificationServiceHost.h"


#include "foundation/NSClassRegistry.h"
#include "foundation/NSDate.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"
#include "foundation/NSUUID.h"
#include "notifications/UNNotificationAttachment.h"
#include "notifications/UNNotificationContent.h"
#include "notifications/UNNotificationPayload.h"
#include "notifications/UNNotificationRequest.h"
#include "notifications/UNNotificationServiceExtension.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitDataError = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitSoftware = 70;
constexpr int kExitIOError = 74;

// Set while this thread is inside serviceExtensionTimeWillExpire: a content handed over then came
// from expiry, whichever request it belongs to.
thread_local int expiryDepth = 0;

const NSExtensionHostRegistration registration("usernotifications.service", &UNNotificationServiceHost::main);

} // namespace

struct UNNotificationServiceHost::Request {
    std::string identifier;
    std::shared_ptr<UNNotificationContent> original;
    DeliveryHandler delivered;
    NSDate started;
    std::shared_ptr<NSRunLoop> loop;
    std::weak_ptr<std::vector<std::shared_ptr<Request>>> registry;
    std::atomic<bool> claimed{false};
    std::shared_ptr<NSTimer> expiryTimer;
    std::shared_ptr<NSTimer> graceTimer;

    // Any thread. True for the first caller only.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }

    void stopTimers()
    {
        if (expiryTimer)
            std::exchange(expiryTimer, nullptr)->invalidate();
        if (graceTimer)
            std::exchange(graceTimer, nullptr)->invalidate();
    }

    // On the request's thread.
    void finish(std::shared_ptr<UNNotificationContent> content, Via via, const std::shared_ptr<Request>& self)
    {
        stopTimers();
        if (auto list = registry.lock())
            list->erase(std::remove(list->begin(), list->end(), self), list->end());
        Delivery delivery{identifier, std::move(content), via, NSDate::date().timeIntervalSinceDate(started)};
        DeliveryHandler handler = std::move(delivered);
        if (handler)
            handler(delivery);
    }
};

UNNotificationServiceHost::UNNotificationServiceHost(std::shared_ptr<UNNotificationServiceExtension> service, double timeLimit, double grace)
    : service_(std::move(service))
    , timeLimit_(timeLimit > 0.0 ? timeLimit : defaultTimeLimit)
    , grace_(grace >= 0.0 ? grace : defaultGrace)
    , outstanding_(std::make_shared<std::vector<std::shared_ptr<Request>>>())
{
}

UNNotificationServiceHost::~UNNotificationServiceHost()
{
    for (auto& request : *outstanding_) {
        request->claim();
        request->stopTimers();
        request->delivered = nullptr;
    }
}

std::size_t UNNotificationServiceHost::outstanding() const
{
    return outstanding_->size();
}

void UNNotificationServiceHost::submit(std::shared_ptr<UNNotificationRequest> request, bool mutableContent, DeliveryHandler delivered)
{
    auto state = std::make_shared<Request>();
    state->identifier = request ? request->identifier() : freshIdentifier();
    state->original = request ? request->content() : UNNotificationContent::contentWithFields({});
    state->delivered = std::move(delivered);
    state->started = NSDate::date();
    state->loop = NSRunLoop::currentRunLoop();
    state->registry = outstanding_;

    if (!mutableContent || !service_) {
        state->claim();
        state->finish(state->original, Via::Original, state);
        return;
    }
    outstanding_->push_back(state);

    // The handler and the timers hold the request weakly: once it is delivered nothing keeps it
    // alive, and a late call from a completer that kept the handler finds nothing to do.
    std::weak_ptr<Request> weak = state;
    auto loop = state->loop;
    UNNotificationContentHandler handler = [weak, loop](std::shared_ptr<UNNotificationContent> content) {
        auto live = weak.lock();
        if (!live || !content || !live->claim())
            return;
        const Via via = expiryDepth > 0 ? Via::Expiry : Via::Completer;
        // Copied now: the service may go on changing its working content after handing it over.
        auto shown = content->copy();
        loop->performBlock([live, shown = std::move(shown), via] { live->finish(shown, via, live); });
    };

    const double grace = grace_;
    auto service = service_;
    state->expiryTimer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(timeLimit_, false, [weak, service, grace](NSTimer&) {
        auto live = weak.lock();
        if (!live || live->claimed.load(std::memory_order_acquire))
            return;
        live->expiryTimer = nullptr;
        ++expiryDepth;
        service->serviceExtensionTimeWillExpire();
        --expiryDepth;
        if (live->claimed.load(std::memory_order_acquire))
            return;
        live->graceTimer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(grace, false, [weak](NSTimer&) {
            auto late = weak.lock();
            if (!late)
                return;
            late->graceTimer = nullptr;
            if (late->claim())
                late->finish(late->original, Via::Original, late);
        });
    });

    service_->didReceiveNotificationRequestWithContentHandler(std::move(request), handler);
}

const char* UNNotificationServiceHost::nameOfVia(Via via)
{
    switch (via) {
    case Via::Completer: return "completer";
    case Via::Expiry: return "expiry";
    case Via::Original: return "original";
    }
    return "original";
}

std::string UNNotificationServiceHost::jsonForDelivery(const Delivery& delivery)
{
    using json = nlohmann::ordered_json;
    const UNNotificationContent::Fields fields = delivery.content ? delivery.content->fields() : UNNotificationContent::Fields{};
    json attachments = json::array();
    for (const auto& attachment : fields.attachments) {
        if (attachment)
            attachments.push_back({{"identifier", attachment->identifier()}, {"path", attachment->path()}, {"type", attachment->type()}});
    }
    json line = {
        {"identifier", delivery.identifier},
        {"title", fields.title},
        {"subtitle", fields.subtitle},
        {"body", fields.body},
        {"badge", fields.badge ? json(*fields.badge) : json(nullptr)},
        {"sound", fields.sound ? json(*fields.sound) : json(nullptr)},
        {"category", fields.categoryIdentifier},
        {"threadIdentifier", fields.threadIdentifier},
        {"attachments", std::move(attachments)},
        {"via", nameOfVia(delivery.via)},
    };
    // Invalid UTF-8 from a payload's strings is replaced rather than making the line unprintable.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string UNNotificationServiceHost::freshIdentifier()
{
    return NSUUID::UUID().UUIDString();
}

namespace {

const char* usage =
    "usage: %s [--payload FILE] [--time-limit SECONDS]\n"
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
    "  --payload FILE        read payloads from FILE instead of standard input\n"
    "  --time-limit SECONDS  time granted to each request (default 30); the service is then told its\n"
    "                        time will expire, and after a grace of up to 1 s the original is shown\n"
    "  -h, --help            show this help\n"
    "      --version         show the extension's version\n"
    "\n"
    "Prints one JSON object per request, in order: identifier, title, subtitle, body, badge, sound,\n"
    "category, threadIdentifier, attachments [{identifier, path, type}] and via (\"completer\",\n"
    "\"expiry\" or \"original\").\n"
    "Exit status: 0; 64 bad arguments; 65 a payload was refused; 66 FILE unreadable; 70 no service;\n"
    "74 the results could not be written.\n";

// Reads lines of at most `limit` bytes; a longer line is skipped and reported by its length.
class LineReader {
public:
    LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

    // False at the end of input. `tooLong` is set (and `line` empty) for an over-long line.
    bool next(std::string& line, bool& tooLong, std::size_t& length)
    {
        line.clear();
        tooLong = false;
        length = 0;
        bool any = false;
        while (true) {
            if (pos_ == end_) {
                if (eof_ || !fill())
                    return any;
            }
            any = true;
            const char* start = buffer_ + pos_;
            const char* stop = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            const std::size_t chunk = stop ? static_cast<std::size_t>(stop - start) : end_ - pos_;
            length += chunk;
            if (!tooLong) {
                if (line.size() + chunk > limit_ + 1) { // +1: room for a '\r' before the newline
                    tooLong = true;
                    line.clear();
                } else {
                    line.append(start, chunk);
                }
            }
            pos_ += chunk;
            if (stop) {
                ++pos_;
                break;
            }
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            --length;
        }
        if (!tooLong && line.size() > limit_)
            tooLong = true;
        return true;
    }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

private:
    bool fill()
    {
        while (true) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n > 0) {
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error_ = errno;
            eof_ = true;
            return false;
        }
    }

    int fd_;
    std::size_t limit_;
    char buffer_[65536];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

bool blank(const std::string& line)
{
    return std::all_of(line.begin(), line.end(), [](unsigned char c) { return c == ' ' || c == '\t'; });
}

} // namespace

int UNNotificationServiceHost::main(const NSExtensionLaunch& launch)
{
    std::string program = launch.argc > 0 && launch.argv[0] ? launch.argv[0] : "VexoPushNotification";
    if (auto slash = program.rfind('/'); slash != std::string::npos)
        program = program.substr(slash + 1);
    auto complain = [&](int status, const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
        return status;
    };

    std::string payloadFile;
    double timeLimit = defaultTimeLimit;
    for (int i = 1; i < launch.argc; ++i) {
        std::string arg = launch.argv[i];
        std::string value;
        bool hasValue = false;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if (arg == "-h" || arg == "--help") {
            std::printf(usage, program.c_str());
            return 0;
        }
        if (arg.empty() || arg[0] != '-')
            return complain(kExitUsage, "unexpected argument '" + arg + "' (payloads are read with --payload FILE or from standard input)");
        if (arg != "--payload" && arg != "--time-limit")
            return complain(kExitUsage, "unknown option '" + arg + "' (try --help)");
        if (!hasValue) {
            if (i + 1 >= launch.argc)
                return complain(kExitUsage, "option " + arg + " needs a value");
            value = launch.argv[++i];
        }
        if (arg == "--payload") {
            if (value.empty())
                return complain(kExitUsage, "--payload wants a file name (or - for standard input)");
            payloadFile = value;
        } else {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0.0 || seconds > 86400.0)
                return complain(kExitUsage, "--time-limit wants a number of seconds above 0 and at most 86400, not '" + value + "'");
            timeLimit = seconds;
        }
    }

    const NSPropertyList* principal = launch.extension ? launch.extension->objectForKey("NSExtensionPrincipalClass") : nullptr;
    if (!principal || !principal->stringValue())
        return complain(kExitSoftware, "Info.plist names no NSExtensionPrincipalClass");
    auto service = std::dynamic_pointer_cast<UNNotificationServiceExtension>(NSClassRegistry::instantiate(*principal->stringValue()));
    if (!service)
        return complain(kExitSoftware, "principal class \"" + *principal->stringValue() + "\" is not a notification service extension");

    int fd = STDIN_FILENO;
    if (!payloadFile.empty() && payloadFile != "-") {
        fd = ::open(payloadFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return complain(kExitNoInput, "cannot read " + payloadFile + ": " + std::strerror(errno));
    }
    const std::string source = fd == STDIN_FILENO ? std::string("standard input") : payloadFile;

    int status = 0;
    {
        UNNotificationServiceHost host(service, timeLimit, std::min(defaultGrace, timeLimit));
        auto loop = NSRunLoop::currentRunLoop();
        LineReader reader(fd, UNNotificationPayload::maximumSize);
        std::string line;
        bool tooLong = false;
        std::size_t length = 0;
        for (std::size_t number = 1; reader.next(line, tooLong, length); ++number) {
            const std::string where = source + ", line " + std::to_string(number) + ": ";
            if (tooLong) {
                complain(0, where + "payload of " + std::to_string(length) + " bytes is over the " +
                                std::to_string(UNNotificationPayload::maximumSize) + "-byte limit");
                status = kExitDataError;
                continue;
            }
            if (blank(line))
                continue;
            std::string error;
            auto payload = UNNotificationPayload::payloadWithJSON(line, &error);
            if (!payload) {
                complain(0, where + error);
                status = kExitDataError;
                continue;
            }
            auto request = UNNotificationRequest::requestWithIdentifierContentTrigger(
                payload->requestIdentifier().value_or(freshIdentifier()), payload->content());
            bool done = false;
            host.submit(request, payload->isMutableContent(), [&](const Delivery& delivery) {
                std::string out = jsonForDelivery(delivery);
                out += '\n';
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fflush(stdout);
                done = true;
            });
            while (!done)
                loop->runModeBeforeDate(NSDefaultRunLoopMode, NSDate::distantFuture());
        }
        if (reader.failed()) {
            complain(0, "cannot read " + source + ": " + std::strerror(reader.error()));
            status = kExitNoInput;
        }
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return complain(kExitIOError, "cannot write the results");
    return status;
}
