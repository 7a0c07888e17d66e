#pragma once

#include "extension/NSExtensionHost.h"

#include <memory>
#include <string>

class UIViewController;

// The platform's side of a Today widget extension: the principal object, the view controller
// that the bundle's Info.plist names, through its main storyboard or its principal class.
class NCWidgetHost {
public:
    // The widget's view controller; nullptr (with *error, one line) when the bundle names none
    // that can be made.
    static std::shared_ptr<UIViewController> makeViewController(const NSExtensionLaunch& launch, std::string* error);
};
