// The classes the interface file names, registered when the extension loads.
#include "TodayViewController.h"
#include "VXWidgetCVCell.h"

#include "foundation/NSClassRegistry.h"

namespace {

const NSClassRegistration todayViewController(
    "TodayViewController", [] { return TodayViewController::initWithNibNameBundle(std::nullopt, nullptr); },
    [](const NSCoder& coder) -> std::shared_ptr<NSObject> { return TodayViewController::initWithCoder(coder); });
const NSClassRegistration widgetCell(
    "VXWidgetCVCell", [] { return VXWidgetCVCell::initWithFrame(CGRectZero); },
    [](const NSCoder& coder) -> std::shared_ptr<NSObject> { return VXWidgetCVCell::initWithCoder(coder); });

} // namespace
