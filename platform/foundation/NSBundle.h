#pragma once

#include "foundation/NSObject.h"
#include "foundation/NSPropertyList.h"
#include "foundation/PassKey.h"

#include <memory>
#include <optional>
#include <string>

// A folder holding a program with its Info.plist, its entitlements and its resources.
class NSBundle final : public NSObject {
public:
    // The folder of the running executable, unless a test installed another.
    static std::shared_ptr<NSBundle> mainBundle();
    // Installs `bundle` as the main bundle; nullptr goes back to the executable's folder.
    static void setMainBundle(std::shared_ptr<NSBundle> bundle);
    // nullptr when the folder has no readable Info.plist.
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

    const std::string& bundlePath() const { return path_; }
    // Looks in the bundle folder, then in its Resources/ folder. `ext` may be empty when `name` has it.
    std::optional<std::string> pathForResourceOfType(const std::string& name, const std::string& ext) const;
    const NSPropertyList& infoDictionary() const { return info_; }
    const NSPropertyList* objectForInfoDictionaryKey(const std::string& key) const { return info_.objectForKey(key); }
    std::optional<std::string> bundleIdentifier() const;
    // Entitlements.plist in the bundle folder; nullptr when absent or unreadable.
    const NSPropertyList* entitlements() const { return entitlements_ ? &*entitlements_ : nullptr; }

    NSBundle(PassKey<NSBundle>, std::string path, NSPropertyList info, std::optional<NSPropertyList> entitlements);

private:
    std::string path_;
    NSPropertyList info_;
    std::optional<NSPropertyList> entitlements_;
};
