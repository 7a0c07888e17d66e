/*
 * Reads the player's queue from the shared store once, when the view loads, and serves it to a
 * collection view as tiles. Row i of the collection view is entry i of upNextList_, and cells and
 * taps both rely on that. Item count, tile size and margins are worked out from the view's current
 * width each time the collection view asks. A tap writes the chosen entry back to the store and
 * then asks the extension context to open the player's link.
 */
#include "TodayViewController.h"

#include "UpNextKeys.h"
#include "VXWidgetCVCell.h"
#include "WidgetBuildSettings.h"

#include "extension/NSExtensionContext.h"
#include "foundation/NSURL.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UICollectionView.h"

namespace {

constexpr const char* kCellIdentifier = "WidgetCell";
constexpr std::int64_t kMaxItemCount = 4;

} // namespace

TodayViewController::TodayViewController(PassKey<TodayViewController>, std::optional<std::string> nibName, std::shared_ptr<NSBundle> bundle)
    : UIViewController(std::move(nibName), std::move(bundle)),
      maxItemCount_(kMaxItemCount)
{
}

std::shared_ptr<TodayViewController> TodayViewController::initWithNibNameBundle(std::optional<std::string> nibName,
                                                                                std::shared_ptr<NSBundle> bundle)
{
    return std::make_shared<TodayViewController>(PassKey<TodayViewController>{}, std::move(nibName), std::move(bundle));
}

// The coder is not read: the controller starts with no nib name and no bundle, just as init()
// makes it.
std::shared_ptr<TodayViewController> TodayViewController::initWithCoder(const NSCoder&)
{
    return std::make_shared<TodayViewController>(PassKey<TodayViewController>{}, std::nullopt, nullptr);
}

// From 480 points up there is no limit. Nine entries give 4 rows at width 375 and 9 at width 480.
std::int64_t TodayViewController::rowCountForWidth(double width, std::int64_t entries, std::int64_t maxItemCount)
{
    return width >= 480 ? entries : std::min(entries, maxItemCount);
}

CGSize TodayViewController::itemSizeForWidth(double width)
{
    if (width >= 480)
        return CGSizeMake(76, 90);
    if (width >= 320)
        return CGSizeMake(76, 100);
    return CGSizeMake(60, 90);
}

// The middle step is a strict comparison: 375 still gets side margins of 16, leaving 343 points
// for four tiles of 76 (304 in all), and anything wider gets 32.
UIEdgeInsets TodayViewController::sectionInsetForWidth(double width)
{
    if (width >= 480)
        return UIEdgeInsetsMake(10, 27, 10, 27);
    if (width > 375)
        return UIEdgeInsetsMake(10, 32, 10, 32);
    if (width >= 320)
        return UIEdgeInsetsMake(10, 16, 10, 16);
    return UIEdgeInsetsMake(5, 16, 5, 16);
}

double TodayViewController::width()
{
    return CGRectGetWidth(view()->frame());
}

void TodayViewController::viewDidLoad()
{
    UIViewController::viewDidLoad();
    loadUpNextList();
}

// With no store, or no array under the key, upNextList_ stays empty and the widget shows no rows.
void TodayViewController::loadUpNextList()
{
    auto defaults = NSUserDefaults::initWithSuiteName(kAppGroupIdentifier);
    if (!defaults)
        return;
    // Anything but an array is no list at all. The elements are kept as they are, whatever their
    // type, so that row i is always the player's entry i.
    if (auto list = defaults->arrayForKey(kUpNextListKey))
        upNextList_ = std::move(*list);
}

void TodayViewController::publish(std::size_t position)
{
    // An entry found damaged is not handed back: nothing is stored, and the store's last error
    // (Damaged) tells the host why.
    auto entry = upNextList_.at(position);
    if (!entry)
        return;
    // The store is opened again for each tap; if it cannot be opened, the tap goes on to the link
    // without storing.
    auto defaults = NSUserDefaults::initWithSuiteName(kAppGroupIdentifier);
    if (defaults)
        defaults->setObjectForKey(*entry, kActiveSongInfoKey);
}

// Answers before it returns and does not reread the store, so the rows stay those read at view
// load. An empty handler is allowed.
void TodayViewController::widgetPerformUpdateWithCompletionHandler(std::function<void(NCUpdateResult)> completionHandler)
{
    if (completionHandler)
        completionHandler(NCUpdateResultNewData);
}

std::int64_t TodayViewController::collectionViewNumberOfItemsInSection(UICollectionView&, std::int64_t)
{
    return rowCountForWidth(width(), static_cast<std::int64_t>(upNextList().size()), maxItemCount_);
}

std::shared_ptr<UICollectionViewCell> TodayViewController::collectionViewCellForItemAtIndexPath(UICollectionView& collectionView,
                                                                                                const NSIndexPath& indexPath)
{
    // A dequeued cell may still show another song, so a damaged entry is configured with an empty
    // value instead of being skipped.
    auto cell = collectionView.dequeueReusableCellWithReuseIdentifierForIndexPath(kCellIdentifier, indexPath);
    auto row = indexPath.row();
    if (auto widgetCell = std::dynamic_pointer_cast<VXWidgetCVCell>(cell); widgetCell && row >= 0 &&
                                                                          std::size_t(row) < upNextList().size())
        // A damaged entry shows as an entry of the wrong type does: no title, the default picture.
        widgetCell->configureWithSongInfo(upNextList_.at(std::size_t(row)).value_or(NSPropertyList()));
    return cell;
}

std::optional<CGSize> TodayViewController::collectionViewLayoutSizeForItemAtIndexPath(UICollectionView&, UICollectionViewLayout&,
                                                                                      const NSIndexPath&)
{
    return itemSizeForWidth(width());
}

std::optional<UIEdgeInsets> TodayViewController::collectionViewLayoutInsetForSectionAtIndex(UICollectionView&, UICollectionViewLayout&,
                                                                                            std::int64_t)
{
    return sectionInsetForWidth(width());
}

void TodayViewController::collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath& indexPath)
{
    // The song is stored before the link is opened, so that the player can find it when it comes
    // up. A row out of range stores nothing but still opens the link.
    auto row = indexPath.row();
    if (row >= 0 && std::size_t(row) < upNextList().size())
        publish(std::size_t(row));
    auto url = NSURL::URLWithString(kUpNextDeepLink);
    if (auto context = extensionContext())
        context->openURLCompletionHandler(url, [](bool) {});
}
