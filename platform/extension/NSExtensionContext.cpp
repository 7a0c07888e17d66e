/*
 * Opens URLs for an extension through an opener chosen at creation, or through the desktop's
 * default application when none is given. The outcome goes to a completion handler, which the
 * desktop opener calls before it returns.
 */
#include "extension/NSExtensionContext.h"

#include <gio/gio.h>

#include <utility>

std::shared_ptr<NSExtensionContext> NSExtensionContext::init()
{
    return initWithURLOpener(&NSExtensionContext::openWithDesktopHandler);
}

std::shared_ptr<NSExtensionContext> NSExtensionContext::initWithURLOpener(URLOpener opener)
{
    return std::make_shared<NSExtensionContext>(PassKey<NSExtensionContext>{}, opener ? std::move(opener) : URLOpener(&openWithDesktopHandler));
}

void NSExtensionContext::openWithDesktopHandler(const NSURL& url, CompletionHandler completion)
{
    GError* error = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error);
    if (error)
        g_error_free(error);
    if (completion)
        completion(launched != FALSE);
}

void NSExtensionContext::openURLCompletionHandler(const std::shared_ptr<NSURL>& url, CompletionHandler completion)
{
    // A null URL counts as a failed open and never reaches the opener.
    if (!url) {
        if (completion)
            completion(false);
        return;
    }
    // Each handler runs once, whatever the opener does with its copy.
    auto once = std::make_shared<CompletionHandler>(std::move(completion));
    opener_(*url, [once](bool success) {
        // The handler is emptied before it is called, so a second report, even from inside it,
        // finds nothing.
        if (auto handler = std::exchange(*once, nullptr))
            handler(success);
    });
}
