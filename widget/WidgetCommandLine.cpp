// VexoWidget's command line: shows the Today widget at a chosen width, as the Today view would,
// and lets a person (or a test) look at it, tap it and ask it to update.
#include "ExitStatus.h"
#include "OptionParser.h"

#include "extension/NCWidgetHost.h"
#include "extension/NCWidgetProviding.h"
#include "extension/NCWidgetWindow.h"
#include "extension/NCWidgetWindowLoader.h"
#include "extension/NSExtensionContext.h"
#include "extension/NSExtensionHost.h"
#include "foundation/NSFileWriter.h"
#include "foundation/NSStandardStreams.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/NSString.h"
#include "uikit/UICollectionView.h"
#include "uikit/UICollectionViewFlowLayout.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIViewController.h"
#include "uikit/UIViewRenderer.h"
#include "uikit/UIViewRendererLoader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

constexpr double kDefaultWidth = 375;    // a phone's
constexpr double kCompactHeight = 110;   // the Today view's compact widget height
// The usage text spells out this limit, the default width, the default scale and the compact
// height as plain figures, so a change here needs one there.
constexpr double kMaximumWidth = 4096;
constexpr double kDefaultScale = 2;
constexpr int kExitUsage = ExitStatus::Usage;
constexpr int kExitUnavailable = ExitStatus::Unavailable; // a tap was not stored, and trying again will not help by itself
constexpr int kExitSoftware = ExitStatus::Software;
constexpr int kExitCannotCreate = ExitStatus::CannotCreate;
constexpr int kExitTryAgain = ExitStatus::TryAgain; // a tap was not stored because the store was busy

// A printf format that takes the program's name twice. A percent sign added to the text must be
// doubled.
const char* const kUsage = R"(usage: %s [--width POINTS] [--png FILE [--scale N]] [--tap INDEX]... [--update] [--json]
                  [--appearance light|dark]
       %s --window [--width POINTS] [--json] [--appearance light|dark]

Shows the widget as the Today view would, at a compact height of 110 points.
  --width POINTS  the width of the widget's view, more than 0 and at most 4096 (default 375)
  --png FILE      draws the widget into FILE (PNG; - is standard output), after the taps and
                  the update; a FILE that is no regular file (a FIFO, a device) is written in place
  --scale N       pixels per point in the PNG, more than 0 and at most 8 (default 2)
  --tap INDEX     taps item INDEX (from 0); may be given again, taps run in order
  --update        asks the widget to update, as the Today view does from time to time
  --json          prints what is on screen as one JSON object, after the taps and the update:
                  width, itemSize, insets (top, left, bottom, right), items (index, title,
                  picture, frame), update, and every URL the widget asked to open
  --appearance A  draws the widget light or dark (default light; the desktop's with --window)
  --window        shows the widget live in a desktop window, as the Today view would: at the
                  window's width and the monitor's scale; a click on a tile taps it; a new
                  queue from the player shows at once; closes on its close button, ^C or
                  SIGTERM (exit status 0; 69 without a desktop). With --json, one line of the
                  JSON above for each new frame and after each tap, with "origin" (the
                  widget's top left in the window, in points), "scale" and "appearance"
  --help          shows this text
  --version       shows the widget's version

A tap always opens the player's link; if the store cannot keep the tapped song for the player
(busy past its timeout, read-only, no store), a line on standard error says so, as it does when
the widget could not read the store at all.
Exit status: 0; 64 bad arguments or a --tap INDEX the widget does not show (then no tap is made);
69 a tap was not stored, or the store could not be read; 75 the same because the store was busy
(try again);
70 a bad bundle or interface file; 71 memory or file descriptors ran out; 73 the PNG cannot be
written; 74 standard output cannot be written.
)";

// Carries the reason a controller could not be made. runWidget prints it; runWindow turns it into
// the error string its window request works with.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    double width = kDefaultWidth;
    double scale = kDefaultScale;
    std::optional<std::string> png;
    // Kept in command-line order, repeats included. Each is known to be zero or more, but is
    // checked against the items shown only once the widget is laid out.
    std::vector<std::int64_t> taps;
    bool update = false;
    bool json = false;
    bool help = false;
    bool window = false;
    // Empty when --appearance was not given. A widget shown once then keeps its view's own style,
    // and the window is told that no choice was made.
    std::optional<bool> dark;
};

// Writes whole values without a fraction: 375.0 becomes 375, while 62.5 stays as it is. The bound
// of 1e15 keeps the cast within the range of a 64-bit integer, and keeps infinity out of it.
json number(double v)
{
    if (std::floor(v) == v && std::fabs(v) < 1e15)
        return static_cast<std::int64_t>(v);
    return v;
}

// The lower bound is excluded and the upper one included: for --width, 0 is refused and 4096
// accepted.
double parseNumber(const std::string& option, const std::string& text, double low, double high)
{
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12x" is refused. The finite test is needed for "nan",
    // which compares false with both bounds and would otherwise pass.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= low || value > high)
        throw UsageError(option + " wants a number more than " + number(low).dump() + " and at most " + number(high).dump() +
                         ", not \"" + text + "\"");
    return value;
}

// Empty text, signs of a negative number and trailing characters are all refused here. The upper
// limit depends on the widget, so runWidget checks it later.
std::int64_t parseIndex(const std::string& text)
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw UsageError("--tap wants an item index (0, 1, ...), not \"" + text + "\"");
    return value;
}

// Reads the options first and checks their combinations afterwards, so their order on the command
// line does not matter. The combination checks are skipped with --help, which then shows the text
// whatever else was asked. Bad input leaves as a UsageError.
Options parseOptions(int argc, char** argv)
{
    Options options;
    // The value alone cannot show whether --scale was given, since "--scale 2" equals the default.
    bool scaleGiven = false;
    OptionParser parser(OptionParser::programName(argc > 0 ? argv[0] : nullptr, "VexoWidget"));
    parser.flag({"--help", "-h"}, [&] { options.help = true; })
        .value({"--width"}, [&](const std::string& v) { options.width = parseNumber("--width", v, 0, kMaximumWidth); })
        .value({"--scale"}, [&](const std::string& v) {
            options.scale = parseNumber("--scale", v, 0, UIViewRenderer::kMaximumScale);
            scaleGiven = true;
        })
        .value({"--png"}, [&](const std::string& v) {
            if (v.empty())
                throw UsageError("--png wants a file name");
            options.png = v;
        })
        .value({"--tap"}, [&](const std::string& v) { options.taps.push_back(parseIndex(v)); })
        .flag({"--update"}, [&] { options.update = true; })
        .flag({"--json"}, [&] { options.json = true; })
        .flag({"--window"}, [&] { options.window = true; })
        .value({"--appearance"}, [&](const std::string& appearance) {
            if (appearance != "light" && appearance != "dark")
                throw UsageError("--appearance wants light or dark, not \"" + appearance + "\"");
            options.dark = appearance == "dark";
        });
    // Skips the program's name. With an argc of 0 the start is argv itself and the list is empty.
    parser.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (options.window && !options.help && (options.png || !options.taps.empty() || options.update))
        throw UsageError("--window shows the widget live: --png, --tap and --update are for a widget shown once");
    // This also refuses --scale with --window, because the check above has already ruled out --png
    // there.
    if (scaleGiven && !options.png && !options.help)
        throw UsageError("--scale only applies with --png");
    // Refused here rather than by the renderer at the end, when the taps would already be made.
    if (options.png && !options.help &&
        std::ceil(std::max(options.width, kCompactHeight) * options.scale) > UIViewRenderer::kMaximumPixelsPerSide)
        throw UsageError("--png at --width " + number(options.width).dump() + " and --scale " + number(options.scale).dump() +
                         " would be more than " + std::to_string(UIViewRenderer::kMaximumPixelsPerSide) + " pixels wide");
    return options;
}

// An item's title as it stands in a message: quoted on one line, and cut after 40 characters.
std::string titleOf(const std::shared_ptr<UICollectionViewCell>& cell)
{
    auto label = cell ? UIView::firstViewOfClass<UILabel>(cell) : nullptr;
    if (!label || !label->text())
        return "the item (no title)";
    // Lengths count UTF-16 units. If unit 40 is the first half of a surrogate pair, the cut moves
    // back to 39, and the ellipsis follows.
    std::u16string text = *label->text();
    constexpr std::size_t kLongest = 40;
    if (text.size() > kLongest) {
        std::size_t cut = kLongest;
        if ((text[cut - 1] & 0xFC00) == 0xD800) // never half a pair
            --cut;
        text = text.substr(0, cut) + u"\u2026";
    }
    // Dumping the title as a JSON string adds the quotes and escapes line breaks, which keeps the
    // message on one line.
    return json(NSString::toUTF8(text)).dump();
}

std::shared_ptr<UIViewController> makeController(const NSExtensionLaunch& launch)
{
    std::string error;
    auto controller = NCWidgetHost::makeViewController(launch, &error);
    if (!controller)
        throw Failure(error);
    return controller;
}

std::string describeUpdate(NCUpdateResult result)
{
    switch (result) {
    case NCUpdateResultNewData:
        return "NewData";
    case NCUpdateResultNoData:
        return "NoData";
    case NCUpdateResultFailed:
        return "Failed";
    }
    // Reached when the widget reports a number that matches none of the cases above.
    return "Unknown";
}

// Describes one item, with null for whatever cannot be found out. It may scroll the collection
// view to get at a cell, so a caller that goes through the items saves the content offset before
// and puts it back afterwards.
json describeItem(UICollectionView& collectionView, std::int64_t index)
{
    auto indexPath = NSIndexPath::indexPathForItemInSection(index, 0);
    auto attributes = collectionView.layoutAttributesForItemAtIndexPath(indexPath);
    json item = {{"index", index}, {"title", nullptr}, {"picture", nullptr}, {"frame", nullptr}};
    if (!attributes)
        return item;
    // The frame is in content coordinates, so scrolling does not change it. It is reported even if
    // no cell can be had.
    const CGRect& f = attributes->frame;
    item["frame"] = {number(f.origin.x), number(f.origin.y), number(f.size.width), number(f.size.height)};
    auto cell = collectionView.cellForItemAtIndexPath(indexPath);
    if (!cell) {
        // Off screen: page on to it, as a person reading them all would, so that it stands first
        // in view and the items after it are in view with it.
        const CGSize content = collectionView.contentSize(), visible = collectionView.bounds().size;
        // The offset is held within the content: with content 300 high in a view 110 high, an item
        // at y = 250 scrolls to 190. The inner max covers content smaller than the view, where
        // clamp would otherwise get an upper bound below its lower one.
        collectionView.setContentOffset({std::clamp(f.origin.x, 0.0, std::max(0.0, content.width - visible.width)),
                                         std::clamp(f.origin.y, 0.0, std::max(0.0, content.height - visible.height))});
        // The new offset takes effect on the cells at layout, so the second lookup must come after
        // it.
        collectionView.layoutIfNeeded();
        cell = collectionView.cellForItemAtIndexPath(indexPath);
    }
    if (!cell)
        return item;
    if (auto label = UIView::firstViewOfClass<UILabel>(cell); label && label->text())
        item["title"] = NSString::toUTF8(*label->text());
    if (auto imageView = UIView::firstViewOfClass<UIImageView>(cell); imageView && imageView->image()) {
        const auto& name = imageView->image()->name();
        // A picture loaded by name reports that name; one made from an entry's bytes has none and
        // is reported as "artwork".
        item["picture"] = name ? *name : "artwork";
    }
    return item;
}

// One key a line, and one element a line in lists of objects: easy to read and to diff.
void appendMember(std::string& text, const std::string& key, const json& value)
{
    // Tells the first member from later ones by length: the text starts as an opening brace and a
    // line break, two characters, and any member makes it longer. A caller that starts the text
    // differently breaks the commas.
    text += text.size() > 2 ? ",\n  " : "  ";
    text += json(key).dump() + ": ";
    // Plain values, empty lists and lists of numbers such as [76, 100] stay on one line.
    if (!value.is_array() || value.empty() || !value.front().is_object()) {
        text += value.dump();
        return;
    }
    text += "[\n";
    // The last element gets no comma, since JSON does not allow a trailing one.
    for (std::size_t i = 0; i < value.size(); ++i)
        text += "    " + value[i].dump() + (i + 1 < value.size() ? ",\n" : "\n");
    text += "  ]";
}

// Both members are always there, and stay null without a collection view or with a layout that is
// not a flow layout. The size is asked for item 0 and taken to stand for all items.
json layoutMembers(UICollectionView* collectionView)
{
    json members = {{"itemSize", nullptr}, {"insets", nullptr}};
    if (auto flow = collectionView ? std::dynamic_pointer_cast<UICollectionViewFlowLayout>(collectionView->collectionViewLayout()) : nullptr) {
        CGSize size = flow->effectiveItemSizeAtIndexPath(NSIndexPath::indexPathForItemInSection(0, 0));
        UIEdgeInsets inset = flow->effectiveInsetForSection(0);
        members["itemSize"] = {number(size.width), number(size.height)};
        members["insets"] = {number(inset.top), number(inset.left), number(inset.bottom), number(inset.right)};
    }
    return members;
}

// The window asks for what the widget shows each time it shows a new frame.
json describeScreen(UIViewController& controller, double width)
{
    auto collectionView = UIView::firstViewOfClass<UICollectionView>(controller.view());
    json screen = {{"width", number(width)}};
    // Added after the width, and the ordered JSON type keeps members in the order they were added.
    screen.update(layoutMembers(collectionView.get()));
    json items = json::array();
    const std::int64_t count = collectionView ? collectionView->numberOfItemsInSection(0) : 0;
    if (count > 0) {
        // Describing the items may scroll the view, and in a live window that would show. The
        // offset is put back and laid out again before returning, so the person's scroll position
        // survives.
        CGPoint shown = collectionView->contentOffset();
        for (std::int64_t i = 0; i < count; ++i)
            items.push_back(describeItem(*collectionView, i));
        collectionView->setContentOffset(shown);
        collectionView->layoutIfNeeded();
    }
    screen["items"] = std::move(items);
    return screen;
}

// The suites the extension is entitled to: their changes bring the window a new controller.
std::vector<std::string> entitledSuites(const NSBundle& bundle)
{
    std::vector<std::string> suites;
    const NSPropertyList* entitlements = bundle.entitlements();
    // A missing entitlement file, a missing key or a value that is not an array gives an empty
    // list, and elements that are not text are passed over.
    const NSPropertyList* groups = entitlements ? entitlements->objectForKey("security.application-groups") : nullptr;
    if (const NSPropertyList::Array* list = groups ? groups->arrayValue() : nullptr)
        for (const auto& group : *list)
            if (group.stringValue())
                suites.push_back(*group.stringValue());
    return suites;
}

// Fills in the request for the live window and runs it until it ends. The callbacks borrow
// `launch`, which the caller keeps for the whole run.
int runWindow(const NSExtensionLaunch& launch, const Options& options, const char* program)
{
    NCWidgetWindowRequest request;
    request.program = program;
    const NSPropertyList* name = launch.bundle->objectForInfoDictionaryKey("CFBundleDisplayName");
    // The bundle's display name if it is text, else the program's name.
    request.title = name && name->stringValue() ? *name->stringValue() : program;
    request.width = options.width;
    request.json = options.json;
    request.dark = options.dark;
    // May be called more than once, as a store change brings a new controller. A Failure is turned
    // into a null result with a message, which is how this callback reports errors.
    request.makeController = [&launch](std::string* error) -> std::shared_ptr<UIViewController> {
        try {
            return makeController(launch);
        } catch (const Failure& e) {
            *error = e.what();
            return nullptr;
        }
    };
    request.describe = &describeScreen;
    request.suites = entitledSuites(*launch.bundle);
    std::string error;
    const int status = NCWidgetWindowLoader::run(launch.bundle->bundlePath(), request, &error);
    // A negative status means the window could not be run, and `error` says why. Any other value
    // is already an exit status and is passed on unchanged.
    if (status < 0) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return kExitSoftware;
    }
    return status;
}

// Runs one command from start to end: options, controller, layout, taps, update, PNG, then JSON.
// The order matters, as each step shows or changes what the earlier ones left. Bad options, a bad
// tap index, an unreachable item and a failed output return at once; a store error is remembered
// in notStored and returned at the end, so the picture and the JSON still come out.
int runWidget(const NSExtensionLaunch& launch)
{
    // The name may be missing altogether, so the fallback comes before the search for a slash.
    // Messages carry the last part of the path.
    const char* program = launch.argc > 0 && launch.argv && launch.argv[0] ? launch.argv[0] : "VexoWidget";
    if (const char* slash = std::strrchr(program, '/'))
        program = slash + 1;
    Options options;
    try {
        options = parseOptions(launch.argc, launch.argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return kExitUsage;
    }
    // Answered before the bundle is touched, so help works even if the widget cannot be loaded.
    if (options.help) {
        std::printf(kUsage, program, program);
        return 0;
    }

    if (options.window)
        return runWindow(launch, options, program);

    std::shared_ptr<UIViewController> controller;
    try {
        controller = makeController(launch);
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return kExitSoftware;
    }

    json opened = json::array();
    // Must be in place before the taps, because the widget opens its link through this context and
    // does nothing without one. Each URL is recorded together with its result when the desktop
    // handler reports back, and the widget's own completion is called after that. The URL's text
    // is copied into the inner callback, so it does not depend on `url` outliving the call.
    controller->setExtensionContext(NSExtensionContext::initWithURLOpener(
        [&opened](const NSURL& url, NSExtensionContext::CompletionHandler completion) {
            NSExtensionContext::openWithDesktopHandler(url, [&opened, text = url.absoluteString(), completion](bool success) {
                opened.push_back({{"url", text}, {"succeeded", success}});
                if (completion)
                    completion(success);
            });
        }));

    // Asking for the view loads it, and loading it makes the widget read the store. The error
    // check further down depends on this having happened.
    const auto& view = controller->view();
    if (options.dark)
        view->setOverrideUserInterfaceStyle(*options.dark ? UIUserInterfaceStyle::Dark : UIUserInterfaceStyle::Light);
    // The widget chooses row count, tile size and margins by this width. At the default 375 that
    // is at most 4 rows, tiles of 76 by 100 and side margins of 16.
    view->setFrame(CGRectMake(0, 0, options.width, kCompactHeight));
    view->layoutIfNeeded();
    auto collectionView = UIView::firstViewOfClass<UICollectionView>(view);
    // A widget that cannot read the store shows no rows, as on the phone; the host says why, so
    // that an empty widget is not taken for an empty queue.
    int notStored = 0;
    // Looked at before the first tap, since the same error slot is read again after each tap and
    // would then tell of the tap.
    if (const auto& error = NSUserDefaults::lastError()) {
        std::fprintf(stderr, "%s: the widget could not read the store: %s\n", program, error.message.c_str());
        notStored = error.kind == NSUserDefaultsError::Kind::Busy ? kExitTryAgain : kExitUnavailable;
    }

    // Every index is checked before the first tap, so a bad one anywhere makes no tap at all.
    const std::int64_t itemsShown = collectionView ? collectionView->numberOfItemsInSection(0) : 0;
    // Without a collection view the count is 0, so any index is refused here. The tap loop below
    // can therefore use the collection view without a null check.
    for (std::int64_t index : options.taps) {
        if (index >= itemsShown) {
            std::fprintf(stderr, "%s: --tap %lld: the widget shows %s\n", program, static_cast<long long>(index),
                         itemsShown == 0 ? "no items" : (std::to_string(itemsShown) + (itemsShown == 1 ? " item" : " items")).c_str());
            return kExitUsage;
        }
    }
    for (std::int64_t index : options.taps) {
        auto indexPath = NSIndexPath::indexPathForItemInSection(index, 0);
        // Brings the item into view first, as a tap lands on what is at that point on screen.
        collectionView->scrollToItemAtIndexPath(indexPath);
        auto attributes = collectionView->layoutAttributesForItemAtIndexPath(indexPath);
        CGPoint offset = collectionView->contentOffset();
        // The middle of the item, moved from content coordinates to the view's own by taking off
        // the scroll offset. A frame at (16, 10) of 76 by 100 gives (54, 60) unscrolled; scrolled
        // down by 40, it gives (54, 20).
        CGPoint centre{attributes->frame.origin.x + attributes->frame.size.width / 2 - offset.x,
                       attributes->frame.origin.y + attributes->frame.size.height / 2 - offset.y};
        // An item wider or taller than the view is tapped where it shows.
        centre.x = std::clamp(centre.x, 0.0, std::max(0.0, collectionView->frame().size.width - 1));
        // One point less than the height, because the far edge itself lies outside the view: in a
        // view 110 high the lowest point tapped is 109. The max keeps the bounds in order for a
        // view of no height.
        centre.y = std::clamp(centre.y, 0.0, std::max(0.0, collectionView->frame().size.height - 1));
        // Taken before the tap, so the message names the item as it stood when it was tapped.
        const std::string title = titleOf(collectionView->cellForItemAtIndexPath(indexPath));
        if (!collectionView->performTapAtPoint(centre)) {
            std::fprintf(stderr, "%s: --tap %lld: the item cannot be reached\n", program, static_cast<long long>(index));
            return kExitSoftware;
        }
        // The widget reports nothing itself, as a widget should; what its tap could not hand to
        // the player through the store is the host's to tell.
        if (const auto& error = NSUserDefaults::lastError()) {
            std::fprintf(stderr, "%s: --tap %lld: %s was not stored for the player (the link to it was opened all the same): %s\n",
                         program, static_cast<long long>(index), title.c_str(), error.message.c_str());
            // Busy may pass, so trying again is worth it; the rest will not mend by itself.
            const int status = error.kind == NSUserDefaultsError::Kind::Busy ? kExitTryAgain : kExitUnavailable;
            // A lasting failure outranks a busy store: 75 followed by 69 ends as 69, and 69
            // followed by 75 stays 69. So "try again" is returned only when each failure seen was
            // a busy store.
            notStored = notStored == 0 || notStored == kExitTryAgain ? status : notStored;
        }
    }

    // Stays null in the JSON if no update was asked for, or if the widget does not take updates or
    // has not answered.
    json update = nullptr;
    if (options.update) {
        // The interface file decides the controller's class, so it is asked whether it provides
        // updates at all.
        auto provider = std::dynamic_pointer_cast<NCWidgetProviding>(controller);
        if (provider && provider->respondsToWidgetPerformUpdate())
            provider->widgetPerformUpdateWithCompletionHandler([&update](NCUpdateResult result) { update = describeUpdate(result); });
    }
    // Taps and the update may have changed the view; both the picture and the JSON should show it
    // as it is now.
    view->layoutIfNeeded();

    // A picture that cannot be written ends the run before any JSON is printed.
    if (options.png) {
        std::string error;
        if (!UIViewRendererLoader::writePNGForView(*view, options.scale, *options.png, &error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return kExitCannotCreate;
        }
    }

    if (options.json) {
        // These two characters are what appendMember measures against to leave out the first
        // comma.
        std::string text = "{\n";
        appendMember(text, "width", number(options.width));
        const json layout = layoutMembers(collectionView.get());
        appendMember(text, "itemSize", layout["itemSize"]);
        appendMember(text, "insets", layout["insets"]);
        // Each item is written as it is described, so a long list never stands in memory twice.
        const std::int64_t count = collectionView ? collectionView->numberOfItemsInSection(0) : 0;
        // Written by hand in the shape appendMember gives a list of objects. The leading comma is
        // right because three members already stand before it.
        text += ",\n  \"items\": [";
        if (count > 0) {
            // describeItem may scroll, so the offset is put back after the loop. No layout is
            // needed then, as nothing after this reads the view.
            CGPoint shown = collectionView->contentOffset();
            for (std::int64_t i = 0; i < count; ++i)
                text += (i ? ",\n    " : "\n    ") + describeItem(*collectionView, i).dump();
            collectionView->setContentOffset(shown);
            text += "\n  ";
        }
        text += "]";
        appendMember(text, "update", update);
        appendMember(text, "opened", opened);
        text += "\n}\n";
        std::string error;
        // The name "-" stands for standard output. The text is complete by now, so it goes out in
        // one call.
        if (!NSFileWriter::writeToPath(text, "-", NSFileWriter::NewFile::FollowUmask, &error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return NSStandardStreams::kExitIOError;
        }
    }
    return notStored; // and NSExtensionMain reports a standard output that could not be written
}

// Constructing this object at load time hands runWidget to the extension host under that name,
// which is why nothing here calls it directly.
const NSExtensionHostRegistration registration("widget-extension", &runWidget);

} // namespace
