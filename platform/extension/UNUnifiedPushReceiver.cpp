#include "extension/UNUnifiedPushReceiver.h"

#include "foundation/NSRunLoop.h"
#include "foundation/NSTimer.h"

// What the connector's thread hands to the loop. Blocks still queued when the receiver goes find
// it gone and do nothing.
struct UNUnifiedPushReceiver::Shared {
    std::shared_ptr<NSRunLoop> loop;
    Handlers handlers;
    bool alive = true; // read and written on the loop's thread only
    UNUnifiedPushReceiver* owner = nullptr;
};

UNUnifiedPushReceiver::UNUnifiedPushReceiver(std::shared_ptr<Shared> shared, double idleSeconds)
    : shared_(std::move(shared)), idleSeconds_(idleSeconds > 0.0 ? idleSeconds : defaultIdleSeconds)
{
    shared_->owner = this;
}

UNUnifiedPushReceiver::~UNUnifiedPushReceiver()
{
    stop();
    shared_->alive = false;
    if (idleTimer_)
        idleTimer_->invalidate();
}

std::unique_ptr<UNUnifiedPushReceiver> UNUnifiedPushReceiver::start(UNUnifiedPushConnector::Options options, double idleSeconds,
                                                                   Handlers handlers, UNUnifiedPushConnector::Failure* failure,
                                                                   std::string* error)
{
    auto shared = std::make_shared<Shared>();
    shared->loop = NSRunLoop::currentRunLoop();
    shared->handlers = std::move(handlers);
    std::unique_ptr<UNUnifiedPushReceiver> receiver(new UNUnifiedPushReceiver(shared, idleSeconds));

    // Each call of the connector becomes a block on the loop.
    auto post = [shared](std::function<void(Shared&)> work) {
        shared->loop->performBlock([shared, work = std::move(work)] {
            if (shared->alive)
                work(*shared);
        });
    };
    UNUnifiedPushConnector::Handlers calls;
    calls.message = [post](std::string message, std::string id) {
        post([message = std::move(message), id = std::move(id)](Shared& s) mutable {
            s.owner->touch();
            if (s.handlers.message)
                s.handlers.message(std::move(message), std::move(id));
        });
    };
    calls.endpoint = [post](const std::string& endpoint) {
        post([endpoint](Shared& s) {
            if (s.handlers.endpoint)
                s.handlers.endpoint(endpoint);
        });
    };
    calls.ignored = [post](const std::string& why) {
        post([why](Shared& s) {
            if (s.handlers.ignored)
                s.handlers.ignored(why);
        });
    };
    calls.warning = [post](const std::string& problem) {
        post([problem](Shared& s) {
            if (s.handlers.warning)
                s.handlers.warning(problem);
        });
    };
    receiver->connector_ = UNUnifiedPushConnector::start(std::move(options), std::move(calls), failure, error);
    if (!receiver->connector_)
        return nullptr;
    receiver->arm();
    return receiver;
}

void UNUnifiedPushReceiver::arm()
{
    if (idleTimer_)
        idleTimer_->invalidate();
    std::weak_ptr<Shared> weak = shared_;
    idleTimer_ = NSTimer::scheduledTimerWithTimeIntervalRepeatsBlock(idleSeconds_, false, [weak](NSTimer&) {
        auto shared = weak.lock();
        if (!shared || !shared->alive)
            return;
        if (shared->handlers.busy && shared->handlers.busy()) {
            shared->owner->arm(); // the last delivery starts the idle time again
            return;
        }
        // The name is given up first: a message that came in before that is queued ahead of the
        // word that we are idle, and is handled; the next one starts another host.
        shared->owner->idleTimer_ = nullptr;
        shared->owner->stop();
        shared->loop->performBlock([shared] {
            if (shared->alive && shared->handlers.idle)
                shared->handlers.idle();
        });
    });
}

void UNUnifiedPushReceiver::touch()
{
    if (idleTimer_)
        arm();
}

void UNUnifiedPushReceiver::stop()
{
    if (connector_)
        connector_->stop();
}

UNUnifiedPushRegistration UNUnifiedPushReceiver::registration() const
{
    return connector_ ? connector_->registration() : UNUnifiedPushRegistration{};
}
