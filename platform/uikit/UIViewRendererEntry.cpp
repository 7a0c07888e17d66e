/*
 * Forwards all four arguments unchanged to the renderer and returns its result as is.
 */
#include "uikit/UIViewRendererEntry.h"

#include "uikit/UIViewRenderer.h"

extern "C" bool VexoUIViewRendererWritePNG(UIView& view, double scale, const std::string& path, std::string* error)
{
    return UIViewRenderer::writePNGForView(view, scale, path, error);
}
