#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A kind of media a notification may carry, with the largest file allowed for it.
struct PushMediaType {
    enum class Kind { Image, Audio, Video };

    Kind kind;
    std::string_view identifier; // "public.png", ...
    std::string_view extension;  // file name extension without the dot
    std::size_t maximumSize;     // bytes

    // What a Content-Type header says: an accepted type; or a type that is refused (nullopt with
    // *refused set); or nothing useful (absent, or a generic binary type), so other evidence decides.
    static std::optional<PushMediaType> fromContentType(std::string_view contentType, bool* refused);
    // From the extension of a URL path ("/a/b.JPG?x=1" → JPEG).
    static std::optional<PushMediaType> fromURLPath(std::string_view path);
    // The extension of a URL path's last segment, without the dot; empty when it has none.
    static std::string_view extensionOfURLPath(std::string_view path);
    // From the first bytes of the file; `sniffLength` bytes are enough to decide. Bytes that fit more
    // than one kind (an MPEG-4 file of a generic brand holds audio or video) are taken as `preferred`
    // when that is one of them, else as the first of them.
    static constexpr std::size_t sniffLength = 16;
    static std::optional<PushMediaType> fromBytes(std::span<const std::uint8_t> head);
    static std::optional<PushMediaType> fromBytes(std::span<const std::uint8_t> head, Kind preferred);

    static std::string_view nameOfKind(Kind kind); // "image", "audio", "video"
    // A header value without the spaces and tabs HTTP allows around it.
    static std::string_view trimmedHeaderValue(std::string_view value);

    // The largest limit of any kind: nothing larger is ever kept.
    static std::size_t largestSize();

    friend bool operator==(const PushMediaType& a, const PushMediaType& b) { return a.identifier == b.identifier; }
};
