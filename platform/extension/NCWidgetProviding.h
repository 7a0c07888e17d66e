#pragma once

#include <functional>

// What a widget reports after it was asked to refresh.
enum NCUpdateResult : unsigned long {
    NCUpdateResultNewData = 0,
    NCUpdateResultNoData = 1,
    NCUpdateResultFailed = 2,
};

// The widget side of the Today view. The operation is optional: respondsToWidgetPerformUpdate()
// tells whether the widget implements it.
class NCWidgetProviding {
public:
    virtual ~NCWidgetProviding() = default;

    virtual void widgetPerformUpdateWithCompletionHandler(std::function<void(NCUpdateResult)> /*completionHandler*/) {}
    virtual bool respondsToWidgetPerformUpdate() const { return false; }
};
