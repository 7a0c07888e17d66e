#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <atomic>
#include <memory>
#include <string>

// A media file shown with a notification. Immutable; the file itself stays where it is, except
// that an attachment made to remove it unless delivered takes its file along when the last
// reference goes, if no delivery took it over first: media fetched for a notification that was
// shown without it (its time ran out first) is referenced by nothing and must not pile up.
class UNNotificationAttachment final : public NSObject {
public:
    struct Options {
        bool removesFileUnlessDelivered = false;
    };

    // `fileURL` is a file: URL (or an absolute path) of an existing regular file; `type` is its
    // type identifier ("public.png", ...). nullptr, with *error set, when the file is not usable.
    static std::shared_ptr<UNNotificationAttachment> attachmentWithIdentifierURLTypeError(
        const std::string& identifier, const std::string& fileURL, const std::string& type, std::string* error = nullptr);
    static std::shared_ptr<UNNotificationAttachment> attachmentWithIdentifierURLTypeOptionsError(
        const std::string& identifier, const std::string& fileURL, const std::string& type, Options options,
        std::string* error = nullptr);
    ~UNNotificationAttachment() override;

    // Called by the system as it shows a notification that carries this attachment: the file is
    // the system's from then on, and stays. Safe from any thread.
    void markDelivered() const { delivered_.store(true, std::memory_order_release); }
    bool isDelivered() const { return delivered_.load(std::memory_order_acquire); }

    const std::string& identifier() const { return identifier_; }
    // The file: URL of the file.
    std::string URL() const;
    // The absolute path of the file.
    const std::string& path() const { return path_; }
    const std::string& type() const { return type_; }

    UNNotificationAttachment(PassKey<UNNotificationAttachment>, std::string identifier, std::string path, std::string type, Options options)
        : identifier_(std::move(identifier)), path_(std::move(path)), type_(std::move(type)), options_(options)
    {
    }

private:
    const std::string identifier_;
    const std::string path_;
    const std::string type_;
    const Options options_;
    mutable std::atomic<bool> delivered_{false};
};
