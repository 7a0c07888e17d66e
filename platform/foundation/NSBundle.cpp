/*
 * Opens a folder as a bundle by reading its property lists, and finds resource files within it.
 * The main bundle is created on first request and kept in a process-wide pointer guarded by a
 * mutex, which setMainBundle can replace or clear.
 */
#include "foundation/NSBundle.h"

#include "foundation/NSFileReader.h"
#include "foundation/NSPropertyListSerialization.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace {

constexpr std::uintmax_t kMaxPlistBytes = 4 * 1024 * 1024;

std::optional<NSPropertyList> readPlist(const std::filesystem::path& file)
{
    auto bytes = NSFileReader::contentsOfPath(file.string(), kMaxPlistBytes);
    if (!bytes)
        return std::nullopt;
    auto value = NSPropertyListSerialization::propertyListWithData(*bytes);
    // A property list whose root is not a dictionary counts as unreadable.
    if (!value || !value->isDictionary())
        return std::nullopt;
    return value;
}

std::mutex mainMutex;
std::shared_ptr<NSBundle> installedMain;

} // namespace

NSBundle::NSBundle(PassKey<NSBundle>, std::string path, NSPropertyList info, std::optional<NSPropertyList> entitlements)
    : path_(std::move(path)), info_(std::move(info)), entitlements_(std::move(entitlements))
{
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path)
{
    std::error_code ec;
    // Resolves links and dots but tolerates a missing path, which then fails on Info.plist.
    auto folder = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return nullptr;
    auto info = readPlist(folder / "Info.plist");
    if (!info)
        return nullptr;
    // Entitlements are optional: failing to read them leaves the member empty and the bundle still
    // opens.
    return std::make_shared<NSBundle>(PassKey<NSBundle>{}, folder.string(), std::move(*info), readPlist(folder / "Entitlements.plist"));
}

std::shared_ptr<NSBundle> NSBundle::mainBundle()
{
    // Held through creation, so concurrent first callers get the same bundle.
    std::lock_guard lock(mainMutex);
    if (installedMain)
        return installedMain;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the current directory stands in for the executable's folder.
    std::string folder = ec ? std::string(".") : exe.parent_path().string();
    // A plain program outside a bundle still gets a bundle: an empty one at its folder.
    installedMain = bundleWithPath(folder);
    if (!installedMain)
        installedMain = std::make_shared<NSBundle>(PassKey<NSBundle>{}, folder, NSPropertyList::dictionary({}), std::nullopt);
    return installedMain;
}

void NSBundle::setMainBundle(std::shared_ptr<NSBundle> bundle)
{
    std::lock_guard lock(mainMutex);
    // Storing nullptr clears the cached bundle, so the next mainBundle() call builds it again.
    installedMain = std::move(bundle);
}

std::optional<std::string> NSBundle::pathForResourceOfType(const std::string& name, const std::string& ext) const
{
    // Names come from the bundle's own interface file or code, but keep them inside the bundle anyway.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        ext.find('/') != std::string::npos)
        return std::nullopt;
    const std::string file = ext.empty() ? name : name + "." + ext;
    // The bundle folder is tried first, so a file there hides one of the same name in Resources.
    for (const auto& dir : {std::filesystem::path(path_), std::filesystem::path(path_) / "Resources"}) {
        std::error_code ec;
        auto candidate = dir / file;
        // With an error code passed, a failed check moves on to the next folder instead of
        // throwing. Directories do not match.
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate.string();
    }
    return std::nullopt;
}

std::optional<std::string> NSBundle::bundleIdentifier() const
{
    auto* id = info_.objectForKey("CFBundleIdentifier");
    if (id && id->stringValue())
        return *id->stringValue();
    return std::nullopt;
}
