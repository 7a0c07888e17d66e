#pragma once

#include <string>

struct NCWidgetWindowRequest;

// The window module (GTK), loaded on first use, so that the widget host maps no toolkit unless it
// opens a window.
class NCWidgetWindowLoader {
public:
    // Loads the module from the extension's bundle folder and runs the window: its exit status;
    // -1 (and *error) when the module cannot be loaded.
    static int run(const std::string& bundlePath, const NCWidgetWindowRequest& request, std::string* error);
};
