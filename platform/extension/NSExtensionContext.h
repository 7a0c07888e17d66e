#pragma once

#include "foundation/NSObject.h"
#include "foundation/NSURL.h"
#include "foundation/PassKey.h"

#include <functional>
#include <memory>

// What an extension may ask of the system on its own behalf.
class NSExtensionContext final : public NSObject {
public:
    using CompletionHandler = std::function<void(bool success)>;
    // Opens `url` and then calls the handler exactly once with the outcome.
    using URLOpener = std::function<void(const NSURL& url, CompletionHandler completion)>;

    // Opens URLs through the desktop's handler for their scheme.
    static std::shared_ptr<NSExtensionContext> init();
    // Opens URLs through `opener` (a test or a host that wants to watch).
    static std::shared_ptr<NSExtensionContext> initWithURLOpener(URLOpener opener);

    // The desktop's way: the default application for the URL's scheme; fails when there is none.
    static void openWithDesktopHandler(const NSURL& url, CompletionHandler completion);

    // Asks the system to open `url`; `completion` (may be empty) learns whether it worked. It may be
    // called on any thread.
    void openURLCompletionHandler(const std::shared_ptr<NSURL>& url, CompletionHandler completion);

    NSExtensionContext(PassKey<NSExtensionContext>, URLOpener opener) : opener_(std::move(opener)) {}

private:
    URLOpener opener_;
};
