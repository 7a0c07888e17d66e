#pragma once

#include <string>

class UIView;

// UIViewRenderer, reached through the rendering library loaded on first use, so that a program
// that may draw loads Cairo and Pango only when it does.
class UIViewRendererLoader {
public:
    // As UIViewRenderer::writePNGForView; false (and *error) also when the rendering library
    // cannot be loaded.
    static bool writePNGForView(UIView& view, double scale, const std::string& path, std::string* error = nullptr);
};
