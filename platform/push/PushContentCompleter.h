#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class PushMediaDownloader;
class UNMutableNotificationContent;
class UNNotificationContent;

// Completes the content of incoming notifications for a notification service extension. When the
// payload names a media URL (the top-level key "media-url", found in the content's user info), the
// media is fetched on a worker thread into the extension's private folder under a generated name,
// attached to the content, and the completion is called from that thread. Without media, or when the
// URL is refused, the completion is called at once with the content unchanged; a failed download
// also completes with the content unchanged. The completion is called exactly once per call, and
// tearing the completer down ends downloads in flight that way too (PushMessaging keeps its own).
class PushContentCompleter : public NSObject {
public:
    using Completion = std::function<void(std::shared_ptr<UNNotificationContent>)>;

    // The phone grants a service extension about 30 s per notification; a download must end
    // inside that, leaving time to hand the content over.
    static constexpr double defaultDownloadTimeout = 25.0;

    // A completer that keeps its media in `privateFolder` (created 0700 on first use).
    static std::shared_ptr<PushContentCompleter> initWithPrivateFolder(std::string privateFolder);
    // $XDG_CACHE_HOME (else ~/.cache) / vexo / the bundle identifier / Attachments.
    static std::string defaultPrivateFolder();

    virtual void completeContent(std::shared_ptr<UNMutableNotificationContent> content, Completion completion);

    const std::string& privateFolder() const { return privateFolder_; }
    // Seconds a download may take, redirects included. Applies to downloads started afterwards.
    void setDownloadTimeout(double seconds);
    double downloadTimeout() const;

    ~PushContentCompleter() override;

    PushContentCompleter(PassKey<PushContentCompleter>, std::string privateFolder) : PushContentCompleter(std::move(privateFolder)) {}

protected:
    explicit PushContentCompleter(std::string privateFolder);

private:
    std::shared_ptr<PushMediaDownloader> downloader();

    const std::string privateFolder_;
    mutable std::mutex mutex_;
    double downloadTimeout_ = defaultDownloadTimeout;
    std::shared_ptr<PushMediaDownloader> downloader_;
};
