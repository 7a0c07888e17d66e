#pragma once

#include "foundation/NSBundle.h"
#include "foundation/NSPropertyList.h"

#include <functional>
#include <memory>
#include <string>

// What the extension runtime hands the host of an extension point.
struct NSExtensionLaunch {
    std::shared_ptr<NSBundle> bundle;
    const NSPropertyList* extension = nullptr; // the NSExtension dictionary of the bundle's Info.plist
    int argc = 0;
    char** argv = nullptr;
};

// The hosts of the extension points, by identifier. A host runs the extension and returns the
// process's exit status.
class NSExtensionHost {
public:
    using Entry = std::function<int(const NSExtensionLaunch&)>;

    static void registerHost(const std::string& extensionPointIdentifier, Entry entry);
    static const Entry* hostFor(const std::string& extensionPointIdentifier);
};

struct NSExtensionHostRegistration {
    NSExtensionHostRegistration(const std::string& extensionPointIdentifier, NSExtensionHost::Entry entry)
    {
        NSExtensionHost::registerHost(extensionPointIdentifier, std::move(entry));
    }
};
