/*
 * Finds the pictures library, loads it on the first request and passes each request on to its
 * decoder function. The result of loading, good or bad, is kept in one static value that later
 * calls share.
 */
#include "extension/UNDesktopNotificationImageLoader.h"

#include "extension/NSExtensionHost.h"
#include "extension/UNDesktopNotificationImageEntry.h"

#include <dlfcn.h>

namespace {

constexpr const char* kLibraryName = VEXO_PICTURES_LIBRARY;

struct Pictures {
    decltype(&VexoDesktopNotificationImageWithContentsOfFile) decode = nullptr;
    std::string error;
};

// The library beside the Extension framework: both are built, and installed, into one folder. It
// stays loaded for the life of the process.
Pictures load()
{
    Pictures pictures;
    std::string path = kLibraryName;
    Dl_info framework{};
    // dladdr tells which file holds hostFor, and the library is sought in that file's folder. If
    // that gives no path with a slash, the bare name is left to dlopen's own search.
    if (::dladdr(reinterpret_cast<void*>(&NSExtensionHost::hostFor), &framework) && framework.dli_fname) {
        std::string there = framework.dli_fname;
        if (auto slash = there.rfind('/'); slash != std::string::npos)
            path = there.substr(0, slash + 1) + kLibraryName;
    }
    // RTLD_NOW resolves the library's functions at once, so a missing one shows up here as an
    // error and not at the first decode.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        pictures.error = std::string("cannot load the picture decoders: ") + (reason ? reason : kLibraryName);
        return pictures;
    }
    pictures.decode = reinterpret_cast<decltype(pictures.decode)>(::dlsym(library, "VexoDesktopNotificationImageWithContentsOfFile"));
    if (!pictures.decode)
        pictures.error = "cannot load the picture decoders: no VexoDesktopNotificationImageWithContentsOfFile in " + path;
    return pictures;
}

} // namespace

std::optional<UNDesktopNotificationImage> UNDesktopNotificationImageLoader::imageWithContentsOfFile(const std::string& path,
                                                                                                  std::uint32_t side, std::string* error)
{
    // Initialised once, even when threads arrive together. A failed load is remembered as well: it
    // is not tried again, and later calls get the same text.
    static const Pictures pictures = load();
    if (!pictures.decode) {
        if (error)
            *error = pictures.error;
        return std::nullopt;
    }
    UNDesktopNotificationImage image;
    // A picture that cannot be decoded leaves *error as it was; only a loading failure writes to
    // it.
    if (!pictures.decode(path, side, &image))
        return std::nullopt;
    return image;
}
