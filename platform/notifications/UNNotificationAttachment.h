#pragma once

#include "foundation/NSObject.h"

#include <memory>
#include <string>

// A media file shown with a notification. Immutable; the file itself stays where it is.
class UNNotificationAttachment final : public NSObject {
public:
    // `fileURL` is a file: URL (or an absolute path) of an existing regular file; `type` is its
    // type identifier ("public.png", ...). nullptr, with *error set, when the file is not usable.
    static std::shared_ptr<UNNotificationAttachment> attachmentWithIdentifierURLTypeError(
        const std::string& identifier, const std::string& fileURL, const std::string& type, std::string* error = nullptr);

    const std::string& identifier() const { return identifier_; }
    // The file: URL of the file.
    std::string URL() const;
    // The absolute path of the file.
    const std::string& path() const { return path_; }
    const std::string& type() const { return type_; }

    struct Passkey { explicit Passkey() = default; };
    UNNotificationAttachment(Passkey, std::string identifier, std::string path, std::string type)
        : identifier_(std::move(identifier)), path_(std::move(path)), type_(std::move(type))
    {
    }

private:
    const std::string identifier_;
    const std::string path_;
    const std::string type_;
};
