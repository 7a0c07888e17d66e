// An interface file: parsing, building its scene (classes by name, outlets, prototype cells), and
// showing and drawing the result never crash; bad files are refused with a reason.
#include "uikit/UIStoryboard.h"
#include "uikit/UIViewController.h"
#include "uikit/UIViewRenderer.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

// The font machinery keeps what it loaded for the life of the process, on purpose.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\nleak:libglib-2.0.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    auto storyboard = UIStoryboard::storyboardWithData(std::span(data, size), &error);
    if (!storyboard) {
        if (error.empty())
            std::abort();
        return 0;
    }
    auto controller = storyboard->instantiateInitialViewController(&error);
    if (!controller) {
        if (error.empty())
            std::abort();
        return 0;
    }
    const auto& view = controller->view();
    view->setFrame(CGRectMake(0, 0, 160, 110));
    view->layoutIfNeeded();
    UIViewRenderer::pngDataForView(*view, 1, &error);
    return 0;
}
