/*
 * Turns the storyboard or class named in a launch's extension dictionary into a view controller;
 * every failure goes through one helper that fills the optional error and returns null.
 */
#include "extension/NCWidgetHost.h"

#include "foundation/NSClassRegistry.h"
#include "uikit/UIStoryboard.h"
#include "uikit/UIViewController.h"

std::shared_ptr<UIViewController> NCWidgetHost::makeViewController(const NSExtensionLaunch& launch, std::string* error)
{
    auto fail = [error](std::string message) -> std::shared_ptr<UIViewController> {
        if (error)
            *error = std::move(message);
        return nullptr;
    };
    const NSPropertyList* storyboardName = launch.extension ? launch.extension->objectForKey("NSExtensionMainStoryboard") : nullptr;
    const NSPropertyList* principal = launch.extension ? launch.extension->objectForKey("NSExtensionPrincipalClass") : nullptr;
    std::string reason;
    // The storyboard takes precedence and its failure is final: the principal class is not tried
    // after it. launch.bundle must be set here, as it is dereferenced unchecked.
    if (storyboardName && storyboardName->stringValue()) {
        auto storyboard = UIStoryboard::storyboardWithNameBundle(*storyboardName->stringValue(), *launch.bundle, &reason);
        auto controller = storyboard ? storyboard->instantiateInitialViewController(&reason) : nullptr;
        return controller ? controller : fail(reason);
    }
    if (principal && principal->stringValue()) {
        // An object of another class becomes null in the cast, as a null result does, so one
        // message covers both.
        auto controller = std::dynamic_pointer_cast<UIViewController>(NSClassRegistry::instantiate(*principal->stringValue()));
        return controller ? controller : fail("the principal class " + *principal->stringValue() + " is not a known view controller");
    }
    return fail("Info.plist names neither NSExtensionMainStoryboard nor NSExtensionPrincipalClass");
}
