/*
 * Starts an extension process: it reads the extension point from the main bundle's Info.plist,
 * finds the host registered for it and runs that host. NSExtensionMain wraps this so that
 * exceptions become a message and an exit status, and the status passes through
 * NSStandardStreams::finish on its way out.
 */
#include "extension/NSExtensionMain.h"

#include "extension/NSExtensionHost.h"
#include "foundation/NSStandardStreams.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace {

constexpr int kExitSoftware = 70;
constexpr int kExitOSError = 71; // memory or a descriptor that the system would not give

int fail(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return kExitSoftware;
}

int run(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "extension";
    auto bundle = NSBundle::mainBundle();
    // An extension's version is its bundle's, so the runtime answers for every host.
    for (int i = 1; i < argc; ++i) {
        // Looked for before the NSExtension checks, so the version is printed even when the bundle
        // names no usable extension point.
        if (argv[i] && std::strcmp(argv[i], "--version") == 0) {
            const NSPropertyList* version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
            if (!version || !version->stringValue())
                return fail(program, "Info.plist names no CFBundleShortVersionString");
            // Only the last part of the path is printed: "/opt/demo/widget" with version 1.2 gives
            // "widget 1.2".
            const char* name = std::strrchr(program, '/');
            std::printf("%s %s\n", name ? name + 1 : program, version->stringValue()->c_str());
            return 0;
        }
    }
    const NSPropertyList* extension = bundle->objectForInfoDictionaryKey("NSExtension");
    if (!extension || !extension->isDictionary())
        return fail(program, "no NSExtension dictionary in " + bundle->bundlePath() + "/Info.plist");
    const NSPropertyList* point = extension->objectForKey("NSExtensionPointIdentifier");
    if (!point || !point->stringValue())
        return fail(program, "Info.plist names no NSExtensionPointIdentifier");
    const NSExtensionHost::Entry* host = NSExtensionHost::hostFor(*point->stringValue());
    if (!host)
        return fail(program, "no host for extension point \"" + *point->stringValue() + "\"");
    // `extension` points into the bundle's data, so the bundle is handed over along with it.
    return (*host)(NSExtensionLaunch{bundle, extension, argc, argv});
}

} // namespace

int NSExtensionMain(int argc, char** argv)
{
    // Called before anything else here, ahead of any code that could open a descriptor.
    NSStandardStreams::holdClosedDescriptors();
    const char* program = argc > 0 && argv[0] ? argv[0] : "extension";
    const char* slash = std::strrchr(program, '/');
    const char* name = slash ? slash + 1 : program;
    int status;
    // bad_alloc and system_error both derive from std::exception, so their handlers must come
    // first to get status 71; the rest get 70.
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", name);
        status = kExitOSError;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        status = kExitOSError;
    } catch (const std::exception& e) {
        status = fail(name, e.what());
    }
    return NSStandardStreams::finish(name, status);
}
