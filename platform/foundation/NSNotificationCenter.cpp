/*
 * Keeps the observers' blocks and hands each posted notification to those that match. Adding an
 * observer stores an observation under a rising id and returns a token, whose end or release
 * removes it again. The first and last observer of a name also trigger that name's handler. The
 * observations and handlers are shared between threads under one mutex, which is released before a
 * block or handler runs, so these may call back into the center.
 */
#include "foundation/NSNotificationCenter.h"

#include "foundation/NSRunLoop.h"

#include <atomic>
#include <thread>
#include <utility>

struct NSNotificationCenter::Observation {
    NSNotificationName name;
    const NSObject* object; // identity only: compared, never followed
    std::shared_ptr<Block> block;
    std::shared_ptr<NSRunLoop> loop;
    std::thread::id thread;
    // Shared with the blocks queued on a run loop, so that a removal also reaches deliveries
    // already waiting there.
    std::shared_ptr<std::atomic<bool>> live;
};

// What addObserver hands back: releasing it ends the observation.
class NSNotificationCenter::Observer final : public NSObject {
public:
    Observer(std::weak_ptr<NSNotificationCenter> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
    ~Observer() override { end(); }
    void end()
    {
        // Emptying center_ makes a second call do nothing, as when the destructor follows
        // removeObserver. The pointer is weak, so a token does not keep its center alive.
        if (auto center = std::exchange(center_, {}).lock())
            center->remove(id_);
    }

private:
    std::weak_ptr<NSNotificationCenter> center_;
    std::uint64_t id_;
};

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter()
{
    static const auto center = std::make_shared<NSNotificationCenter>(PassKey<NSNotificationCenter>{});
    return center;
}

std::shared_ptr<NSObject> NSNotificationCenter::addObserverForNameObjectUsingBlock(const NSNotificationName& name,
                                                                                  const std::shared_ptr<NSObject>& object, Block block)
{
    // The calling thread and its run loop are recorded here and decide where the block will run,
    // whichever thread posts.
    auto observation = std::make_shared<Observation>(Observation{name, object.get(), std::make_shared<Block>(std::move(block)),
                                                                 NSRunLoop::currentRunLoop(), std::this_thread::get_id(),
                                                                 std::make_shared<std::atomic<bool>>(true)});
    std::uint64_t id;
    bool first;
    {
        std::lock_guard lock(mutex_);
        // Tested before the insertion, or the new observation would count itself. An observer of
        // every name (empty) does not trigger handlers.
        first = !name.empty() && !hasObserversLocked(name);
        id = nextID_++;
        observations_.emplace(id, std::move(observation));
    }
    if (first)
        observationChanged(name, true);
    return std::make_shared<Observer>(weakSelf<NSNotificationCenter>(), id);
}

void NSNotificationCenter::removeObserver(const std::shared_ptr<NSObject>& observer)
{
    if (auto* mine = dynamic_cast<Observer*>(observer.get()))
        mine->end();
}

void NSNotificationCenter::remove(std::uint64_t id)
{
    // Declared outside the locked scope so that the block and what it captured are not destroyed
    // under the mutex: releasing a captured token would come back into this method and lock again.
    std::shared_ptr<Observation> removed;
    bool last;
    {
        std::lock_guard lock(mutex_);
        auto it = observations_.find(id);
        if (it == observations_.end())
            return;
        removed = std::move(it->second);
        observations_.erase(it);
        removed->live->store(false);
        // Counted after the erase, so the observation being removed is not included.
        last = !removed->name.empty() && !hasObserversLocked(removed->name);
    }
    if (last)
        observationChanged(removed->name, false);
}

bool NSNotificationCenter::hasObserversLocked(const NSNotificationName& name) const
{
    // Names are compared exactly, so an observer of every name, stored with an empty one, does not
    // count for a particular name.
    for (const auto& [id, observation] : observations_)
        if (observation->name == name)
            return true;
    return false;
}

bool NSNotificationCenter::hasObserversForName(const NSNotificationName& name) const
{
    std::lock_guard lock(mutex_);
    return hasObserversLocked(name);
}

void NSNotificationCenter::setObservationHandler(const NSNotificationName& name, std::function<void(bool)> handler)
{
    bool observed;
    {
        std::lock_guard lock(mutex_);
        handlers_[name] = handler;
        observed = hasObserversLocked(name);
    }
    // A handler set after observers have arrived is told at once, since no first arrival will
    // follow to tell it.
    if (observed && handler)
        handler(true);
}

void NSNotificationCenter::observationChanged(const NSNotificationName& name, bool observed)
{
    // Copied out under the lock, so the call below uses its own copy even if the handler is
    // replaced meanwhile.
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = handlers_.find(name); it != handlers_.end())
            handler = it->second;
    }
    if (handler)
        handler(observed);
}

void NSNotificationCenter::postNotification(const NSNotification& notification)
{
    // A snapshot, because the blocks may add or remove observers while it is walked. One added
    // during the delivery does not get this notification.
    std::vector<std::shared_ptr<Observation>> receivers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observation] : observations_)
            if ((observation->name.empty() || observation->name == notification.name) &&
                (!observation->object || observation->object == notification.object.get()))
                receivers.push_back(observation);
    }
    const auto here = std::this_thread::get_id();
    for (const auto& receiver : receivers) {
        if (receiver->thread == here) {
            // Read just before the call: a block earlier in the snapshot may have removed this
            // observer.
            if (receiver->live->load())
                (*receiver->block)(notification);
            continue;
        }
        // The notification is captured by value, which keeps its object alive until the loop gets
        // to it. The flag is read when the block runs, not when it is queued.
        receiver->loop->performBlock([live = receiver->live, block = receiver->block, notification] {
            if (live->load())
                (*block)(notification);
        });
    }
}

void NSNotificationCenter::postNotificationNameObjectUserInfo(const NSNotificationName& name, const std::shared_ptr<NSObject>& object,
                                                              NSPropertyList::Dictionary userInfo)
{
    postNotification(NSNotification{name, object, std::move(userInfo)});
}
