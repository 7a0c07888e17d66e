#pragma once

#include "push/PushMediaType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Decides what one response body is and whether it is kept. It is told the response's headers, then
// given the body as it streams, already decoded from any content encoding, and hands the bytes on to
// be stored. The first bytes are held back until they tell their type. The body is refused as soon as
// those bytes contradict the kind of media that the Content-Type or the URL's extension declares, or
// the body outgrows the size limit of what its bytes really are; nothing past that limit is handed on.
// Among types that agree, the Content-Type, then the extension, then the bytes pick the one kept.
class PushMediaInspector {
public:
    struct Response {
        std::string_view contentType;               // "" when absent
        std::string_view contentEncoding;           // as sent, "" when absent
        std::string_view offeredEncodings;          // what the request offered to decode: "gzip, br"
        std::optional<std::uint64_t> contentLength; // of the body as sent, before decoding
        std::string_view urlPath;
    };
    // Stores the next bytes of the body; false stops it (the caller knows why).
    using Store = std::function<bool(std::span<const std::uint8_t>)>;

    // Each returns false once the body is refused: reason() says why, and is empty when `store`
    // refused. After a refusal nothing more is handed on.
    bool begin(const Response& response);
    bool take(std::span<const std::uint8_t> bytes, const Store& store);
    // The body is complete: hands on what was held back and gives the verdict.
    bool finish(const Store& store);

    bool begun() const { return begun_; }
    // The type to keep the media as, once the bytes have told theirs.
    const std::optional<PushMediaType>& type() const { return kept_; }
    std::size_t size() const { return handedOn_; }
    const std::string& reason() const { return reason_; }

    // The reason for a body that its content encoding failed to decode.
    static std::string undecodable(std::string_view contentEncoding, std::string_view detail);

private:
    bool identify();
    bool handOn(std::span<const std::uint8_t> bytes, const Store& store);
    bool refuse(std::string reason);
    std::string overLimit(const PushMediaType& type, std::optional<std::uint64_t> bytes) const;

    bool begun_ = false;
    bool refused_ = false;
    std::optional<PushMediaType> declared_;
    std::string declaredBy_;  // what declared it, for the reason: Content-Type "image/png"
    std::string encoding_;    // "" when the body was sent as it is
    std::optional<std::uint64_t> length_;
    std::optional<PushMediaType> real_; // what the bytes are
    std::optional<PushMediaType> kept_;
    std::vector<std::uint8_t> head_;
    std::size_t handedOn_ = 0;
    std::string reason_;
};
