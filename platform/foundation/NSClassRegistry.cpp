/*
 * Keeps a process-wide map from class names to factories, with every access under one mutex.
 * Registration stores a pair of factories, and instantiation copies that pair out before calling
 * the one it needs.
 */
#include "foundation/NSClassRegistry.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// Either factory may be empty when the class lacks that initialiser.
struct Entry {
    NSClassRegistry::Factory plain;
    NSClassRegistry::CoderFactory withCoder;
};

// Function-local so registrations from other translation units' static initialisers find it built.
std::map<std::string, Entry>& classes()
{
    static std::map<std::string, Entry> map;
    return map;
}

std::mutex& classesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns a copy so the factory runs after the lock is released; one that used the registry itself
// would otherwise lock a non-recursive mutex twice.
std::optional<Entry> lookup(const std::string& name)
{
    std::lock_guard lock(classesMutex());
    auto it = classes().find(name);
    if (it == classes().end())
        return std::nullopt;
    return it->second;
}

} // namespace

void NSClassRegistry::registerClass(const std::string& name, Factory plain, CoderFactory withCoder)
{
    std::lock_guard lock(classesMutex());
    // Registering a name again replaces its earlier entry.
    classes()[name] = Entry{std::move(plain), std::move(withCoder)};
}

std::shared_ptr<NSObject> NSClassRegistry::instantiate(const std::string& name)
{
    auto entry = lookup(name);
    return entry && entry->plain ? entry->plain() : nullptr;
}

std::shared_ptr<NSObject> NSClassRegistry::instantiateWithCoder(const std::string& name, const NSCoder& coder)
{
    auto entry = lookup(name);
    return entry && entry->withCoder ? entry->withCoder(coder) : nullptr;
}

bool NSClassRegistry::contains(const std::string& name)
{
    std::lock_guard lock(classesMutex());
    return classes().contains(name);
}
