#include "uikit/UIViewRendererLoader.h"

#include "uikit/UIViewRendererEntry.h"

#include <dlfcn.h>

namespace {

constexpr const char* kLibraryName = VEXO_RENDERING_LIBRARY;
const char kAnchor = 0; // an address inside this library, for dladdr

struct Renderer {
    decltype(&VexoUIViewRendererWritePNG) writePNG = nullptr;
    std::string error;
};

// The library beside this one: both are built, and installed, into one folder, and a renderer
// of another install could be of another version. It stays loaded for the life of the process.
Renderer load()
{
    Renderer renderer;
    std::string path = kLibraryName;
    Dl_info self{};
    if (::dladdr(&kAnchor, &self) && self.dli_fname) {
        std::string here = self.dli_fname;
        if (auto slash = here.rfind('/'); slash != std::string::npos)
            path = here.substr(0, slash + 1) + kLibraryName;
    }
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        renderer.error = std::string("cannot load the renderer: ") + (reason ? reason : kLibraryName);
        return renderer;
    }
    renderer.writePNG = reinterpret_cast<decltype(renderer.writePNG)>(::dlsym(library, "VexoUIViewRendererWritePNG"));
    if (!renderer.writePNG)
        renderer.error = std::string("cannot load the renderer: no VexoUIViewRendererWritePNG in ") + path;
    return renderer;
}

} // namespace

bool UIViewRendererLoader::writePNGForView(UIView& view, double scale, const std::string& path, std::string* error)
{
    static const Renderer renderer = load();
    if (!renderer.writePNG) {
        if (error)
            *error = renderer.error;
        return false;
    }
    return renderer.writePNG(view, scale, path, error);
}
