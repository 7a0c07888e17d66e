#include "extension/NSExtensionHost.h"

#include <map>

namespace {

// Hosts register from static initialisers, before main and on one thread, so no lock is needed;
// the map is function-local so it exists before the first registration.
std::map<std::string, NSExtensionHost::Entry>& hosts()
{
    static std::map<std::string, NSExtensionHost::Entry> map;
    return map;
}

} // namespace

void NSExtensionHost::registerHost(const std::string& extensionPointIdentifier, Entry entry)
{
    hosts()[extensionPointIdentifier] = std::move(entry);
}

const NSExtensionHost::Entry* NSExtensionHost::hostFor(const std::string& extensionPointIdentifier)
{
    auto it = hosts().find(extensionPointIdentifier);
    return it == hosts().end() ? nullptr : &it->second;
}
