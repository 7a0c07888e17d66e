/*
 * Runs the extension entry point in-process against small bundles made for each case, and checks
 * the exit status and the exact text on standard output or error. A test writes an Info.plist into
 * a temporary folder, installs that folder as the main bundle and calls NSExtensionMain with a
 * hand-made argv. Two hosts registered at namespace scope answer the extension points named in
 * those plists, so a host's return value or exception is what a test sees again as status and
 * text. The main bundle is shared by the whole process, so a bundle has to be installed before the
 * call and is cleared by its destructor.
 */
#include "TemporaryFolder.h"
#include "extension/NSExtensionHost.h"
#include "extension/NSExtensionMain.h"
#include "foundation/NSBundle.h"
#include "foundation/NSClassRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A bundle folder in a temporary directory, installed as the main bundle for the test's life.
class TemporaryBundle {
public:
    explicit TemporaryBundle(const std::string& info)
    {
        // folder_ is initialised before this body runs, so path() can already be used here.
        fs::create_directories(path() / "Resources");
        // The unnamed stream closes at the end of the statement, so the plist is on disk before a
        // bundle is opened on it.
        std::ofstream(path() / "Info.plist") << info;
    }
    // A destructor's body runs before the members are destroyed, so the main bundle is dropped
    // while its folder_ still exists.
    ~TemporaryBundle() { NSBundle::setMainBundle(nullptr); }
    void install() { NSBundle::setMainBundle(NSBundle::bundleWithPath(path())); }
    const fs::path& path() const { return folder_.path(); }

private:
    TemporaryFolder folder_{"vexo-bundle"};
};

// The body is spliced into the top-level dictionary, so it must be zero or more complete key and
// value pairs. An empty body leaves a plist with only the identifier.
std::string infoPlist(const std::string& extensionBody)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.test</string>
)" + extensionBody + "</dict></plist>\n";
}

// Returns 42 only when the principal class is given as a string and is in the registry, otherwise
// 1. As 42 differs from the statuses 0, 70 and 71 expected elsewhere, seeing it proves that this
// host ran.
const NSExtensionHostRegistration testHost("test.point", [](const NSExtensionLaunch& launch) {
    auto* cls = launch.extension->objectForKey("NSExtensionPrincipalClass");
    return cls && cls->stringValue() && NSClassRegistry::contains(*cls->stringValue()) ? 42 : 1;
});
// The first argument picks the exception: "memory" throws bad_alloc, anything else a system_error.
// The return type is written out because a lambda without a return statement would be deduced to
// return void.
const NSExtensionHostRegistration scarceHost("test.scarce", [](const NSExtensionLaunch& launch) -> int {
    if (launch.argc > 1 && std::string(launch.argv[1]) == "memory")
        throw std::bad_alloc();
    throw std::system_error(EMFILE, std::generic_category(), "cannot create a pipe");
});
// Needed for its registered name: testHost looks the name up and creates no instance.
class TestPrincipal final : public NSObject {
public:
    static std::shared_ptr<TestPrincipal> init() { return std::make_shared<TestPrincipal>(); }
};
NS_REGISTER_CLASS(TestPrincipal);

TEST(NSExtensionMain, RunsTheHostOfTheExtensionPointNamedInInfoPlist)
{
    TemporaryBundle bundle(infoPlist("<key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key><string>test.point</string>"
                                     "<key>NSExtensionPrincipalClass</key><string>TestPrincipal</string></dict>"));
    bundle.install();
    EXPECT_EQ(NSBundle::mainBundle()->bundleIdentifier(), "com.example.test");
    char name[] = "ext";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(NSExtensionMain(1, argv), 42);
}

TEST(NSExtensionMain, RefusesABundleWithoutAKnownExtensionPoint)
{
    // The three bodies are no NSExtension at all, one that is a string instead of a dictionary,
    // and a well-formed one naming a point that no host has registered.
    for (const char* body : {"", "<key>NSExtension</key><string>x</string>",
                             "<key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key><string>nope</string></dict>"}) {
        TemporaryBundle bundle(infoPlist(body));
        bundle.install();
        char name[] = "ext";
        char* argv[] = {name, nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(NSExtensionMain(1, argv), 70) << body;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("ext: "), std::string::npos);
    }
}

TEST(NSExtensionMain, AnswersVersionFromTheBundleWithoutRunningTheHost)
{
    const std::string extension = "<key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key><string>test.point</string>"
                                  "<key>NSExtensionPrincipalClass</key><string>TestPrincipal</string></dict>";
    // A full path, so that the expected "ext 1.2.3" also shows that only the last path component
    // is printed.
    char name[] = "/opt/x/ext";
    char flag[] = "--version";
    char* argv[] = {name, flag, nullptr};
    {
        TemporaryBundle bundle(infoPlist("<key>CFBundleShortVersionString</key><string>1.2.3</string>" + extension));
        bundle.install();
        testing::internal::CaptureStdout();
        // testHost would have given 42, so 0 shows that the flag was answered without it.
        EXPECT_EQ(NSExtensionMain(2, argv), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ext 1.2.3\n");
    }
    TemporaryBundle unversioned(infoPlist(extension));
    unversioned.install();
    testing::internal::CaptureStderr();
    EXPECT_EQ(NSExtensionMain(2, argv), 70);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CFBundleShortVersionString"), std::string::npos);
}

TEST(NSBundle, FindsResourcesInsideTheBundleOnly)
{
    TemporaryBundle bundle(infoPlist(""));
    std::ofstream(bundle.path() / "Resources" / "Default.png") << "x";
    auto b = NSBundle::bundleWithPath(bundle.path());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pathForResourceOfType("Default", "png"), (bundle.path() / "Resources" / "Default.png").string());
    EXPECT_EQ(b->pathForResourceOfType("Info", "plist"), (bundle.path() / "Info.plist").string());
    // Seen from Resources this path leads to the Info.plist that does exist, so the refusal is
    // about leaving the folder and not about a missing file.
    EXPECT_FALSE(b->pathForResourceOfType("../Info", "plist"));
    EXPECT_FALSE(b->pathForResourceOfType("Missing", "png"));
    EXPECT_EQ(b->entitlements(), nullptr);
    // Resources has no Info.plist of its own and is therefore no bundle.
    EXPECT_FALSE(NSBundle::bundleWithPath((bundle.path() / "Resources").string()));
}

// Memory or descriptors running out is the system's trouble, said in one line under the
// program's own name, not an internal error.
TEST(NSExtensionMain, MemoryOrDescriptorsRunningOutIsOneLineAndStatus71)
{
    TemporaryBundle bundle(infoPlist("<key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key><string>test.scarce</string></dict>"));
    bundle.install();
    char name[] = "/opt/x/ext";
    // The second line is the text given to system_error followed by the system's own wording for
    // EMFILE, which what() joins with a colon.
    for (auto [trouble, line] : {std::pair{"memory", "ext: out of memory\n"}, std::pair{"files", "ext: cannot create a pipe: Too many open files\n"}}) {
        // argv needs writable characters, hence a string owned by this round of the loop.
        std::string what = trouble;
        char* argv[] = {name, what.data(), nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(NSExtensionMain(2, argv), 71) << trouble;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
}

} // namespace
