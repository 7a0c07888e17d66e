/*
 * Lets a service change a notification's content within a time limit and delivers the result, or
 * the original if none comes. submit delivers at once, queues, or calls start, which gives the
 * service a handler and then sets the expiry timer. Content from the service and the fallback to
 * the original compete for one claim, and the winner goes through finish, which calls the delivery
 * handler and lets startWaiting fill the free place. Only the claim is made for several threads:
 * the lists and timers have no lock and belong to the run loop's thread.
 */
#include "extension/UNNotificationServiceHost.h"

#include "extension/JSONLineWriter.h"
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace {

// Set while this thread is inside serviceExtensionTimeWillExpire: a content handed over then came
// from expiry, whichever request it belongs to.
thread_local int expiryDepth = 0;

} // namespace

// The state of one request that was started. While it runs, the host's list is what keeps it
// alive; its own links to the list and the host are weak, so they form no cycle and may outlive
// the host.
struct UNNotificationServiceHost::Request {
    std::string identifier;
    std::shared_ptr<UNNotificationContent> original;
    DeliveryHandler delivered;
    NSDate started;
    double grace = 0.0;
    std::shared_ptr<UNNotificationServiceExtension> service; // this request's own, until it is delivered
    std::weak_ptr<std::vector<std::shared_ptr<Request>>> registry;
    std::weak_ptr<UNNotificationServiceHost*> host;
    // Decides who delivers. The service may answer on another thread while a timer fires on this
    // one, and the exchange lets just one of them through.
    std::atomic<bool> claimed{false};
    std::shared_ptr<NSTimer> expiryTimer;
    std::shared_ptr<NSTimer> graceTimer;

    // Any thread. True for the first caller only.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    bool isClaimed() const { return claimed.load(std::memory_order_acquire); }

    // Each field is emptied before its timer is invalidated, so a second call finds nothing to do.
    void stopTimers()
    {
        if (expiryTimer)
            std::exchange(expiryTimer, nullptr)->invalidate();
        if (graceTimer)
            std::exchange(graceTimer, nullptr)->invalidate();
    }

    // On the request's thread: its time has run out. The service is told; if it gives nothing
    // back, the original is shown after the grace.
    void expire(const std::shared_ptr<Request>& self)
    {
        if (expiryTimer)
            std::exchange(expiryTimer, nullptr)->invalidate();
        // A running grace timer means the service was told before, so it is not told twice.
        if (isClaimed() || graceTimer)
            return;
        // The local copy keeps the service alive during the call, even if the request is finished
        // inside it and lets go of its own.
        if (auto told = service) {
            // Counted up only around this call, so a handler that runs inside it on this thread
            // marks its content as coming from expiry. An answer given later during the grace
            // counts as the completer's.
            ++expiryDepth;
            told->serviceExtensionTimeWillExpire();
            --expiryDepth;
        }
        if (isClaimed())
            return;
        std::weak_ptr<Request> weak = self;
        graceTimer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(grace, false, [weak](NSTimer&) {
            if (auto late = weak.lock()) {
                // This timer has just fired, so it is forgotten before finish stops the timers
                // that are left.
                late->graceTimer = nullptr;
                late->showOriginal(late);
            }
        });
    }

    void showOriginal(const std::shared_ptr<Request>& self)
    {
        if (claim())
            finish(original, Via::Original, self);
    }

    // On the request's thread.
    void finish(std::shared_ptr<UNNotificationContent> content, Via via, const std::shared_ptr<Request>& self)
    {
        // The clean-up comes before the handler: by the time the handler runs, the request has
        // left the list, so inFlight() no longer counts it and a new submit can use its place.
        stopTimers();
        // Requests mostly finish in the order they started: the search is short.
        if (auto list = registry.lock())
            if (auto it = std::find(list->begin(), list->end(), self); it != list->end())
                list->erase(it);
        service.reset();
        // Shown: the attachments' files are the system's now, whoever else lets go of them.
        if (content)
            for (const auto& attachment : content->attachments())
                if (attachment)
                    attachment->markDelivered();
        Delivery delivery{identifier, std::move(content), via, NSDate::date().timeIntervalSinceDate(started)};
        DeliveryHandler handler = std::move(delivered);
        if (handler)
            handler(delivery);
        // The handler may have destroyed the host. The shared pointer then holds null or is gone,
        // and no waiting request is started.
        if (auto owner = host.lock(); owner && *owner)
            (*owner)->startWaiting();
    }
};

// A limit or count that is not positive gives way to the default, and so does a negative grace. A
// grace of 0 is kept and means the original follows as soon as the loop runs its timer.
UNNotificationServiceHost::UNNotificationServiceHost(ServiceFactory makeService, double timeLimit, double grace, std::size_t maximumInFlight)
    : makeService_(std::move(makeService))
    , timeLimit_(timeLimit > 0.0 ? timeLimit : defaultTimeLimit)
    , grace_(grace >= 0.0 ? grace : defaultGrace)
    , maximumInFlight_(maximumInFlight > 0 ? maximumInFlight : defaultMaximumInFlight)
    , inFlight_(std::make_shared<std::vector<std::shared_ptr<Request>>>())
    , self_(std::make_shared<UNNotificationServiceHost*>(this))
{
}

UNNotificationServiceHost::~UNNotificationServiceHost()
{
    *self_ = nullptr;
    // Requests still running are dropped without a delivery. Claiming them makes a late answer do
    // nothing, and a finish already posted to the loop finds neither a handler nor a host.
    for (auto& request : *inFlight_) {
        request->claim();
        request->stopTimers();
        request->delivered = nullptr;
        request->service.reset();
    }
}

// Every request then gets the same service object, so that object must cope with several requests
// at once.
UNNotificationServiceHost::ServiceFactory UNNotificationServiceHost::sharing(std::shared_ptr<UNNotificationServiceExtension> service)
{
    return [service = std::move(service)] { return service; };
}

std::size_t UNNotificationServiceHost::inFlight() const
{
    return inFlight_->size();
}

void UNNotificationServiceHost::submit(std::shared_ptr<UNNotificationRequest> request, bool mutableContent, DeliveryHandler delivered)
{
    // Nothing may change this content, or the host has stopped, so the original is delivered
    // before submit returns and takes no place in the list.
    if (!mutableContent || stopped_) {
        Delivery delivery;
        delivery.identifier = request ? request->identifier() : freshIdentifier();
        delivery.content = request ? request->content() : UNNotificationContent::contentWithFields({});
        delivery.via = Via::Original;
        if (delivered)
            delivered(delivery);
        return;
    }
    // The second test keeps the order: even with a free place, a new request may not pass those
    // already waiting.
    if (inFlight_->size() >= maximumInFlight_ || !waiting_.empty()) {
        waiting_.push_back(Queued{std::move(request), std::move(delivered)});
        return;
    }
    start(std::move(request), std::move(delivered));
}

void UNNotificationServiceHost::startWaiting()
{
    // A request that gets no service finishes inside start and comes back here. The flag turns
    // that inner call away and leaves the next request to the outer loop, so a long queue does not
    // recurse.
    if (starting_)
        return;
    starting_ = true;
    while (!stopped_ && !waiting_.empty() && inFlight_->size() < maximumInFlight_) {
        Queued next = std::move(waiting_.front());
        waiting_.pop_front();
        start(std::move(next.request), std::move(next.delivered));
    }
    starting_ = false;
}

void UNNotificationServiceHost::start(std::shared_ptr<UNNotificationRequest> request, DeliveryHandler delivered)
{
    auto state = std::make_shared<Request>();
    state->identifier = request ? request->identifier() : freshIdentifier();
    state->original = request ? request->content() : UNNotificationContent::contentWithFields({});
    state->delivered = std::move(delivered);
    state->started = NSDate::date();
    state->grace = grace_;
    state->registry = inFlight_;
    state->host = self_;
    state->service = makeService_ ? makeService_() : nullptr;
    // Without a service the original is delivered right here. The request was never listed, and
    // the search in finish then removes nothing.
    if (!state->service) {
        state->showOriginal(state);
        return;
    }
    // Listed before the service is called, so a submit made from inside that call already counts
    // this request.
    inFlight_->push_back(state);

    // The handler and the timers hold the request weakly: once it is delivered nothing keeps it
    // alive, and a late call from a completer that kept the handler finds nothing to do.
    std::weak_ptr<Request> weak = state;
    // The loop of the starting thread. The handler may be called on any thread, and posting to
    // this loop brings finish back to where the lists and timers are used.
    auto loop = NSRunLoop::currentRunLoop();
    UNNotificationContentHandler handler = [weak, loop](std::shared_ptr<UNNotificationContent> content) {
        auto live = weak.lock();
        // Null content is turned away before the claim, so it does not use up the one delivery: a
        // later answer or the original can still be shown.
        if (!live || !content || !live->claim())
            return;
        // Read here and not in the posted block, because the depth belongs to the calling thread
        // and is back to 0 when the block runs.
        const Via via = expiryDepth > 0 ? Via::Expiry : Via::Completer;
        // Copied now: the service may go on changing its working content after handing it over.
        auto shown = content->copy();
        // The block holds the request strongly, so a claimed request lasts until it is finished.
        loop->performBlock([live, shown = std::move(shown), via] { live->finish(shown, via, live); });
    };

    // The service is held for the call: a delivery it causes at once releases the request's hold.
    auto service = state->service;
    service->didReceiveNotificationRequestWithContentHandler(std::move(request), handler);

    // A service that answered during the call needs no limit; any other has its time from the start.
    if (state->isClaimed() || state->graceTimer)
        return;
    // The time spent in the call above counts: with a limit of 30 seconds and a call that took 2,
    // the timer gets 28.
    const double left = timeLimit_ - NSDate::date().timeIntervalSinceDate(state->started);
    state->expiryTimer = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(left, false, [weak](NSTimer&) {
        if (auto live = weak.lock())
            live->expire(live);
    });
}

// Ends the host's work early. Queued requests are delivered at once with their originals; running
// ones are told that their time is up and may still use the grace, so the run loop must go on for
// them to finish.
void UNNotificationServiceHost::expireAll()
{
    // Set first: it sends the queued requests through submit's direct path and keeps startWaiting
    // from starting others as places become free.
    stopped_ = true;
    std::deque<Queued> queued = std::exchange(waiting_, {});
    const auto running = *inFlight_; // delivering changes the list
    for (auto& q : queued)
        submit(std::move(q.request), false, std::move(q.delivered));
    for (const auto& request : running) {
        // This service was told before, so the rest of its grace is cut short and the original
        // goes out now, unless an answer has already claimed the request.
        if (request->graceTimer) {
            std::exchange(request->graceTimer, nullptr)->invalidate();
            request->showOriginal(request);
        } else {
            request->expire(request);
        }
    }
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

// Builds one JSON object with the same keys in the same order for every delivery. A missing badge
// or sound is written as null, while other missing texts are empty strings.
std::string UNNotificationServiceHost::jsonForDelivery(const Delivery& delivery)
{
    std::string line;
    line.reserve(256);
    JSONLineWriter json(line);
    auto write = [&](const UNNotificationContent::Fields& fields) {
        json.beginObject().key("identifier").string(delivery.identifier);
        json.key("title").string(fields.title).key("subtitle").string(fields.subtitle).key("body").string(fields.body);
        json.key("badge");
        if (fields.badge)
            json.integer(*fields.badge);
        else
            json.null();
        json.key("sound");
        if (fields.sound)
            json.string(*fields.sound);
        else
            json.null();
        json.key("category").string(fields.categoryIdentifier).key("threadIdentifier").string(fields.threadIdentifier);
        json.key("attachments").beginArray();
        for (const auto& attachment : fields.attachments) {
            // Null entries are skipped, so the array can be shorter than the list of attachments.
            if (attachment)
                json.beginObject()
                    .key("identifier").string(attachment->identifier())
                    .key("path").string(attachment->path())
                    .key("type").string(attachment->type())
                    .endObject();
        }
        json.endArray().key("via").string(nameOfVia(delivery.via)).endObject();
    };
    // A delivery without content goes through the same writer with empty fields, so a reader of
    // the lines still finds every key.
    if (delivery.content)
        delivery.content->withFields(write);
    else
        write(UNNotificationContent::Fields{});
    return line;
}

std::string UNNotificationServiceHost::freshIdentifier()
{
    return NSUUID::UUID().UUIDString();
}
