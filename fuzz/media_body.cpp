// A response body, its headers and the way it is cut into pieces, as a hostile server picks them:
// whatever they are, the inspector stores the body unchanged or refuses it, never stores past a
// refusal, and keeps only media whose bytes are of the kind that was declared.
#include "push/PushMediaInspector.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::array<std::string_view, 9> contentTypes{"", "image/png", "image/jpeg", "audio/mpeg", "audio/mp4",
                                                           "video/mp4", "video/quicktime", "application/octet-stream", "text/html"};
    constexpr std::array<std::string_view, 6> paths{"/a", "/a.png", "/a.mp3", "/a.mp4", "/a.m4a", "/a.wav"};
    // The first three bytes pick the content type, the path and the flags; exactly three leave an
    // empty body.
    if (size < 3)
        return 0;
    const std::span<const std::uint8_t> body(data + 3, size - 3);
    PushMediaInspector::Response response;
    response.contentType = contentTypes[data[0] % contentTypes.size()];
    response.urlPath = paths[data[1] % paths.size()];
    if (data[2] & 1)
        response.contentLength = body.size();
    if (data[2] & 2)
        response.contentEncoding = "gzip";
    response.offeredEncodings = "gzip, deflate, br";
    // The upper six bits choose pieces of 1 to 64 bytes, and the added one keeps the loop below
    // advancing. With data[2] = 13, bit 0 is set, bit 1 is clear and a piece is 1 + 3 = 4, so a
    // 10-byte body goes in as 4, 4 and 2.
    const std::size_t piece = 1 + (data[2] >> 2);

    std::vector<std::uint8_t> stored;
    bool stopped = false;
    const PushMediaInspector::Store store = [&](std::span<const std::uint8_t> bytes) {
        if (stopped || bytes.empty())
            std::abort();
        stored.insert(stored.end(), bytes.begin(), bytes.end());
        return true;
    };
    PushMediaInspector inspector;
    bool going = inspector.begin(response);
    for (std::size_t at = 0; going && at < body.size(); at += piece)
        going = inspector.take(body.subspan(at, std::min(piece, body.size() - at)), store);
    // finish() is handed the store too, so storing stays allowed until that call returns, unless a
    // piece was already refused.
    stopped = !going;
    if (going)
        going = inspector.finish(store);
    stopped = true;

    // This holds after a refusal too: what was stored before it must be the start of the body,
    // byte for byte.
    if (inspector.size() != stored.size() || !std::equal(stored.begin(), stored.end(), body.begin()))
        std::abort();
    if (!going) {
        if (inspector.reason().empty())
            std::abort();
        return 0;
    }
    if (stored.size() != body.size() || body.empty())
        std::abort();
    const auto type = inspector.type();
    bool refusedType = false;
    // The expected type is worked out again from the inputs: content type first, URL path only
    // when that gives none. The inspector's type must equal the declared one, while the type found
    // in the bytes need only agree in kind.
    std::optional<PushMediaType> declared = PushMediaType::fromContentType(response.contentType, &refusedType);
    if (!declared)
        declared = PushMediaType::fromURLPath(response.urlPath);
    const auto head = body.first(std::min(body.size(), PushMediaType::sniffLength));
    const auto real = declared ? PushMediaType::fromBytes(head, declared->kind) : PushMediaType::fromBytes(head);
    if (refusedType || !type || !real || type->kind != real->kind || (declared && !(*type == *declared)) || body.size() > real->maximumSize)
        std::abort();
    return 0;
}
