#include "push/PushMediaInspector.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// The first bytes of a file of each kind; the rest of a body is zeros.
const std::map<std::string, std::string> kMagic{
    {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
    {"jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11)},
    {"gif", "GIF89a\x01"},
    {"mp3", "ID3\x04"},
    {"m4a", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16)},
    {"wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16)},
    {"mp4", std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16)},
    {"html", "<!doctype html><html>"},
    {"text", "just some text here"},
    {"gzip", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)},
};

struct Verdict {
    bool kept = false;
    std::string type;   // the kept type's identifier
    std::string reason; // why not
    std::size_t stored = 0;
    std::size_t storeCalls = 0;
};

// Streams a body of `size` bytes that begins like a file of `kind` through an inspector, in pieces
// of `piece` bytes as a transfer would, after the response's headers.
Verdict inspect(PushMediaInspector::Response response, const std::string& kind, std::size_t size, std::size_t piece = 16 * 1024)
{
    std::vector<std::uint8_t> body(size, 0);
    const std::string& magic = kMagic.at(kind);
    std::copy_n(magic.begin(), std::min(magic.size(), size), body.begin());

    Verdict v;
    PushMediaInspector inspector;
    const PushMediaInspector::Store store = [&](std::span<const std::uint8_t> bytes) {
        v.stored += bytes.size();
        ++v.storeCalls;
        return true;
    };
    bool going = inspector.begin(response);
    for (std::size_t at = 0; going && at < size; at += piece)
        going = inspector.take(std::span(body).subspan(at, std::min(piece, size - at)), store);
    if (going)
        going = inspector.finish(store);
    v.kept = going;
    if (going)
        v.type = std::string(inspector.type()->identifier);
    v.reason = inspector.reason();
    EXPECT_EQ(inspector.size(), v.stored);
    return v;
}

PushMediaInspector::Response response(std::string_view contentType, std::string_view path, std::optional<std::uint64_t> length = std::nullopt)
{
    PushMediaInspector::Response r;
    r.contentType = contentType;
    r.urlPath = path;
    r.contentLength = length;
    return r;
}

} // namespace

TEST(PushMediaInspector, DeclaredTypeAgainstRealBytes)
{
    struct Case {
        const char* contentType;
        const char* path;
        const char* bytes;
        std::size_t size;
        const char* expected; // the kept type, or the reason for refusing
    };
    const Case cases[] = {
        {"image/png", "/a", "png", 5000, "public.png"},
        // Bytes of another type of the same kind agree; the Content-Type picks.
        {"image/png", "/a", "jpg", 5000, "public.png"},
        {"video/quicktime", "/a", "mp4", 5000, "public.mov"},
        {"", "/cover.png", "gif", 5000, "public.png"},
        // A generic MPEG-4 file holds audio as well as video.
        {"audio/mp4", "/a", "mp4", 5000, "public.mpeg-4-audio"},
        {"", "/a", "mp4", 5000, "public.mpeg-4"},
        // Nothing declared: the bytes decide.
        {"application/octet-stream", "/a", "wav", 5000, "public.wav"},
        {"image/png", "/a", "html", 400, "media declared as image by Content-Type \"image/png\" is HTML or other markup"},
        {"image/png", "/a", "mp4", 5000, "media declared as image by Content-Type \"image/png\" is video (public.mpeg-4)"},
        // A lying type gets round no limit: refused on its first bytes, before any is stored.
        {"video/mp4", "/a", "png", 12 * MiB, "media declared as video by Content-Type \"video/mp4\" is image (public.png)"},
        {"video/mp4", "/a", "m4a", 5000, "media declared as video by Content-Type \"video/mp4\" is audio (public.mpeg-4-audio)"},
        {"audio/mpeg", "/a.png", "png", 5000, "media declared as audio by Content-Type \"audio/mpeg\" is image (public.png)"},
        {"", "/song.mp3", "png", 5000, "media declared as audio by the extension \".mp3\" is image (public.png)"},
        {"", "/a.PNG", "text", 400, "media declared as image by the extension \".PNG\" is of no accepted type"},
        {"", "/a", "gzip", 400, "media is of no accepted type: its bytes are gzip-compressed data"},
        {"", "/a", "text", 400, "media is of no accepted type"},
        {"text/html", "/a.png", "png", 5000, "media of type \"text/html\" is not accepted"},
        {"image/png\x1b[2J", "/a", "png", 5000, "media of type \"image/png?[2J\" is not accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.path + " with bytes of " + c.bytes);
        Verdict v = inspect(response(c.contentType, c.path, c.size), c.bytes, c.size);
        if (v.kept) {
            EXPECT_EQ(v.type, c.expected);
            EXPECT_EQ(v.stored, c.size);
        } else {
            EXPECT_EQ(v.reason, c.expected);
            EXPECT_EQ(v.stored, 0u);
        }
    }
}

TEST(PushMediaInspector, TheLimitIsThatOfWhatTheBytesAreAndNothingPastItIsStored)
{
    // Said up front: refused before the body, or once the bytes have told what they are.
    Verdict declared = inspect(response("image/png", "/a", 10 * MiB + 1), "png", 10 * MiB + 1);
    EXPECT_EQ(declared.reason, "image of 10485761 bytes is over the 10 MB limit");
    EXPECT_EQ(declared.stored, 0u);
    Verdict sniffed = inspect(response("", "/a", 12 * MiB), "png", 12 * MiB);
    EXPECT_EQ(sniffed.reason, "image of 12582912 bytes is over the 10 MB limit");
    EXPECT_EQ(sniffed.stored, 0u);
    Verdict audio = inspect(response("", "/a", 6 * MiB), "mp4", 6 * MiB);
    EXPECT_TRUE(audio.kept) << "as video, 6 MB is within its limit";
    EXPECT_EQ(inspect(response("audio/mp4", "/a", 6 * MiB), "mp4", 6 * MiB).reason, "audio of 6291456 bytes is over the 5 MB limit");

    // Found while streaming: exactly the limit is kept; one byte more is refused with no more stored.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{16 * 1024}}) {
        SCOPED_TRACE(piece);
        Verdict exact = inspect(response("", "/a"), "png", 10 * MiB, piece);
        EXPECT_TRUE(exact.kept);
        EXPECT_EQ(exact.stored, 10 * MiB);
        Verdict over = inspect(response("image/gif", "/a"), "png", 10 * MiB + 1, piece);
        EXPECT_EQ(over.reason, "image is over the 10 MB limit");
        EXPECT_LE(over.stored, 10 * MiB);
    }
}

TEST(PushMediaInspector, AnEncodedBodyIsJudgedByItsDecodedSize)
{
    // The length sent is that of the compressed body: a little over the limit says nothing.
    PushMediaInspector::Response r = response("image/png", "/a", 10 * MiB + 3000);
    r.contentEncoding = "gzip";
    r.offeredEncodings = "gzip, deflate, br";
    EXPECT_TRUE(inspect(r, "png", 10 * MiB).kept);

    // A small body that inflates past the limit is cut off there.
    r = response("image/png", "/a", 12 * 1024);
    r.contentEncoding = "GZIP";
    r.offeredEncodings = "gzip, deflate, br";
    Verdict bomb = inspect(r, "png", 40 * MiB);
    EXPECT_EQ(bomb.reason, "image is over the 10 MB limit once decoded from gzip");
    EXPECT_LE(bomb.stored, 10 * MiB);

    // "identity" is no encoding: the length counts again.
    r = response("image/png", "/a", 10 * MiB + 1);
    r.contentEncoding = " identity ";
    EXPECT_EQ(inspect(r, "png", 10 * MiB + 1).reason, "image of 10485761 bytes is over the 10 MB limit");

    // An encoding that was not offered is refused before any of the body is taken.
    for (const char* encoding : {"zstd", "compress", "gzip, zstd"}) {
        r = response("image/png", "/a", 500);
        r.contentEncoding = encoding;
        r.offeredEncodings = "gzip, deflate, br";
        PushMediaInspector inspector;
        EXPECT_FALSE(inspector.begin(r)) << encoding;
        EXPECT_EQ(inspector.reason(), "media sent with Content-Encoding \"" + std::string(encoding) + "\", which was not asked for");
    }
}

TEST(PushMediaInspector, ShortEmptyAndUnstorableBodies)
{
    // A body shorter than the sniffing length is judged, and stored, when it ends.
    Verdict tiny = inspect(response("", "/a"), "png", 9);
    EXPECT_EQ(tiny.type, "public.png");
    EXPECT_EQ(tiny.stored, 9u);
    EXPECT_EQ(inspect(response("image/png", "/a"), "png", 0).reason, "media is empty");
    EXPECT_EQ(inspect(response("image/png", "/a"), "text", 3).reason, "media declared as image by Content-Type \"image/png\" is of no accepted type");

    // Storing fails: the inspector stops, leaves the reason to the store, and stores nothing more.
    PushMediaInspector inspector;
    int calls = 0;
    const PushMediaInspector::Store failing = [&](std::span<const std::uint8_t>) {
        ++calls;
        return false;
    };
    std::vector<std::uint8_t> body(64, 0);
    std::copy_n(kMagic.at("png").begin(), 16, body.begin());
    ASSERT_TRUE(inspector.begin(response("image/png", "/a")));
    EXPECT_FALSE(inspector.take(body, failing));
    EXPECT_FALSE(inspector.take(body, failing));
    EXPECT_FALSE(inspector.finish(failing));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inspector.reason().empty());
}
