#pragma once

#include "foundation/NSKeyValueCoding.h"
#include "foundation/NSPropertyList.h"
#include "foundation/PassKey.h"
#include "uikit/UICollectionViewCell.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"

#include <memory>

// One row of the Up Next widget: the song's artwork, rounded, and its title. Both views come
// from the prototype cell of the interface file, which connects the outlets.
class VXWidgetCVCell : public UICollectionViewCell, public NSKeyValueCoding {
public:
    static std::shared_ptr<VXWidgetCVCell> initWithFrame(CGRect frame);
    static std::shared_ptr<VXWidgetCVCell> initWithCoder(const NSCoder& coder);

    virtual std::shared_ptr<UIImageView> albumArtwork() const { return albumArtwork_.lock(); }
    virtual void setAlbumArtwork(std::weak_ptr<UIImageView> view) { albumArtwork_ = std::move(view); }
    virtual std::shared_ptr<UILabel> songTitle() const { return songTitle_.lock(); }
    virtual void setSongTitle(std::weak_ptr<UILabel> label) { songTitle_ = std::move(label); }

    // Shows `songInfo` (an Up Next entry) in full, replacing whatever the cell showed before.
    // An outlet that is not connected is skipped; the other is still set.
    virtual void configureWithSongInfo(const NSPropertyList& songInfo);

    // Outlets: "albumArtwork", "songTitle".
    bool setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key) override;

    VXWidgetCVCell(PassKey<VXWidgetCVCell>, CGRect frame) : UICollectionViewCell(frame) {}

private:
    std::weak_ptr<UIImageView> albumArtwork_;
    std::weak_ptr<UILabel> songTitle_;
};
