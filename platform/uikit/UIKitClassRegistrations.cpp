// The views whose classes are declared beside the foundation of the tree; the interface-file
// loader creates them by name.
#include "foundation/NSClassRegistry.h"
#include "uikit/UILabel.h"
#include "uikit/UIView.h"

namespace {

const NSClassRegistration view(
    "UIView", [] { return UIView::initWithFrame(CGRectZero); },
    [](const NSCoder& coder) -> std::shared_ptr<NSObject> { return UIView::initWithCoder(coder); });
const NSClassRegistration label(
    "UILabel", [] { return UILabel::initWithFrame(CGRectZero); },
    [](const NSCoder& coder) -> std::shared_ptr<NSObject> { return UILabel::initWithCoder(coder); });

} // namespace
