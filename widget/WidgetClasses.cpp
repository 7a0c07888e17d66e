// The classes the interface file names, registered when the extension loads.
#include "TodayViewController.h"
#include "VXWidgetCVCell.h"

#include "foundation/NSClassRegistry.h"

NS_REGISTER_CLASS(TodayViewController);
NS_REGISTER_CLASS(VXWidgetCVCell);
