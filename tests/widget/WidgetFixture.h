#pragma once

#include "EnvironmentScope.h"
#include "TemporaryFolder.h"
#include "TodayViewController.h"
#include "VXWidgetCVCell.h"
#include "WidgetBuildSettings.h"

#include "extension/NSExtensionContext.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UICollectionView.h"
#include "uikit/UIStoryboard.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using PL = NSPropertyList;

// Makes a bundle the main bundle for one scope.
class MainBundleScope {
public:
    explicit MainBundleScope(const std::string& path) { NSBundle::setMainBundle(NSBundle::bundleWithPath(path)); }
    // Leaves no main bundle set and does not put an earlier one back, so after a nested scope ends
    // nothing may count on the outer bundle.
    ~MainBundleScope() { NSBundle::setMainBundle(nullptr); }
    MainBundleScope(const MainBundleScope&) = delete;
    MainBundleScope& operator=(const MainBundleScope&) = delete;
};

// Draws a 12 by 12 picture in one colour and returns it as PNG bytes, which gives tests real
// artwork without a file.
inline PL::Data pngBytes(double r, double g, double b)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 12, 12);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    PL::Data png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            // Cairo hands the file over in pieces, so each one is added at the end. The callback
            // is a plain function pointer and cannot capture, which is why the target comes in
            // through closure.
            static_cast<PL::Data*>(closure)->insert(static_cast<PL::Data*>(closure)->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

// An entry as the player writes it, with keys of its own that the widget never reads.
inline PL song(int i)
{
    // Title, colour, ID and date all depend on i, so comparing whole entries tells songs apart:
    // song(1) is "Song 1" with ID 101. Source 1 picks no service picture, so the cell shows the
    // bytes.
    return PL::dictionary({
        {"SharedSongTitle", PL::string("Song " + std::to_string(i))},
        {"SharedMusicSource", PL::integer(1)},
        {"SharedartworkData", PL::data(pngBytes(0.1 * i, 0.5, 0.2))},
        {"SharedSongID", PL::integer(100 + i)},
        {"SharedAddedAt", PL::date(NSDate::dateWithTimeIntervalSince1970(1'790'000'000 + i))},
        {"SharedAlbum", PL::dictionary({{"name", PL::string("Album")}, {"tracks", PL::array({PL::real(1.5), PL::boolean(true)})}})},
    });
}

inline PL songs(int count)
{
    PL::Array list;
    for (int i = 0; i < count; ++i)
        list.push_back(song(i));
    return PL::array(std::move(list));
}

// The built widget bundle as the main bundle (its pictures and its entitlement), and a container
// root of the test's own.
struct WidgetTest : ::testing::Test {
    // Declared first because the next member's initialiser uses its path; it is also destroyed
    // last, after the scopes that refer to it.
    TemporaryFolder folder;
    EnvironmentScope root{"VEXO_APP_GROUP_CONTAINERS", (folder.path() / "AppGroups").string()};
    MainBundleScope bundle{VEXO_WIDGET_BUNDLE_DIR};
    std::vector<std::string> opened;
    std::vector<std::optional<PL>> publishedWhenOpened; // what the player would read as it opens

    // Opens the suite anew for each call, creating it if missing. If that fails, the failure is
    // recorded and the result is null.
    std::shared_ptr<NSUserDefaults> player()
    {
        std::string error;
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(kAppGroupIdentifier, NSUserDefaults::Creation::IfMissing, &error);
        EXPECT_TRUE(suite) << error;
        return suite;
    }
    // The ASSERT leaves only this function: after a failed write the calling test carries on.
    void writeList(const PL& list) { ASSERT_TRUE(player()->setObjectForKey(list, "UpNextList")); }
    std::optional<PL> activeSongInfo() { return player()->objectForKey("activeSongInfo"); }

    // The widget as the extension runtime makes it: from its interface file, at `width` points.
    std::shared_ptr<TodayViewController> loadWidget(double width, bool withContext = true)
    {
        std::string error;
        auto storyboard = UIStoryboard::storyboardWithNameBundle("MainInterface", *NSBundle::mainBundle(), &error);
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded here
        // and null returned by hand.
        EXPECT_TRUE(storyboard) << error;
        if (!storyboard)
            return nullptr;
        auto controller = std::dynamic_pointer_cast<TodayViewController>(storyboard->instantiateInitialViewController(&error));
        EXPECT_TRUE(controller) << error;
        if (!controller)
            return nullptr;
        if (withContext)
            controller->setExtensionContext(NSExtensionContext::initWithURLOpener(
                [this](const NSURL& url, NSExtensionContext::CompletionHandler done) {
                    opened.push_back(url.absoluteString());
                    // Looks without creating, so the opener cannot itself bring a missing store
                    // into being. An entry is added even when there is no suite, which keeps the
                    // two vectors in step.
                    auto suite = NSUserDefaults::initWithSuiteNameForOwner(kAppGroupIdentifier, NSUserDefaults::Creation::Never);
                    publishedWhenOpened.push_back(suite ? suite->objectForKey("activeSongInfo") : std::nullopt);
                    done(false); // no player on this machine
                }));
        // This first use of the view loads it, and the list is read at that point. The width is
        // set before the layout pass, which needs it for the item sizes.
        controller->view()->setFrame(CGRectMake(0, 0, width, 110));
        controller->view()->layoutIfNeeded();
        return controller;
    }

    // Searches the direct subviews only, and gives null if none is a collection view.
    static std::shared_ptr<UICollectionView> collectionViewOf(TodayViewController& controller)
    {
        for (const auto& child : controller.view()->subviews())
            if (auto view = std::dynamic_pointer_cast<UICollectionView>(child))
                return view;
        return nullptr;
    }

    // Taps the middle of item `index`, scrolling to it first, as a person would.
    static void tap(TodayViewController& controller, std::int64_t index)
    {
        auto view = collectionViewOf(controller);
        auto indexPath = NSIndexPath::indexPathForItemInSection(index, 0);
        // An item outside the visible part cannot be hit, so it is brought in before its place is
        // worked out.
        view->scrollToItemAtIndexPath(indexPath);
        auto frame = view->layoutAttributesForItemAtIndexPath(indexPath)->frame;
        // Frames are in content coordinates and the tap is in visible ones, so the scroll offset
        // is taken off. For item 0 at 480 points the middle is 27 + 38 = 65 across and 10 + 45 =
        // 55 down, less the offset.
        auto tapped = view->performTapAtPoint(CGPoint{frame.origin.x + frame.size.width / 2 - view->contentOffset().x,
                                                      frame.origin.y + frame.size.height / 2 - view->contentOffset().y});
        // Also guards the next line, which reads the index path the tap gave back.
        ASSERT_TRUE(tapped);
        ASSERT_EQ(tapped->item(), index);
    }
};
