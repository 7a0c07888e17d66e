/*
 * Gives out one process-wide content completer, made on first request unless a replacement is set.
 * Each access to the shared state takes its mutex, so concurrent first calls do not race. A
 * replacement hides the standard completer without destroying it, and a reset brings it back.
 */
#include "push/PushMessaging.h"

#include "push/PushContentCompleter.h"

#include <mutex>
#include <utility>
#include <optional>

namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<PushContentCompleter> standard;
    // The outer optional tells "not replaced" from "replaced by nullptr".
    std::optional<std::shared_ptr<PushContentCompleter>> replacement;
};

Shared& shared()
{
    static Shared instance;
    return instance;
}

} // namespace

std::shared_ptr<PushContentCompleter> PushMessaging::contentCompleter()
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.replacement)
        return *s.replacement;
    if (!s.standard)
        s.standard = PushContentCompleter::initWithPrivateFolder(PushContentCompleter::defaultPrivateFolder());
    return s.standard;
}

void PushMessaging::setContentCompleter(std::shared_ptr<PushContentCompleter> completer)
{
    Shared& s = shared();
    // Declared before the lock, so it is destroyed after the unlock: a completer's destructor
    // never runs with the mutex held.
    std::optional<std::shared_ptr<PushContentCompleter>> old;
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.replacement, std::move(completer));
}

void PushMessaging::resetContentCompleter()
{
    Shared& s = shared();
    // Must stay above the lock, for the same reason as in setContentCompleter().
    std::optional<std::shared_ptr<PushContentCompleter>> old;
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.replacement, std::nullopt);
}
