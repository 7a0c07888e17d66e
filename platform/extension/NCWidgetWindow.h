#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UIViewController;

// What the widget host hands the window that shows a widget live on the desktop.
struct NCWidgetWindowRequest {
    std::string program;  // for messages
    std::string title;    // the window's
    double width = 375;   // the widget's first width, in points
    bool json = false;    // one line of the host's JSON for each new frame, and after each tap
    std::optional<bool> dark; // the appearance, when not the desktop's
    // A new controller from the extension's interface file, its view not yet loaded; nullptr (and
    // *error) when it cannot be made.
    std::function<std::shared_ptr<UIViewController>(std::string* error)> makeController;
    // What the widget shows, as the host's JSON members (width, itemSize, insets, items).
    std::function<nlohmann::ordered_json(UIViewController& controller, double width)> describe;
    // The app groups whose suites, changed by another program, bring a new controller.
    std::vector<std::string> suites;
};

// The one symbol the host looks up in the window module: runs the window until it is closed (its
// close button, SIGINT or SIGTERM) and gives the process's exit status.
extern "C" int VexoNCWidgetWindowRun(const NCWidgetWindowRequest& request);
