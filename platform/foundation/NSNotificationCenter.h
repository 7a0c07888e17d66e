#pragma once

#include "foundation/NSObject.h"
#include "foundation/NSPropertyList.h"
#include "foundation/PassKey.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NSRunLoop;

using NSNotificationName = std::string;

struct NSNotification {
    NSNotificationName name;
    std::shared_ptr<NSObject> object;
    NSPropertyList::Dictionary userInfo;
};

// Hands each posted notification to the observers of its name and object. An observer's block
// runs on the run loop of the thread that added it: at once when the notification is posted on
// that thread, else as a block posted to that loop.
class NSNotificationCenter final : public NSObject {
public:
    using Block = std::function<void(const NSNotification&)>;

    static std::shared_ptr<NSNotificationCenter> defaultCenter();

    // Observes the notifications named `name` (every name when empty) posted for `object` (for
    // any object when nullptr; the object is not kept alive). The observation lasts until
    // removeObserver or until the returned observer is released; a block already queued for a
    // removed observer does not run.
    std::shared_ptr<NSObject> addObserverForNameObjectUsingBlock(const NSNotificationName& name, const std::shared_ptr<NSObject>& object,
                                                                 Block block);
    void removeObserver(const std::shared_ptr<NSObject>& observer);

    void postNotification(const NSNotification& notification);
    void postNotificationNameObjectUserInfo(const NSNotificationName& name, const std::shared_ptr<NSObject>& object,
                                            NSPropertyList::Dictionary userInfo = {});

    bool hasObserversForName(const NSNotificationName& name) const;
    // For the poster of a notification that costs something to watch for: `handler(true)` when the
    // first observer of `name` arrives, `handler(false)` when the last one goes. Called on the
    // thread that adds or removes the observer, with no lock of the center held.
    void setObservationHandler(const NSNotificationName& name, std::function<void(bool observed)> handler);

    explicit NSNotificationCenter(PassKey<NSNotificationCenter>) {}

private:
    struct Observation;
    class Observer;
    void remove(std::uint64_t id);
    bool hasObserversLocked(const NSNotificationName& name) const;
    void observationChanged(const NSNotificationName& name, bool observed);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Observation>> observations_;
    std::map<NSNotificationName, std::function<void(bool)>> handlers_;
    std::uint64_t nextID_ = 1;
};
