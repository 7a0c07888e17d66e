/*
 * Pins down how a media type is worked out from a Content-Type header, a URL path or a file's
 * first bytes, and which URLs and peer addresses a policy lets through. The header and URL checks
 * run over tables, and each failure prints the input of its row. The byte checks go through a
 * small helper that turns a missing type into the word "none". The tests share no state, so they
 * can run in any order.
 */
#include "push/PushMediaType.h"
#include "push/PushURLPolicy.h"

#include <gtest/gtest.h>

#include <vector>

TEST(PushMediaType, FromContentType)
{
    struct Case {
        const char* header;
        // A null identifier with refused false means the header tells nothing, as when it is empty
        // or application/octet-stream. With refused true it names something that is not accepted,
        // such as text/html.
        const char* identifier; // nullptr: no type
        bool refused;
    };
    // Letter case, surrounding spaces and parameters must not matter: "IMAGE/JPEG; charset=binary"
    // still gives public.jpeg.
    const Case cases[] = {
        {"image/png", "public.png", false},
        {"IMAGE/JPEG; charset=binary", "public.jpeg", false},
        {" image/gif ", "public.gif", false},
        {"audio/mpeg", "public.mp3", false},
        {"audio/x-m4a", "public.mpeg-4-audio", false},
        {"audio/wav", "public.wav", false},
        {"audio/aiff", "public.aiff-audio", false},
        {"video/mp4", "public.mpeg-4", false},
        {"video/quicktime", "public.mov", false},
        {"", nullptr, false},
        {"application/octet-stream", nullptr, false},
        {"text/html", nullptr, true},
        {"image/svg+xml", nullptr, true},
        {"application/x-sh", nullptr, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a call that leaves the flag unwritten
        // fails the check. For image/png it goes in true and must come back false.
        bool refused = !c.refused;
        auto type = PushMediaType::fromContentType(c.header, &refused);
        EXPECT_EQ(refused, c.refused) << c.header;
        if (c.identifier) {
            // Stops the test here on a missing type, because the next line dereferences it.
            ASSERT_TRUE(type) << c.header;
            EXPECT_EQ(type->identifier, c.identifier) << c.header;
        } else {
            EXPECT_FALSE(type) << c.header;
        }
    }
}

TEST(PushMediaType, FromURLPathAndBytes)
{
    EXPECT_EQ(PushMediaType::fromURLPath("/a/b/c.JPG")->identifier, "public.jpeg");
    // The query is no part of the name: the extension is .mov, not the .png that ends the string.
    EXPECT_EQ(PushMediaType::fromURLPath("/clip.mov?x=1.png")->identifier, "public.mov");
    // Only the last path segment counts, so a dot in a folder name gives no type.
    EXPECT_FALSE(PushMediaType::fromURLPath("/a.png/b"));
    EXPECT_FALSE(PushMediaType::fromURLPath("/a."));
    EXPECT_FALSE(PushMediaType::fromURLPath("/a.exe"));

    // A bare literal reaches the std::string parameter through a pointer and ends at its first
    // NUL. Heads with a NUL that matters are therefore built with an explicit length.
    auto sniff = [](std::string bytes) {
        std::vector<std::uint8_t> head(bytes.begin(), bytes.end());
        auto type = PushMediaType::fromBytes(head);
        return type ? std::string(type->identifier) : std::string("none");
    };
    EXPECT_EQ(sniff(std::string("\x89PNG\r\n\x1a\n", 8)), "public.png");
    EXPECT_EQ(sniff("\xff\xd8\xff\xe0"), "public.jpeg");
    EXPECT_EQ(sniff("GIF87a.."), "public.gif");
    EXPECT_EQ(sniff("ID3\x03"), "public.mp3");
    // The closing NUL is dropped on the way in, so three bytes are enough here.
    EXPECT_EQ(sniff("\xff\xfb\x90\x00"), "public.mp3");
    // The literal is split because \x20 would otherwise take the "f" of "ftyp" as another hex
    // digit. The length 12 is four size bytes, "ftyp" and a four-character brand.
    EXPECT_EQ(sniff(std::string("\0\0\0\x20" "ftypM4A ", 12)), "public.mpeg-4-audio");
    EXPECT_EQ(sniff(std::string("\0\0\0\x20" "ftypisom", 12)), "public.mpeg-4");
    EXPECT_EQ(sniff(std::string("\0\0\0\x14" "ftypqt  ", 12)), "public.mov");
    // A generic brand holds audio or video: taken as audio only when audio is what was declared.
    const std::string isom("\0\0\0\x20" "ftypisom", 12);
    const std::vector<std::uint8_t> generic(isom.begin(), isom.end());
    EXPECT_EQ(PushMediaType::fromBytes(generic, PushMediaType::Kind::Audio)->identifier, "public.mpeg-4-audio");
    EXPECT_EQ(PushMediaType::fromBytes(generic, PushMediaType::Kind::Image)->identifier, "public.mpeg-4");
    const std::string m4v("\0\0\0\x20" "ftypM4V ", 12);
    // Unlike isom, this brand stays video even when audio was declared.
    EXPECT_EQ(PushMediaType::fromBytes(std::vector<std::uint8_t>(m4v.begin(), m4v.end()), PushMediaType::Kind::Audio)->identifier, "public.mpeg-4");
    // The same box structure carries still images, which are no video.
    EXPECT_EQ(sniff(std::string("\0\0\0\x18" "ftypheic", 12)), "none");
    EXPECT_EQ(sniff(std::string("\0\0\0\x1c" "ftypavif", 12)), "none");
    EXPECT_EQ(sniff(std::string("\0\0\0\x18" "ftypmif1", 12)), "none");
    EXPECT_EQ(sniff("RIFF\x24\0\0\0WAVE"), "none"); // cut short by the NUL: not enough bytes
    EXPECT_EQ(sniff(std::string("RIFF\x24\0\0\0WAVE", 12)), "public.wav");
    EXPECT_EQ(sniff("FORM\0\0\0\0AIFF"), "none");
    EXPECT_EQ(sniff(std::string("FORM\0\0\0\0AIFF", 12)), "public.aiff-audio");
    EXPECT_EQ(sniff("<html>"), "none");
    EXPECT_EQ(sniff(""), "none");
}

TEST(PushURLPolicy, SchemesAndHosts)
{
    const PushURLPolicy strict(false);
    const PushURLPolicy loopback(true);
    struct Case {
        const char* url;
        bool strictAllows;
        bool loopbackAllows;
    };
    const Case cases[] = {
        {"https://cdn.example.com/a.png", true, true},
        {"HTTPS://cdn.example.com/a.png", true, true},
        {"http://cdn.example.com/a.png", false, false},
        {"http://127.0.0.1:8080/a.png", false, true},
        {"http://127.9.9.9/a.png", false, true},
        {"http://[::1]:8080/a.png", false, true},
        {"http://localhost/a.png", false, true},
        {"http://128.0.0.1/a.png", false, false},
        {"http://0.0.0.0/a.png", false, false},
        {"http://127.0.0.1.example.com/a.png", false, false},
        {"file:///etc/passwd", false, false},
        {"file://localhost/etc/passwd", false, false},
        {"ftp://127.0.0.1/a.png", false, false},
        {"gopher://127.0.0.1/", false, false},
        {"javascript:alert(1)", false, false},
        {"//cdn.example.com/a.png", false, false},
        {"/a.png", false, false},
        {"", false, false},
        {"https://cdn.example.com/a b.png", false, false},
        {"https://cdn.example.com/a.png\r\nX: y", false, false},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(strict.permits(c.url, &reason), c.strictAllows) << c.url;
        EXPECT_EQ(loopback.permits(c.url, &reason), c.loopbackAllows) << c.url;
        if (!c.loopbackAllows) {
            EXPECT_FALSE(reason.empty()) << c.url;
        }
    }
    EXPECT_TRUE(loopback.permitsConnection("http://localhost/a.png", "127.0.0.1"));
    EXPECT_TRUE(loopback.permitsConnection("http://localhost/a.png", "::1"));
    // The URL alone would pass, but the name may resolve to anything, so the address actually
    // reached must be loopback too.
    EXPECT_FALSE(loopback.permitsConnection("http://localhost/a.png", "10.0.0.1"));
    EXPECT_FALSE(strict.permitsConnection("http://localhost/a.png", "127.0.0.1"));
    EXPECT_TRUE(strict.permitsConnection("https://cdn.example.com/a.png", "93.184.216.34"));
}
