/*
 * Loads a push registration from a small JSON file and saves it back, keeping no state between
 * calls. Reading opens the file first and inspects the open descriptor, so the checks and the
 * bytes read concern the same file, and only then parses the text and validates its fields.
 * Writing prepares the folder, tightens the mode of a file already there and leaves the
 * replacement to NSFileWriter. Failures come back as the return value, with a line of text in
 * *error where the caller gave one.
 */
#include "extension/UNUnifiedPushRegistration.h"

#include "foundation/NSFileWriter.h"
#include "foundation/NSUUID.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaximumFileSize = 64 * 1024;

bool isToken(const std::string& token)
{
    if (token.empty() || token.size() > 256)
        return false;
    // Taken as unsigned char because isalnum is undefined for the negative values a signed char
    // gives from 0x80 up.
    for (unsigned char c : token)
        if (!(std::isalnum(c) || c == '-' || c == '_'))
            return false;
    return true;
}

// Creates `folder` and its parents (0700 where they are new) and makes sure the folder itself is
// this user's, not a link, and private.
bool makePrivateFolder(const std::string& folder, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    // The search starts at 1 to pass over the root slash: "/a/b" makes "/a", then "/a/b" once find
    // returns npos and substr takes the whole string. EEXIST is accepted whatever stands there, so
    // the last part is inspected below.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot create " + part);
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    // lstat does not follow a link in the last part, so a link fails S_ISDIR; links among the
    // parents are followed.
    if (::lstat(folder.c_str(), &st) != 0)
        return fail("cannot inspect " + folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error)
            *error = folder + " is a link, or not a folder of this user";
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail("cannot make " + folder + " private");
    return true;
}

} // namespace

std::string UNUnifiedPushRegistration::defaultPath(const std::string& bundleIdentifier)
{
    std::string root;
    // A relative or empty value is passed over and the next choice is tried.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        root = data;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        root = std::string(home) + "/.local/share";
    else
        root = "/tmp/vexo-" + std::to_string(::geteuid()) + "/data";
    return root + "/vexo/" + bundleIdentifier + "/UnifiedPush.json";
}

std::string UNUnifiedPushRegistration::freshToken()
{
    return NSUUID::UUID().hexString();
}

std::optional<UNUnifiedPushRegistration> UNUnifiedPushRegistration::registrationAtPath(const std::string& path, std::string* error)
{
    if (error)
        error->clear();
    // O_NOFOLLOW refuses a link as the last part, and O_NONBLOCK keeps a FIFO from blocking the
    // open until a writer comes, so that it reaches the regular-file check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && error)
            *error = "cannot read the registration " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_uid != ::geteuid())
        problem = "not this user's file";
    else if (std::size_t(st.st_size) > kMaximumFileSize)
        problem = "larger than " + std::to_string(kMaximumFileSize) + " bytes";
    else {
        char buffer[4096];
        // Bounded again because the file can grow after fstat: text ends at no more than 65536 +
        // 4096 bytes.
        while (text.size() <= kMaximumFileSize) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                problem = std::strerror(errno);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);

    UNUnifiedPushRegistration registration;
    if (problem.empty()) {
        // With exceptions off, bad JSON gives a discarded value, which is not an object, so the
        // first field() call refuses it.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        // A missing optional field leaves `out` empty, but one of the wrong type fails even when
        // optional.
        auto field = [&](const char* name, std::string& out, bool required) {
            if (!json.is_object())
                return false;
            auto it = json.find(name);
            if (it == json.end())
                return !required;
            if (!it->is_string())
                return false;
            out = it->get<std::string>();
            return true;
        };
        if (!field("token", registration.token, true) || !isToken(registration.token) ||
            !field("distributor", registration.distributor, false) || !field("endpoint", registration.endpoint, false))
            problem = "not a registration (wants a JSON object with a \"token\")";
    }
    if (!problem.empty()) {
        if (error)
            *error = "cannot use the registration " + path + ": " + problem;
        return std::nullopt;
    }
    return registration;
}

bool UNUnifiedPushRegistration::writeToPath(const std::string& path, std::string* error) const
{
    const auto slash = path.rfind('/');
    // A slash at 0, as in "/x.json", would leave an empty folder name.
    if (slash == std::string::npos || slash == 0) {
        if (error)
            *error = "the registration's path " + path + " is not an absolute path in a folder";
        return false;
    }
    if (!makePrivateFolder(path.substr(0, slash), error))
        return false;
    // A file left readable by an older run is made private before the new contents go in, as
    // the writer keeps the mode of the file it replaces.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        ::chmod(path.c_str(), 0600);
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
    const nlohmann::ordered_json json = {{"token", token}, {"distributor", distributor}, {"endpoint", endpoint}};
    return NSFileWriter::writeToPath(json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", path,
                                     NSFileWriter::NewFile::Private, error);
}
