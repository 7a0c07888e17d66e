/*
 * Fills one tile from an entry of the queue: the title label from its text, the image view from
 * its music source or its artwork bytes. The interface loader connects the two views through
 * setValueForKey, and configureWithSongInfo then looks them up on each call. The cell holds them
 * weakly, so either may be missing. Values of an unexpected type are treated as absent.
 */
#include "VXWidgetCVCell.h"

#include "UpNextKeys.h"

#include "foundation/NSString.h"
#include "uikit/UIImage.h"

namespace {

constexpr double kArtworkCornerRadius = 10;

// A number whose value is exactly `n`: an integer, or a real without a fraction.
bool readsAsInteger(const NSPropertyList* value, std::int64_t n)
{
    if (!value)
        return false;
    if (auto i = value->integerValue())
        return *i == n;
    if (auto r = value->realValue())
        return *r == static_cast<double>(n);
    return false;
}

// The source is looked at first, so a song from one of the two fixed sources shows that picture
// even when its entry carries artwork.
std::shared_ptr<UIImage> pictureFor(const NSPropertyList& songInfo)
{
    const NSPropertyList* source = songInfo.objectForKey(kSharedMusicSourceKey);
    if (readsAsInteger(source, kGoogleDriveMusicSource))
        return UIImage::imageNamed("GoogledriveArtwork");
    if (readsAsInteger(source, kDropboxMusicSource))
        return UIImage::imageNamed("DropboxArtwork");
    // Artwork that is not byte data counts as no artwork.
    const NSPropertyList* artwork = songInfo.objectForKey(kSharedArtworkDataKey);
    if (artwork && artwork->dataValue())
        return UIImage::initWithData(*artwork->dataValue()); // bytes that do not decode show nothing
    return UIImage::imageNamed("Default");
}

} // namespace

std::shared_ptr<VXWidgetCVCell> VXWidgetCVCell::initWithFrame(CGRect frame)
{
    return std::make_shared<VXWidgetCVCell>(PassKey<VXWidgetCVCell>{}, frame);
}

// Gives null when decoding fails, so a half-read cell is never handed out.
std::shared_ptr<VXWidgetCVCell> VXWidgetCVCell::initWithCoder(const NSCoder& coder)
{
    auto cell = std::make_shared<VXWidgetCVCell>(PassKey<VXWidgetCVCell>{}, CGRectZero);
    return cell->decodeFromCoder(coder) ? cell : nullptr;
}

void VXWidgetCVCell::configureWithSongInfo(const NSPropertyList& songInfo)
{
    auto artwork = albumArtwork();
    if (artwork) {
        artwork->layer()->setCornerRadius(kArtworkCornerRadius);
        artwork->layer()->setMasksToBounds(true);
    }
    if (auto title = songTitle()) {
        // A title that is not text counts as no title.
        const NSPropertyList* value = songInfo.objectForKey(kSharedSongTitleKey);
        const std::string* text = value ? value->stringValue() : nullptr;
        // An absent title is set too, which clears the text a reused cell had before.
        title->setText(text ? std::optional(NSString::fromUTF8(*text)) : std::nullopt);
    }
    if (artwork)
        artwork->setImage(pictureFor(songInfo));
}

// Null disconnects the outlet. An object of the wrong class is refused and the old connection
// stays; an unknown key is refused as well.
bool VXWidgetCVCell::setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key)
{
    if (key == "albumArtwork") {
        auto view = std::dynamic_pointer_cast<UIImageView>(value);
        if (value && !view)
            return false;
        setAlbumArtwork(view);
        return true;
    }
    if (key == "songTitle") {
        auto label = std::dynamic_pointer_cast<UILabel>(value);
        if (value && !label)
            return false;
        setSongTitle(label);
        return true;
    }
    return false;
}
