/*
 * Makes notification attachments from files on disk and gives their location back as a file URL.
 * The factory decodes the URL to a path, checks the file and creates the object; URL() encodes the
 * path again. An attachment can own its file: with removesFileUnlessDelivered set, the destructor
 * deletes it unless it was delivered. A factory call that fails creates no object, so it leaves
 * the file in place.
 */
#include "notifications/UNNotificationAttachment.h"

#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "file:///a%20b" or "file://localhost/a%20b" → "/a b"; an absolute path passes through.
bool pathFromFileURL(const std::string& url, std::string& path)
{
    std::string rest;
    if (url.rfind("file://", 0) == 0) {
        rest = url.substr(7);
        // The slash is part of the test but stays in the rest: 9 characters are dropped, not 10.
        // Any other host leaves a rest that does not begin with a slash and is refused.
        if (rest.rfind("localhost/", 0) == 0)
            rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/')
            return false;
        path.clear();
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '%') {
                // Both digits must be there. In /a%20b the digits 2 and 0 give 32, a space. %00 is
                // refused because a zero byte would cut the path short in the C calls that take
                // it.
                if (i + 2 >= rest.size())
                    return false;
                const int hi = hexValue(rest[i + 1]);
                const int lo = hexValue(rest[i + 2]);
                if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                    return false;
                path += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                path += rest[i];
            }
        }
        return true;
    }
    // Taken literally: a percent sign in a plain path is not decoded.
    if (!url.empty() && url[0] == '/') {
        path = url;
        return true;
    }
    return false;
}

} // namespace

std::shared_ptr<UNNotificationAttachment> UNNotificationAttachment::attachmentWithIdentifierURLTypeError(
    const std::string& identifier, const std::string& fileURL, const std::string& type, std::string* error)
{
    return attachmentWithIdentifierURLTypeOptionsError(identifier, fileURL, type, Options{}, error);
}

UNNotificationAttachment::~UNNotificationAttachment()
{
    if (options_.removesFileUnlessDelivered && !isDelivered())
        ::unlink(path_.c_str());
}

std::shared_ptr<UNNotificationAttachment> UNNotificationAttachment::attachmentWithIdentifierURLTypeOptionsError(
    const std::string& identifier, const std::string& fileURL, const std::string& type, Options options, std::string* error)
{
    auto fail = [&](std::string message) -> std::shared_ptr<UNNotificationAttachment> {
        if (error)
            *error = std::move(message);
        return nullptr;
    };
    std::string path;
    if (!pathFromFileURL(fileURL, path))
        return fail("not a file URL: " + fileURL);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail("no such file: " + path);
    // stat follows symbolic links, so a link to a regular file passes, while a directory does not.
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file: " + path);
    if (type.empty())
        return fail("attachment without a type: " + path);
    return std::make_shared<UNNotificationAttachment>(PassKey<UNNotificationAttachment>{}, identifier, std::move(path), type, options);
}

std::string UNNotificationAttachment::URL() const
{
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Works byte by byte, so a UTF-8 é becomes %C3%A9. A percent sign is escaped too, which lets
    // pathFromFileURL() recover the same path. The bytes must be unsigned, both for isalnum and
    // for the index into the digits.
    for (unsigned char c : path_) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}
