#include "extension/NCWidgetWindowLoader.h"

#include "extension/NCWidgetWindow.h"

#include <dlfcn.h>

namespace {

constexpr const char* kModuleName = VEXO_WIDGET_WINDOW_MODULE;

} // namespace

int NCWidgetWindowLoader::run(const std::string& bundlePath, const NCWidgetWindowRequest& request, std::string* error)
{
    // The module of this very bundle: one of another install could be of another version.
    const std::string path = bundlePath + "/" + kModuleName;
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
