// The Today view on a desktop: a GTK window that shows the widget live at the window's width,
// drawn by the widget renderer at the monitor's scale, with a tap for each click on a tile.
#include "extension/NCWidgetWindow.h"

#include "extension/NCWidgetProviding.h"
#include "extension/NSExtensionContext.h"
#include "extension/NSRunLoopGSource.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UICollectionView.h"
#include "uikit/UILabel.h"
#include "uikit/UIViewController.h"
#include "uikit/UIViewRenderer.h"

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

constexpr double kCompactHeight = 110; // the Today view's compact widget height
constexpr double kScrollStep = 40;     // points per wheel notch
constexpr int kExitUnavailable = 69;
constexpr int kExitSoftware = 70;

// The picture beneath already shows the tiles, so the buttons laid over it lose all their looks,
// hover and focus included, and only take clicks.
const char* const kStyle = R"(
button.vexo-tile, button.vexo-tile:hover, button.vexo-tile:active, button.vexo-tile:focus {
  all: unset;
}
label.vexo-heading { font-weight: bold; font-size: smaller; opacity: 0.7; }
)";

// Turns a whole double into a JSON integer, so that 375.0 prints as 375 and 12.5 stays 12.5. Below
// 1e15 the cast is exact; infinities and NaN fail the test and stay doubles.
json number(double v)
{
    if (std::floor(v) == v && std::fabs(v) < 1e15)
        return static_cast<std::int64_t>(v);
    return v;
}

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// One instance serves one run. The callbacks are static because GTK calls plain C functions, and
// each gets the instance back through `self`. A frame goes from layoutAndDraw (picture) to onDraw
// (paint) to onAfterPaint (JSON line); scrolling, resizing, theme changes and suite changes all
// enter at layoutAndDraw.
class NCWidgetWindow {
public:
    explicit NCWidgetWindow(const NCWidgetWindowRequest& request) : request_(request), width_(request.width) {}
    int run();

private:
    bool showNewController(std::string* error);
    void layoutAndDraw();
    void placeTiles();
    void tap(std::int64_t index);
    void scrollBy(double points);
    void printLine();
    void followAppearance();
    void observeSuites();
    bool dark() const;
    int scale() const { return area_ ? std::max(1, gtk_widget_get_scale_factor(area_)) : 1; }

    static void onResize(GtkDrawingArea*, int width, int height, gpointer self);
    static void onDraw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer self);
    static void onAfterPaint(GdkFrameClock*, gpointer self);
    static void onScaleChanged(GObject*, GParamSpec*, gpointer self);
    static void onRealize(GtkWidget*, gpointer self);
    static gboolean onScroll(GtkEventControllerScroll*, double dx, double dy, gpointer self);
    static void onTileClicked(GtkButton* button, gpointer self);
    static gboolean onCloseRequest(GtkWindow*, gpointer self);
    static gboolean onSignal(gpointer self);
    static void onThemeChanged(GObject*, GParamSpec*, gpointer self);
    static void onPortalSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer self);
    static void onPortalReply(GObject* bus, GAsyncResult* result, gpointer self);
    static void onBus(GObject*, GAsyncResult* result, gpointer self);

    // Held by reference: the caller's request must outlive run().
    const NCWidgetWindowRequest& request_;
    // In points. It starts as the requested width and then follows the width GTK gives the drawing
    // area.
    double width_;
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    GtkWidget* tiles_ = nullptr;
    GdkFrameClock* frameClock_ = nullptr;
    std::shared_ptr<UIViewController> controller_;
    std::shared_ptr<UICollectionView> collectionView_;
    // JSON null until the current controller has answered its update request.
    json update_ = nullptr;
    // Grows over the whole run; a new controller does not reset it.
    json opened_ = json::array();
    // The last picture that rendered; onDraw paints from its pixel buffer in place.
    std::optional<UIViewRenderer::Image> picture_;
    // The scale picture_ was made at, which can lag behind scale() until the next layout.
    int pictureScale_ = 1;
    // The three counters tie each JSON line to a painted picture. If two layouts happen before one
    // paint, frame_ goes from 1 to 3, drawnFrame_ becomes 3 while printedFrame_ is still 1, and a
    // single line is printed.
    std::uint64_t frame_ = 0;       // pictures made
    std::uint64_t drawnFrame_ = 0;  // the latest picture GTK drew
    std::uint64_t printedFrame_ = 0;
    // Empty when the portal gave no answer or has no preference; dark() then asks GTK.
    std::optional<bool> portalDark_;
    GDBusConnection* bus_ = nullptr;
    guint portalSubscription_ = 0;
    GCancellable* cancellable_ = g_cancellable_new();
    std::vector<std::shared_ptr<NSUserDefaults>> suites_;
    std::vector<std::shared_ptr<NSObject>> observers_;
    int status_ = 0;
};

// Makes a controller, loads its view and asks it for an update, then puts it in place of the
// current one. When makeController fails, the old controller, its view and update_ stay as they
// were, so a failed reload leaves the window working. The caller has to call layoutAndDraw
// afterwards.
bool NCWidgetWindow::showNewController(std::string* error)
{
    auto controller = request_.makeController(error);
    if (!controller)
        return false;
    // Set before view() is first called, so code that runs while the view loads already finds its
    // context.
    controller->setExtensionContext(NSExtensionContext::initWithURLOpener(
        [this](const NSURL& url, NSExtensionContext::CompletionHandler completion) {
            // The URL's text is copied into the handler because `url` is only a reference for the
            // length of this call. The outcome is recorded before the controller's own completion
            // hears of it.
            NSExtensionContext::openWithDesktopHandler(url, [this, text = url.absoluteString(), completion](bool success) {
                opened_.push_back({{"url", text}, {"succeeded", success}});
                if (completion)
                    completion(success);
            });
        }));
    const auto& view = controller->view(); // loads the view: the controller reads the list once
    view->setOverrideUserInterfaceStyle(dark() ? UIUserInterfaceStyle::Dark : UIUserInterfaceStyle::Light);
    // As the Today view does for a widget it shows: a new controller is asked for an update.
    update_ = nullptr;
    if (auto provider = std::dynamic_pointer_cast<NCWidgetProviding>(controller); provider && provider->respondsToWidgetPerformUpdate())
        provider->widgetPerformUpdateWithCompletionHandler([this](NCUpdateResult result) {
            // The answer is only stored: it shows in the next line printed and starts no redraw by
            // itself.
            update_ = result == NCUpdateResultNewData ? "NewData" : result == NCUpdateResultNoData ? "NoData" : "Failed";
        });
    controller_ = std::move(controller);
    // Stays null when the view holds no collection view; tiles, taps and scrolling then do
    // nothing, and the view is still drawn.
    collectionView_ = UIView::firstViewOfClass<UICollectionView>(controller_->view());
    return true;
}

// Three sources, the first that has an answer wins: the request, the portal, then GTK's settings.
// A portal that prefers light therefore gives light even under a theme whose name ends in "-dark".
bool NCWidgetWindow::dark() const
{
    if (request_.dark)
        return *request_.dark;
    if (portalDark_)
        return *portalDark_;
    // Needs gtk_init_check to have succeeded, as the settings belong to the default display.
    gboolean preferDark = FALSE;
    char* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    // g_object_get hands over a copy of the string, which is freed once `name` has its own.
    g_free(theme);
    const bool darkTheme = name.size() >= 5 && (name.ends_with("-dark") || name.ends_with(":dark"));
    return preferDark || darkTheme;
}

// Lays the view out at the current width, renders it and queues a paint. It can be called at any
// time: before the controller or the widgets exist it returns at once. If rendering fails, the old
// picture stays on show and frame_ does not move, so no JSON line follows.
void NCWidgetWindow::layoutAndDraw()
{
    if (!controller_ || !area_)
        return;
    const auto& view = controller_->view();
    // Set again on each layout, since the theme or the portal may have changed since the
    // controller was made.
    view->setOverrideUserInterfaceStyle(dark() ? UIUserInterfaceStyle::Dark : UIUserInterfaceStyle::Light);
    view->setFrame(CGRectMake(0, 0, width_, kCompactHeight));
    view->layoutIfNeeded();
    // The first layout settles the content and frame sizes that scrollBy clamps against; the
    // second lets the cells follow an offset it may have moved.
    if (collectionView_) {
        // A narrower view or fewer items may leave the row scrolled past its end.
        scrollBy(0);
        view->layoutIfNeeded();
    }
    std::string error;
    auto picture = UIViewRenderer::imageForView(*view, scale(), &error);
    if (!picture) {
        std::fprintf(stderr, "%s: %s\n", request_.program.c_str(), error.c_str());
        return;
    }
    picture_ = std::move(picture);
    pictureScale_ = scale();
    ++frame_;
    // Placed from the same layout as the picture, so the buttons match what is drawn.
    placeTiles();
    gtk_widget_queue_draw(area_);
}

// An invisible button over each tile in view: the tile's title for screen readers, and its click.
void NCWidgetWindow::placeTiles()
{
    // All buttons are rebuilt for each picture, so none keeps the place or item number of an
    // earlier layout.
    while (GtkWidget* child = gtk_widget_get_first_child(tiles_))
        gtk_fixed_remove(GTK_FIXED(tiles_), child);
    if (!collectionView_)
        return;
    const CGPoint offset = collectionView_->contentOffset();
    const CGRect frame = collectionView_->frame();
    for (const auto& indexPath : collectionView_->indexPathsForVisibleItems()) {
        auto attributes = collectionView_->layoutAttributesForItemAtIndexPath(indexPath);
        if (!attributes)
            continue;
        // The offset turns content coordinates into window ones, and both sides are cut to the
        // visible row. With the row at x 0, a tile at 100 that is 80 wide, scrolled by 130, gets
        // left 0 and right 50: a button 50 wide.
        const double left = std::max(0.0, frame.origin.x + attributes->frame.origin.x - offset.x);
        const double right = std::min(frame.size.width, frame.origin.x + attributes->frame.origin.x + attributes->frame.size.width - offset.x);
        const double top = frame.origin.y + attributes->frame.origin.y - offset.y;
        // Slivers under one point get no button; their width could round to 0.
        if (right - left < 1)
            continue;
        GtkWidget* button = gtk_button_new();
        gtk_widget_add_css_class(button, "vexo-tile");
        gtk_widget_set_size_request(button, int(std::lround(right - left)), int(std::lround(attributes->frame.size.height)));
        auto cell = collectionView_->cellForItemAtIndexPath(indexPath);
        auto label = cell ? UIView::firstViewOfClass<UILabel>(cell) : nullptr;
        const std::string title = label && label->text() ? NSString::toUTF8(*label->text()) : "Untitled song";
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, title.c_str(), -1);
        // The item number travels inside the pointer itself, so there is nothing to free;
        // onTileClicked unpacks it the same way.
        g_object_set_data(G_OBJECT(button), "vexo-item", GINT_TO_POINTER(int(indexPath.item())));
        g_signal_connect(button, "clicked", G_CALLBACK(onTileClicked), this);
        gtk_fixed_put(GTK_FIXED(tiles_), button, std::round(left), std::round(top));
    }
}

// Turns a click on a button into a tap on the collection view, so the controller's own selection
// code runs. The index counts items of section 0, and one without layout attributes is ignored.
void NCWidgetWindow::tap(std::int64_t index)
{
    if (!collectionView_)
        return;
    auto indexPath = NSIndexPath::indexPathForItemInSection(index, 0);
    auto attributes = collectionView_->layoutAttributesForItemAtIndexPath(indexPath);
    if (!attributes)
        return;
    const CGPoint offset = collectionView_->contentOffset();
    const CGRect& f = attributes->frame;
    // The middle of the part of the tile in view: the tap lands on the tile the person clicked.
    const double left = std::max(f.origin.x - offset.x, 0.0);
    // A tile at 100 that is 80 wide, scrolled by 150, shows from 0 to 30, so the tap lands at 15;
    // its full middle would be at -10, outside the view.
    const double right = std::min(f.origin.x + f.size.width - offset.x, collectionView_->frame().size.width);
    const CGPoint point{(left + right) / 2, f.origin.y + f.size.height / 2 - offset.y};
    collectionView_->performTapAtPoint(point);
    if (const auto& error = NSUserDefaults::lastError())
        std::fprintf(stderr, "%s: the tapped song was not stored for the player (its link was opened all the same): %s\n",
                     request_.program.c_str(), error.message.c_str());
    // A tap need not make a new frame, so the line is printed here and not left to onAfterPaint.
    // The desktop opener reports before it returns, so a link opened during the tap is already in
    // opened_.
    printLine();
}

// Moves the row sideways within its content and leaves the redraw to the caller. With 0 points it
// only pulls the offset back into range.
void NCWidgetWindow::scrollBy(double points)
{
    if (!collectionView_)
        return;
    // The largest offset that still fills the view: content of 800 in a view of 375 gives 425. The
    // lower bound of 0 covers a row shorter than the view, and std::clamp needs it.
    const double widest = std::max(0.0, collectionView_->contentSize().width - collectionView_->frame().size.width);
    CGPoint offset = collectionView_->contentOffset();
    const double x = std::clamp(offset.x + points, 0.0, widest);
    if (x == offset.x && points != 0)
        return;
    collectionView_->setContentOffset(CGPoint{x, offset.y});
}

// Writes the widget's state as one line of JSON. It does nothing unless the request asked for
// JSON.
void NCWidgetWindow::printLine()
{
    if (!request_.json || !controller_)
        return;
    json line = request_.describe(*controller_, width_);
    double x = 0, y = 0, surfaceX = 0, surfaceY = 0;
    // The area's corner in window coordinates, plus the window's own offset in its surface (room
    // for shadows, for instance), gives an origin measured from the surface's corner.
    gtk_widget_translate_coordinates(area_, window_, 0, 0, &x, &y);
    gtk_native_get_surface_transform(GTK_NATIVE(window_), &surfaceX, &surfaceY);
    line["origin"] = {number(x + surfaceX), number(y + surfaceY)};
    // The scale of the picture on show, not the monitor's current one, which may have just
    // changed.
    line["scale"] = pictureScale_;
    line["appearance"] = dark() ? "dark" : "light";
    line["update"] = update_;
    line["opened"] = opened_;
    std::string text = line.dump() + "\n";
    // Flushed after each line, so that a reader on a pipe gets it at once and a closed pipe is
    // noticed here.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        // Nobody reads the lines any more: the window has no one left to show them to.
        status_ = 74;
        // Only ends the loop; run() still tears everything down and then returns status_.
        g_main_loop_quit(loop_);
    }
}

void NCWidgetWindow::followAppearance()
{
    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onThemeChanged), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onThemeChanged), this);
    // An appearance fixed by the request makes the portal's answer useless, so the bus is not even
    // asked for. The connection arrives later, in onBus.
    if (!request_.dark)
        g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBus, this);
}

void NCWidgetWindow::onBus(GObject*, GAsyncResult* result, gpointer self)
{
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus)
        return; // no session bus: GTK's setting alone says
    auto* window = static_cast<NCWidgetWindow*>(self);
    // g_bus_get_finish gave a reference of our own, which run() drops at the end.
    window->bus_ = bus;
    // Subscribed before the current value is read, so a change between the two is not missed.
    window->portalSubscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged", "/org/freedesktop/portal/desktop",
        "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, onPortalSignal, self, nullptr);
    // Asynchronous, so a slow portal does not hold up the window: the first frame may use GTK's
    // setting and be redrawn by onPortalReply. The call does not start a portal that is not
    // running, and gives up after 2000 ms.
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                           "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, window->cancellable_, onPortalReply, self);
}

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 leaves it to the application.
std::optional<bool> darkOfScheme(GVariant* value)
{
    // Takes over the caller's reference to `value`. Read wraps its answer in a second variant
    // while the signal does not, so layers are peeled until a plain value is left, each released
    // once the inner one is held.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<bool> dark;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(value);
        // For 0, an unknown number or another type the result stays empty, and dark() falls
        // through to GTK's settings.
        if (scheme == 1 || scheme == 2)
            dark = scheme == 1;
    }
    if (value)
        g_variant_unref(value);
    return dark;
}

void NCWidgetWindow::onPortalReply(GObject* bus, GAsyncResult* result, gpointer self)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply)
        return; // no portal, or it was cancelled as the window closed
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    auto* window = static_cast<NCWidgetWindow*>(self);
    // darkOfScheme releases `value`, so it must not be touched after this.
    window->portalDark_ = darkOfScheme(value);
    window->layoutAndDraw();
}

void NCWidgetWindow::onPortalSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer self)
{
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the strings from `parameters`, but "v" returns a new reference that one of the
    // two branches below has to release.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    auto* window = static_cast<NCWidgetWindow*>(self);
    // The subscription's namespace match also lets through names below org.freedesktop.appearance
    // and other keys, so both are compared in full.
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        window->portalDark_ = darkOfScheme(value);
        window->layoutAndDraw();
    } else if (value) {
        g_variant_unref(value);
    }
}

// Also runs when the request fixes the appearance; the colours then stay, but it still counts as a
// new frame.
void NCWidgetWindow::onThemeChanged(GObject*, GParamSpec*, gpointer self) { static_cast<NCWidgetWindow*>(self)->layoutAndDraw(); }

// The suites stay open while the window shows, so that their changes by other programs are told.
void NCWidgetWindow::observeSuites()
{
    // A suite that cannot be opened is passed over; the window then simply does not follow it.
    for (const auto& name : request_.suites)
        if (auto suite = NSUserDefaults::initWithSuiteName(name))
            suites_.push_back(std::move(suite));
    if (suites_.empty())
        return;
    auto center = NSNotificationCenter::defaultCenter();
    // The block keeps `this`, so run() clears observers_ before the window goes away. Passing
    // `suite` limits each observer to that suite's own notices.
    for (const auto& suite : suites_)
        observers_.push_back(center->addObserverForNameObjectUsingBlock(NSUserDefaultsDidChangeNotification, suite, [this](const NSNotification&) {
            // As the Today view does when it shows the widget again: a new controller, which
            // reads the list when its view loads, and an update request.
            std::string error;
            // On failure the previous controller and picture stay on show.
            if (!showNewController(&error)) {
                std::fprintf(stderr, "%s: %s\n", request_.program.c_str(), error.c_str());
                return;
            }
            layoutAndDraw();
        }));
}

void NCWidgetWindow::onResize(GtkDrawingArea*, int width, int, gpointer self)
{
    auto* window = static_cast<NCWidgetWindow*>(self);
    // Only a new width or scale needs a new picture, as the height is fixed. The check for
    // picture_ lets the first resize draw even when GTK gives exactly the requested width.
    if (width <= 0 || (double(width) == window->width_ && window->picture_ && window->pictureScale_ == window->scale()))
        return;
    window->width_ = width;
    window->layoutAndDraw();
}

// A move to a monitor of another scale can leave the width in points unchanged, so onResize alone
// would not notice it.
void NCWidgetWindow::onScaleChanged(GObject*, GParamSpec*, gpointer self) { static_cast<NCWidgetWindow*>(self)->layoutAndDraw(); }

void NCWidgetWindow::onDraw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer self)
{
    auto* window = static_cast<NCWidgetWindow*>(self);
    if (!window->picture_)
        return;
    auto& picture = *window->picture_;
    // Cairo wraps the picture's pixels without copying them, so picture_ must stay in place while
    // it paints.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.pixels.data()), CAIRO_FORMAT_ARGB32,
                                                                   picture.width, picture.height, picture.stride);
    // The picture has the monitor's pixels: at the window's own scale it is copied one to one.
    cairo_surface_set_device_scale(surface, window->pictureScale_, window->pictureScale_);
    cairo_set_source_surface(cr, surface, 0, 0);
    // One picture pixel falls on one screen pixel, so nearest sampling keeps text sharp where
    // smoothing could blur it.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_surface_destroy(surface);
    // Repainting the same picture leaves the number as it was, so onAfterPaint prints nothing for
    // it.
    window->drawnFrame_ = window->frame_;
}

// Runs after each paint of the window, and prints only when that paint showed a picture not yet
// reported. Until the first picture is drawn both counters are 0.
void NCWidgetWindow::onAfterPaint(GdkFrameClock*, gpointer self)
{
    auto* window = static_cast<NCWidgetWindow*>(self);
    if (window->drawnFrame_ == window->printedFrame_)
        return;
    window->printedFrame_ = window->drawnFrame_;
    window->printLine();
}

void NCWidgetWindow::onRealize(GtkWidget* widget, gpointer self)
{
    auto* window = static_cast<NCWidgetWindow*>(self);
    // A widget has a frame clock only once it is realized, so this cannot be connected in run().
    // The clock is kept so that run() can disconnect from it.
    window->frameClock_ = gtk_widget_get_frame_clock(widget);
    g_signal_connect(window->frameClock_, "after-paint", G_CALLBACK(onAfterPaint), self);
}

gboolean NCWidgetWindow::onScroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer self)
{
    auto* window = static_cast<NCWidgetWindow*>(self);
    // The row scrolls sideways: a plain wheel moves it too.
    const bool smooth = gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_SURFACE;
    // A wheel reports notches and a touchpad reports distances: one notch with dy 1 moves 40
    // points, a touchpad dx of 12.5 moves 12.5. When both axes move, dx wins.
    const double points = (dx != 0 ? dx : dy) * (smooth ? 1 : kScrollStep);
    window->scrollBy(points);
    window->layoutAndDraw();
    return TRUE;
}

void NCWidgetWindow::onTileClicked(GtkButton* button, gpointer self)
{
    static_cast<NCWidgetWindow*>(self)->tap(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "vexo-item")));
}

gboolean NCWidgetWindow::onCloseRequest(GtkWindow*, gpointer self)
{
    g_main_loop_quit(static_cast<NCWidgetWindow*>(self)->loop_);
    return TRUE; // the window is torn down after the loop
}

gboolean NCWidgetWindow::onSignal(gpointer self)
{
    // GLib calls this from the main loop and not inside the signal handler, so ordinary calls are
    // allowed.
    g_main_loop_quit(static_cast<NCWidgetWindow*>(self)->loop_);
    // The source stays installed, so the ids that run() removes at the end are still valid.
    return G_SOURCE_CONTINUE;
}

// Builds the window, runs the main loop until a close, a signal or a failed write ends it, then
// takes everything down in order. The result is the process's exit status.
int NCWidgetWindow::run()
{
    // Comes before anything that needs a display, including dark(), which showNewController calls.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s: --window needs a desktop, and there is none (no DISPLAY or WAYLAND_DISPLAY); "
                             "run it under xvfb-run to try it without one\n", request_.program.c_str());
        return kExitUnavailable;
    }
    // The window keeps its list for as long as it shows; read in place, the list would hold a
    // snapshot of the suite all that time, and the player's log would grow with each of its writes.
    NSUserDefaults::setReadsInPlace(false);
    std::string error;
    // Done before any widget exists, so a widget that cannot be made ends the run without a window
    // flashing up.
    if (!showNewController(&error)) {
        std::fprintf(stderr, "%s: %s\n", request_.program.c_str(), error.c_str());
        return kExitSoftware;
    }

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    window_ = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window_), request_.title.c_str());
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* heading = gtk_label_new(request_.title.c_str());
    gtk_widget_add_css_class(heading, "vexo-heading");
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_widget_set_margin_start(heading, 12);
    gtk_widget_set_margin_top(heading, 8);
    gtk_widget_set_margin_bottom(heading, 6);
    gtk_box_append(GTK_BOX(column), heading);

    area_ = gtk_drawing_area_new();
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area_), int(kCompactHeight));
    // Kept small so that the window can be made much narrower than its first width.
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area_), 120);
    gtk_widget_set_hexpand(area_, TRUE);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), onDraw, this, nullptr);
    g_signal_connect(area_, "resize", G_CALLBACK(onResize), this);
    g_signal_connect(area_, "notify::scale-factor", G_CALLBACK(onScaleChanged), this);
    g_signal_connect(area_, "realize", G_CALLBACK(onRealize), this);

    tiles_ = gtk_fixed_new();
    gtk_widget_set_overflow(tiles_, GTK_OVERFLOW_HIDDEN);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), area_);
    // An overlay child does not count towards the overlay's size by default, so the buttons do not
    // stop the window from shrinking.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), tiles_);
    GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    g_signal_connect(scroll, "scroll", G_CALLBACK(onScroll), this);
    // On the overlay, the parent of both layers, so the wheel works over a button as well as over
    // the bare picture.
    gtk_widget_add_controller(overlay, scroll);
    gtk_box_append(GTK_BOX(column), overlay);
    GtkWidget* below = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0); // the rest of the Today view
    gtk_widget_set_vexpand(below, TRUE);
    gtk_widget_set_size_request(below, -1, 12);
    gtk_box_append(GTK_BOX(column), below);
    gtk_window_set_child(GTK_WINDOW(window_), column);
    gtk_window_set_default_size(GTK_WINDOW(window_), int(std::lround(width_)), -1);
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);

    // A reader of the lines that goes away ends the window through a failed write (74), not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Must exist before the window is shown or a signal source is added, since their callbacks
    // quit it.
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The platform's run loop goes on under GTK's: its sources, timers and notices still come.
    NSRunLoopGSource runLoop(NSRunLoop::currentRunLoop());
    const guint interrupt = g_unix_signal_add(SIGINT, onSignal, this);
    const guint terminate = g_unix_signal_add(SIGTERM, onSignal, this);
    followAppearance();
    observeSuites();
    gtk_window_present(GTK_WINDOW(window_));
    g_main_loop_run(loop_);

    // Observers go first, so that no suite change starts a new controller during the teardown.
    observers_.clear();
    suites_.clear();
    // Bus calls still under way now finish with an error, and their callbacks return before they
    // touch the window.
    g_cancellable_cancel(cancellable_);
    if (bus_) {
        if (portalSubscription_)
            g_dbus_connection_signal_unsubscribe(bus_, portalSubscription_);
        g_object_unref(bus_);
    }
    // The settings object and the frame clock can outlive this instance, so their handlers must
    // not keep a pointer to it.
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    if (frameClock_)
        g_signal_handlers_disconnect_by_data(frameClock_, this);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    gtk_window_destroy(GTK_WINDOW(window_));
    // Let GTK finish tearing the window down before the process goes on to exit.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_object_unref(cancellable_);
    return status_;
}

} // namespace

// The window object lives on this stack frame, and run() returns only after its callbacks are
// disconnected.
extern "C" int VexoNCWidgetWindowRun(const NCWidgetWindowRequest& request)
{
    NCWidgetWindow window(request);
    return window.run();
}
