/*
 * Maps three kinds of evidence, a Content-Type header, a URL's extension and a file's first bytes,
 * to one fixed set of types. Both name tables point at the same constants, so a type's limit and
 * file extension are written once. Names are lowercased and then looked up exactly; bytes are
 * matched against signatures at fixed offsets, where the caller's preferred kind decides only
 * generic MPEG-4 files. The functions keep no state and return copies, so they can be called in
 * any order.
 */
#include "push/PushMediaType.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// The string_views refer to string literals, which live as long as the program, so copies of these
// constants stay valid anywhere. The limit goes by kind: 10 MiB for images, 5 for audio, 50 for
// video.
constexpr PushMediaType kPNG{PushMediaType::Kind::Image, "public.png", "png", 10 * MiB};
constexpr PushMediaType kJPEG{PushMediaType::Kind::Image, "public.jpeg", "jpg", 10 * MiB};
constexpr PushMediaType kGIF{PushMediaType::Kind::Image, "public.gif", "gif", 10 * MiB};
constexpr PushMediaType kMP3{PushMediaType::Kind::Audio, "public.mp3", "mp3", 5 * MiB};
constexpr PushMediaType kM4A{PushMediaType::Kind::Audio, "public.mpeg-4-audio", "m4a", 5 * MiB};
constexpr PushMediaType kWAV{PushMediaType::Kind::Audio, "public.wav", "wav", 5 * MiB};
constexpr PushMediaType kAIFF{PushMediaType::Kind::Audio, "public.aiff-audio", "aiff", 5 * MiB};
constexpr PushMediaType kMP4{PushMediaType::Kind::Video, "public.mpeg-4", "mp4", 50 * MiB};
constexpr PushMediaType kMOV{PushMediaType::Kind::Video, "public.mov", "mov", 50 * MiB};

struct Name {
    std::string_view name;
    const PushMediaType* type;
};

// Entries must be in lower case: the name looked up is lowercased first and compared exactly, so a
// row with a capital letter would never match.
constexpr std::array kContentTypes{
    Name{"image/png", &kPNG},        Name{"image/jpeg", &kJPEG},     Name{"image/jpg", &kJPEG},
    Name{"image/pjpeg", &kJPEG},     Name{"image/gif", &kGIF},       Name{"audio/mpeg", &kMP3},
    Name{"audio/mp3", &kMP3},        Name{"audio/mpeg3", &kMP3},     Name{"audio/mp4", &kM4A},
    Name{"audio/m4a", &kM4A},        Name{"audio/x-m4a", &kM4A},     Name{"audio/wav", &kWAV},
    Name{"audio/x-wav", &kWAV},      Name{"audio/wave", &kWAV},      Name{"audio/vnd.wave", &kWAV},
    Name{"audio/aiff", &kAIFF},      Name{"audio/x-aiff", &kAIFF},   Name{"video/mp4", &kMP4},
    Name{"video/quicktime", &kMOV},
};

constexpr std::array kExtensions{
    Name{"png", &kPNG},  Name{"jpg", &kJPEG}, Name{"jpeg", &kJPEG}, Name{"gif", &kGIF},
    Name{"mp3", &kMP3},  Name{"m4a", &kM4A},  Name{"wav", &kWAV},   Name{"aif", &kAIFF},
    Name{"aiff", &kAIFF}, Name{"mp4", &kMP4}, Name{"m4v", &kMP4},   Name{"mov", &kMOV},
};

std::string lowercase(std::string_view s)
{
    std::string out(s);
    // Only A to Z change, so the process's locale has no influence on which names match.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

const PushMediaType* lookup(auto& table, std::string_view name)
{
    for (const auto& entry : table)
        if (entry.name == name)
            return entry.type;
    return nullptr;
}

// Too short a head simply does not match, so callers may test any offset without checking the
// length first.
bool startsWith(std::span<const std::uint8_t> head, std::size_t offset, std::string_view magic)
{
    return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

} // namespace

std::string_view PushMediaType::trimmedHeaderValue(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::optional<PushMediaType> PushMediaType::fromContentType(std::string_view contentType, bool* refused)
{
    *refused = false;
    // Parameters are cut off at the semicolon: " Image/PNG; q=1" becomes "image/png". Without one,
    // find gives npos and substr keeps the whole value.
    const std::string name = lowercase(trimmedHeaderValue(contentType.substr(0, contentType.find(';'))));
    // These say only "some bytes", so *refused stays false and the caller may turn to other
    // evidence.
    if (name.empty() || name == "application/octet-stream" || name == "binary/octet-stream" || name == "application/binary")
        return std::nullopt;
    if (const PushMediaType* type = lookup(kContentTypes, name))
        return *type;
    *refused = true;
    return std::nullopt;
}

std::string_view PushMediaType::extensionOfURLPath(std::string_view path)
{
    // The query goes first, or its dots and slashes would mislead the search: "/a.png?f=b/c.txt"
    // must give "png".
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    // A name ending in a dot, such as "photo.", has no extension, while ".png" alone gives "png".
    if (dot == std::string_view::npos || dot + 1 >= last.size())
        return {};
    return last.substr(dot + 1);
}

std::optional<PushMediaType> PushMediaType::fromURLPath(std::string_view path)
{
    const std::string_view extension = extensionOfURLPath(path);
    if (extension.empty())
        return std::nullopt;
    // An unknown extension is no evidence at all, rather than a refusal as with an unknown
    // Content-Type.
    if (const PushMediaType* type = lookup(kExtensions, lowercase(extension)))
        return *type;
    return std::nullopt;
}

std::optional<PushMediaType> PushMediaType::fromBytes(std::span<const std::uint8_t> head)
{
    // With no preference, an MPEG-4 file of a generic brand counts as video and gets the larger
    // limit.
    return fromBytes(head, Kind::Video);
}

std::optional<PushMediaType> PushMediaType::fromBytes(std::span<const std::uint8_t> head, Kind preferred)
{
    if (startsWith(head, 0, "\x89PNG\r\n\x1a\n"))
        return kPNG;
    if (startsWith(head, 0, "\xff\xd8\xff"))
        return kJPEG;
    if (startsWith(head, 0, "GIF87a") || startsWith(head, 0, "GIF89a"))
        return kGIF;
    // RIFF and FORM are containers with a four-byte size at offset 4, so the format name at offset
    // 8 must match as well. A RIFF file holding AVI is thus not taken for WAV.
    if (startsWith(head, 0, "RIFF") && startsWith(head, 8, "WAVE"))
        return kWAV;
    if (startsWith(head, 0, "FORM") && (startsWith(head, 8, "AIFF") || startsWith(head, 8, "AIFC")))
        return kAIFF;
    // An MPEG-4 file opens with a box: four bytes of size, "ftyp", then the major brand in bytes 8
    // to 11. The specific brands are tested before the generic fallback, which would otherwise
    // take them all.
    if (startsWith(head, 4, "ftyp")) {
        if (startsWith(head, 8, "M4A ") || startsWith(head, 8, "M4B ") || startsWith(head, 8, "M4P "))
            return kM4A;
        if (startsWith(head, 8, "qt  "))
            return kMOV;
        if (startsWith(head, 8, "M4V "))
            return kMP4;
        // HEIF and AVIF pictures share the box layout; they are still images, not video.
        for (std::string_view brand : {"mif1", "msf1", "heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "avif", "avis"})
            if (startsWith(head, 8, brand))
                return std::nullopt;
        // Generic brands (isom, mp42, ...) say nothing of the tracks inside.
        if (head.size() < 12)
            return std::nullopt;
        // Preferring Image also lands on MP4, so a file declared as an image is then refused by
        // the inspector as video.
        return preferred == Kind::Audio ? kM4A : kMP4;
    }
    // Older QuickTime files have no "ftyp" box and start directly with one of these.
    if (startsWith(head, 4, "moov") || startsWith(head, 4, "mdat") || startsWith(head, 4, "wide"))
        return kMOV;
    // An ID3 tag stands before the first audio frame, so the frame test below would miss such a
    // file.
    if (startsWith(head, 0, "ID3"))
        return kMP3;
    // An MPEG audio frame header: 11 sync bits, then a layer that is not the reserved one.
    if (head.size() >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0 && (head[1] & 0x06) != 0)
        return kMP3;
    // AAC in ADTS framing ends up here: it shares the sync bits, but its second byte, such as
    // 0xf1, has layer bits of 0 (0xf1 & 0x06). An MP3 frame starting 0xff 0xfb gives 2 and is
    // accepted above.
    return std::nullopt;
}

std::string_view PushMediaType::nameOfKind(Kind kind)
{
    switch (kind) {
    case Kind::Image: return "image";
    case Kind::Audio: return "audio";
    case Kind::Video: return "video";
    }
    // Reached only by a value outside the enumeration. Having no default case lets compilers warn
    // when a new kind is not handled.
    return "media";
}

std::size_t PushMediaType::largestSize()
{
    // MP4 shares the highest limit with MOV. If another type is ever given a larger one, this must
    // follow.
    return kMP4.maximumSize;
}
