/*
 * Decides whether a URL may be fetched, first from its text and then from the address really
 * reached. parse() has libcurl split off scheme and host; permits() turns them into a verdict with
 * a reason, and permitsConnection() repeats the scheme test with the peer's address. The second
 * check is needed because permits() accepts the name localhost without resolving it. The only
 * state is the loopback flag given at construction.
 */
#include "push/PushURLPolicy.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct URLParts {
    std::string scheme;
    std::string host;
};

// Even when this returns false, `parts` may hold a scheme, which lets permits() name the unwanted
// scheme instead of calling the URL malformed.
bool parse(std::string_view url, URLParts& parts)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle)
        return false;
    // libcurl needs a terminated C string, which a string_view does not promise.
    const std::string text(url);
    // Only absolute URLs with an explicit scheme: no guessing, no defaulting to a local file.
    const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
    if (set != CURLUE_OK) {
        // "file:" URLs with no host, and the like, still say which scheme they wanted.
        if (auto colon = text.find(':'); colon != std::string::npos && colon > 0)
            parts.scheme = text.substr(0, colon);
        for (char& c : parts.scheme)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return false;
    }
    // libcurl allocates both strings and the caller owns them, so they are copied into `parts` and
    // then released with curl_free.
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
        parts.scheme = scheme;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK)
        parts.host = host;
    curl_free(scheme);
    curl_free(host);
    return !parts.scheme.empty();
}

bool hasControlOrSpace(std::string_view url)
{
    // Reading bytes as unsigned keeps those from 0x80 up out of the control range; as signed
    // values they would be negative and caught by the first test.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

PushURLPolicy PushURLPolicy::fromEnvironment()
{
    const char* value = std::getenv("VEXO_ALLOW_LOOPBACK_HTTP");
    // Only the exact value "1" turns it on; unset, "true" or "01" leave it off.
    return PushURLPolicy(value && std::strcmp(value, "1") == 0);
}

bool PushURLPolicy::isLoopbackAddress(std::string_view address)
{
    std::string text(address);
    // libcurl gives an IPv6 host in brackets, "[::1]", but inet_pton accepts only the bare form.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        // An IPv4-mapped loopback address (::ffff:127.x.y.z).
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // Host names end here too, as nothing is resolved; permits() therefore tests for "localhost"
    // itself.
    return false;
}

bool PushURLPolicy::permits(std::string_view url, std::string* reason) const
{
    auto refuse = [&](std::string message) {
        if (reason)
            *reason = std::move(message);
        return false;
    };
    if (url.empty() || url.size() > 2048)
        return refuse("media URL is empty or too long");
    if (hasControlOrSpace(url))
        return refuse("media URL contains spaces or control characters");
    URLParts parts;
    const bool parsed = parse(url, parts);
    // Tested before the parse result, so a "file:" URL that libcurl rejects is still reported by
    // its scheme.
    if (!parts.scheme.empty() && parts.scheme != "https" && parts.scheme != "http")
        return refuse("media URL scheme \"" + parts.scheme + "\" is not allowed");
    if (!parsed || parts.host.empty())
        return refuse("media URL is not an absolute URL with a host");
    if (parts.scheme == "https")
        return true;
    if (parts.scheme == "http") {
        if (!allowLoopbackHTTP_)
            return refuse("plain http media URLs are not allowed");
        if (parts.host != "localhost" && !isLoopbackAddress(parts.host))
            return refuse("plain http is allowed only to a loopback address");
        return true;
    }
    return refuse("media URL scheme \"" + parts.scheme + "\" is not allowed");
}

bool PushURLPolicy::permitsConnection(std::string_view url, std::string_view peerAddress) const
{
    URLParts parts;
    if (!parse(url, parts))
        return false;
    if (parts.scheme == "https")
        return true;
    // Here the name localhost no longer helps: the peer itself must have a loopback address,
    // whatever the name resolved to.
    return parts.scheme == "http" && allowLoopbackHTTP_ && isLoopbackAddress(peerAddress);
}
