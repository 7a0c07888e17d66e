/*
 * Turns the media URL in a notification's payload into an attachment before the content reaches
 * its completion. completeContent reads the URL, checks it against a policy taken from the
 * environment and passes it to a downloader built on first need. The downloader's callback then
 * makes the attachment, adds it to the content and calls the completion. One mutex covers the
 * timeout and the downloader pointer; the folder is fixed at construction.
 */
#include "push/PushContentCompleter.h"

#include "foundation/NSBundle.h"
#include "notifications/UNMutableNotificationContent.h"
#include "notifications/UNNotificationAttachment.h"
#include "push/PushMediaDownloader.h"
#include "push/PushURLPolicy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kMediaURLKey = "media-url";

bool verbose()
{
    const char* value = std::getenv("VEXO_PUSH_VERBOSE");
    return value && std::strcmp(value, "1") == 0;
}

void note(const std::string& message, bool always = false)
{
    if (always || verbose())
        std::fprintf(stderr, "VexoPush: %s\n", message.c_str());
}

// The name becomes one folder level in defaultPrivateFolder, so an identifier that is empty, holds
// a slash or is "." or ".." is passed over for the executable's file name: /opt/app/bin/tool gives
// "tool".
std::string bundleName()
{
    if (auto identifier = NSBundle::mainBundle()->bundleIdentifier(); identifier && !identifier->empty()
        && identifier->find('/') == std::string::npos && *identifier != "." && *identifier != "..")
        return *identifier;
    char path[4096];
    // readlink writes no terminator, so one byte is held back for the one added below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "VexoPush";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

PushContentCompleter::PushContentCompleter(std::string privateFolder) : privateFolder_(std::move(privateFolder)) {}

PushContentCompleter::~PushContentCompleter() = default;

std::shared_ptr<PushContentCompleter> PushContentCompleter::initWithPrivateFolder(std::string privateFolder)
{
    return std::make_shared<PushContentCompleter>(PassKey<PushContentCompleter>{}, std::move(privateFolder));
}

std::string PushContentCompleter::defaultPrivateFolder()
{
    std::string root;
    // Relative values are skipped because the downloader accepts only an absolute folder. With
    // just HOME=/home/u set, the root is /home/u/.cache; with neither, the user id keeps users
    // apart under /tmp.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        root = cache;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        root = std::string(home) + "/.cache";
    else
        root = "/tmp/vexo-" + std::to_string(::geteuid()) + "/cache";
    return root + "/vexo/" + bundleName() + "/Attachments";
}

void PushContentCompleter::setDownloadTimeout(double seconds)
{
    std::lock_guard lock(mutex_);
    // Zero, negative and NaN values leave the earlier timeout in place.
    if (seconds > 0.0)
        downloadTimeout_ = seconds;
}

double PushContentCompleter::downloadTimeout() const
{
    std::lock_guard lock(mutex_);
    return downloadTimeout_;
}

std::shared_ptr<PushMediaDownloader> PushContentCompleter::downloader()
{
    // Built under the lock so that concurrent calls share one downloader, and with it one worker
    // thread and one transfer limit.
    std::lock_guard lock(mutex_);
    if (!downloader_)
        downloader_ = std::make_shared<PushMediaDownloader>(privateFolder_, PushMediaDownloader::Options{});
    return downloader_;
}

void PushContentCompleter::completeContent(std::shared_ptr<UNMutableNotificationContent> content, Completion completion)
{
    if (!content || !completion)
        return;
    const NSPropertyList userInfo = content->userInfo();
    const NSPropertyList* media = userInfo.objectForKey(kMediaURLKey);
    if (!media) {
        completion(std::move(content));
        return;
    }
    const std::string* url = media->stringValue();
    const PushURLPolicy policy = PushURLPolicy::fromEnvironment();
    // Stands as the logged reason when the value is no string, since permits() is then not
    // reached.
    std::string reason = "\"media-url\" is not a string";
    if (!url || !policy.permits(*url, &reason)) {
        note("media not fetched: " + reason);
        completion(std::move(content));
        return;
    }
    // The callback keeps its own reference to the content and captures nothing of the completer,
    // so it can still run during teardown.
    downloader()->download(*url, policy, downloadTimeout(), [content, completion = std::move(completion)](PushMediaDownloader::Result result) {
        if (result.succeeded()) {
            std::string error;
            // The file goes with the attachment unless the notification is shown with it, so
            // media that arrives after its notification was shown without it leaves nothing behind.
            auto attachment = UNNotificationAttachment::attachmentWithIdentifierURLTypeOptionsError(
                result.identifier, *result.path, std::string(result.type->identifier), {.removesFileUnlessDelivered = true}, &error);
            if (attachment) {
                content->update([&](UNNotificationContent::Fields& fields) { fields.attachments.push_back(attachment); });
            } else {
                // No attachment took the file, so it is deleted here.
                note("media not attached: " + error);
                ::unlink(result.path->c_str());
            }
        } else {
            // A shortage of the system's (descriptors, memory, disk) is said whether or not asked for.
            note("media not attached: " + result.error, result.shortOfResources);
        }
        completion(content);
    });
}
