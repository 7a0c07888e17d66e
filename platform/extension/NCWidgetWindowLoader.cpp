#include "extension/NCWidgetWindowLoader.h"

#include "extension/NCWidgetWindow.h"
#include "extension/NSExtensionMain.h"

#include <dlfcn.h>

namespace {

constexpr const char* kModuleName = VEXO_WIDGET_WINDOW_MODULE;

// The module beside the extension runtime's library: both are built, and installed, into one
// folder, and a module of another install could be of another version.
std::string modulePath()
{
    Dl_info runtime{};
    if (::dladdr(reinterpret_cast<void*>(&NSExtensionMain), &runtime) && runtime.dli_fname) {
        std::string here = runtime.dli_fname;
        if (auto slash = here.rfind('/'); slash != std::string::npos)
            return here.substr(0, slash + 1) + kModuleName;
    }
    return kModuleName;
}

} // namespace

int NCWidgetWindowLoader::run(const NCWidgetWindowRequest& request, std::string* error)
{
    const std::string path = modulePath();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        *error = std::string("cannot load the window: ") + (reason ? reason : path.c_str());
        return -1;
    }
    auto entry = reinterpret_cast<decltype(&VexoNCWidgetWindowRun)>(::dlsym(module, "VexoNCWidgetWindowRun"));
    if (!entry) {
        *error = "cannot load the window: no VexoNCWidgetWindowRun in " + path;
        return -1;
    }
    // The module stays loaded: GTK cannot be unloaded safely.
    return entry(request);
}
