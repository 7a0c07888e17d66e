/*
 * Supplies the files, bundles and sample values that store tests run on. A test derived from the
 * fixture gets a temporary folder and an environment variable that makes the store keep its
 * containers there. Tests that open a suite by entitlement also install a main bundle for the
 * length of a scope, while the owner route here installs none. Sample lists are computed from
 * their arguments, so the same call gives an equal value again for comparison.
 */
#pragma once

#include "EnvironmentScope.h"
#include "TemporaryFolder.h"
#include "foundation/NSBundle.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSUserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream truncates any old contents and closes at the end of the statement, so
    // the bytes can be read back as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so callers that care must check for
    // existence themselves.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Installs, as the main bundle, a bundle whose entitlements are `entitlements` (none when nullopt).
class MainBundleScope {
public:
    MainBundleScope(const std::filesystem::path& folder, const std::optional<NSPropertyList>& entitlements)
    {
        auto info = NSPropertyList::dictionary({{"CFBundleIdentifier", NSPropertyList::string("com.example.vexo.test")}});
        auto xml = NSPropertyListSerialization::dataWithPropertyList(info, NSPropertyListSerialization::Format::XML);
        writeFile(folder / "Info.plist", std::string(xml.begin(), xml.end()));
        // With nullopt nothing is written, but an existing file is not removed either, so a folder
        // should not be reused for a different case.
        if (entitlements) {
            auto bytes = NSPropertyListSerialization::dataWithPropertyList(*entitlements, NSPropertyListSerialization::Format::XML);
            writeFile(folder / "Entitlements.plist", std::string(bytes.begin(), bytes.end()));
        }
        NSBundle::setMainBundle(NSBundle::bundleWithPath(folder.string()));
    }
    // Clears the main bundle and does not bring back an earlier one, so these scopes must not be
    // nested.
    ~MainBundleScope() { NSBundle::setMainBundle(nullptr); }
    MainBundleScope(const MainBundleScope&) = delete;
    MainBundleScope& operator=(const MainBundleScope&) = delete;
};

inline NSPropertyList groupEntitlements(std::initializer_list<const char*> groups)
{
    // An empty argument list gives an empty array under the key, which differs from having no
    // entitlements at all.
    NSPropertyList::Array list;
    for (const char* g : groups)
        list.push_back(NSPropertyList::string(g));
    return NSPropertyList::dictionary({{"security.application-groups", NSPropertyList::array(std::move(list))}});
}

// An Up Next list as the player writes it: `count` entries with `artworkBytes` of artwork each.
inline NSPropertyList upNextList(int count, std::size_t artworkBytes, int generation = 0)
{
    NSPropertyList::Array entries;
    for (int i = 0; i < count; ++i) {
        NSPropertyList::Data artwork(artworkBytes);
        // The bytes depend on the entry and the generation, so mixed-up artwork is noticed. The
        // sum wraps at 256: b = 10, i = 1 and generation 0 give 311, stored as 55.
        for (std::size_t b = 0; b < artwork.size(); ++b)
            artwork[b] = static_cast<std::uint8_t>(b * 31 + static_cast<std::size_t>(i) + static_cast<std::size_t>(generation));
        entries.push_back(NSPropertyList::dictionary({
            {"SharedSongTitle", NSPropertyList::string("Song " + std::to_string(i) + " of generation " + std::to_string(generation))},
            {"SharedMusicSource", NSPropertyList::integer(i % 7)},
            {"SharedartworkData", NSPropertyList::data(std::move(artwork))},
            {"generation", NSPropertyList::integer(generation)},
        }));
    }
    return NSPropertyList::array(std::move(entries));
}

// Each test gets its own container root.
struct StoreTest : ::testing::Test {
    static constexpr const char* kGroup = "group.com.example.vexo";
    // Must stay above root: members are initialised in declaration order and root uses this path.
    // Destruction runs in reverse, so the folder outlives the environment setting.
    TemporaryFolder folder;
    EnvironmentScope root{"VEXO_APP_GROUP_CONTAINERS", (folder.path() / "AppGroups").string()};

    std::filesystem::path suitePath(const std::string& group = kGroup) const
    {
        // Spelled out here and not asked of the store, so that a change in its file layout makes
        // tests fail.
        return folder.path() / "AppGroups" / group / "Library/Preferences" / (group + ".sqlite");
    }
    std::shared_ptr<NSUserDefaults> openOwner(const std::string& group = kGroup)
    {
        std::string error;
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(group, NSUserDefaults::Creation::IfMissing, &error);
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // recorded and null goes back to the caller.
        EXPECT_TRUE(suite) << error;
        return suite;
    }
};
