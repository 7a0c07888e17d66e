#pragma once

#include "extension/NCWidgetProviding.h"
#include "foundation/LazyPropertyListArray.h"
#include "foundation/PassKey.h"
#include "uikit/UICollectionViewDataSource.h"
#include "uikit/UICollectionViewDelegateFlowLayout.h"
#include "uikit/UIViewController.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The Up Next widget: shows the first songs of the player's queue as tiles and, on a tap, hands
// the song back to the player through the shared store and opens the player.
class TodayViewController final : public UIViewController,
                                  public NCWidgetProviding,
                                  public UICollectionViewDataSource,
                                  public UICollectionViewDelegateFlowLayout {
public:
    static std::shared_ptr<TodayViewController> init() { return initWithNibNameBundle(std::nullopt, nullptr); }
    static std::shared_ptr<TodayViewController> initWithNibNameBundle(std::optional<std::string> nibName,
                                                                      std::shared_ptr<NSBundle> bundle);
    static std::shared_ptr<TodayViewController> initWithCoder(const NSCoder& coder);

    // The player's entries as read at view load, in the player's order, each exactly as stored.
    // An entry is decoded when first shown or tapped; one found damaged then is absent.
    const LazyPropertyListArray& upNextList() const { return upNextList_; }
    std::int64_t maxItemCount() const { return maxItemCount_; }

    // The rules by view width, in points.
    static std::int64_t rowCountForWidth(double width, std::int64_t entries, std::int64_t maxItemCount);
    static CGSize itemSizeForWidth(double width);
    static UIEdgeInsets sectionInsetForWidth(double width);

    void viewDidLoad() override;

    void widgetPerformUpdateWithCompletionHandler(std::function<void(NCUpdateResult)> completionHandler) override;
    bool respondsToWidgetPerformUpdate() const override { return true; }

    std::int64_t collectionViewNumberOfItemsInSection(UICollectionView& collectionView, std::int64_t section) override;
    std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& collectionView,
                                                                               const NSIndexPath& indexPath) override;
    std::optional<CGSize> collectionViewLayoutSizeForItemAtIndexPath(UICollectionView& collectionView, UICollectionViewLayout& layout,
                                                                     const NSIndexPath& indexPath) override;
    std::optional<UIEdgeInsets> collectionViewLayoutInsetForSectionAtIndex(UICollectionView& collectionView,
                                                                           UICollectionViewLayout& layout, std::int64_t section) override;
    void collectionViewDidSelectItemAtIndexPath(UICollectionView& collectionView, const NSIndexPath& indexPath) override;

    TodayViewController(PassKey<TodayViewController>, std::optional<std::string> nibName, std::shared_ptr<NSBundle> bundle);

private:
    double width();
    void loadUpNextList();
    void publish(std::size_t position);

    LazyPropertyListArray upNextList_;
    const std::int64_t maxItemCount_;
};
