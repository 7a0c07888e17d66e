#pragma once

#include <string>

class UIView;

// The one symbol that UIViewRendererLoader looks up in the rendering library: the renderer's
// writePNGForView, by a name that does not depend on how C++ names are mangled.
extern "C" bool VexoUIViewRendererWritePNG(UIView& view, double scale, const std::string& path, std::string* error);
