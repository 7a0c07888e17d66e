/*
 * Shrinks a picture to fit a square and turns its premultiplied ARGB words into straight RGBA
 * bytes. A file is read whole, decoded by UIImage and passed to the same scaling as a picture
 * already in memory. The scaling works one axis at a time: coverage lists the source pixels and
 * weights behind each target pixel, a first pass averages along the rows, and a second averages
 * those results down the columns.
 */
#include "extension/UNDesktopNotificationImage.h"

#include "uikit/UIImage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// For each destination pixel along one axis, the source pixels it covers and how much of each.
struct Tap {
    std::uint32_t source;
    double weight;
};

// The weights for one target pixel add up to 1. From 3 pixels to 2 the step is 1.5: target 0 takes
// 2/3 of source 0 and 1/3 of source 1, and target 1 takes 1/3 of source 1 and 2/3 of source 2.
std::vector<std::vector<Tap>> coverage(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::vector<Tap>> taps(to);
    const double step = double(from) / double(to);
    for (std::uint32_t d = 0; d < to; ++d) {
        const double begin = d * step;
        const double end = std::min(double(from), (d + 1) * step);
        for (auto s = static_cast<std::uint32_t>(begin); s < from && double(s) < end; ++s) {
            const double weight = std::min(end, s + 1.0) - std::max(begin, double(s));
            if (weight > 0.0)
                taps[d].push_back({s, weight / (end - begin)});
        }
    }
    return taps;
}

// A very thin picture keeps at least one pixel: 1000 x 1 fitted to 256 has the scale 0.256, which
// would round its height to 0.
std::uint32_t fitted(std::uint32_t length, double scale)
{
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(length * scale)));
}

bool readWhole(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
    // turns away whatever is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    // The size is checked before the buffer is allocated, so a file over the limit costs no
    // memory.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= limit;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t used = 0;
        while (ok && used < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 here means the file became shorter after fstat. That counts as a
            // failure, so a half-filled buffer never reaches the decoder.
            if (n <= 0)
                ok = false;
            else
                used += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

UNDesktopNotificationImage UNDesktopNotificationImage::imageScaledToFit(const UIImage& image, std::uint32_t side)
{
    return imageScaledToFit(image.pixelWidth(), image.pixelHeight(), image.pixels(), side);
}

UNDesktopNotificationImage UNDesktopNotificationImage::imageScaledToFit(std::uint32_t sw, std::uint32_t sh,
                                                                        std::span<const std::uint32_t> pixels, std::uint32_t side)
{
    // With fewer pixels than the stated size needs, the picture becomes 0 x 0, so the loops below
    // cannot read past the span.
    if (pixels.size() < std::size_t(sw) * sh)
        sw = sh = 0;
    side = std::max<std::uint32_t>(side, 1);
    // The longer side sets the scale for both: 1024 x 512 with a side of 256 gives 0.25 and so 256
    // x 128. A picture that already fits keeps 1.0.
    const double scale = std::max(sw, sh) > side ? double(side) / double(std::max(sw, sh)) : 1.0;
    const std::uint32_t dw = sw == 0 ? 0 : std::min(side, fitted(sw, scale));
    const std::uint32_t dh = sh == 0 ? 0 : std::min(side, fitted(sh, scale));

    UNDesktopNotificationImage out;
    out.width = static_cast<std::int32_t>(dw);
    out.height = static_cast<std::int32_t>(dh);
    out.rowStride = out.width * 4;
    out.bytes.resize(std::size_t(dw) * dh * 4);
    if (dw == 0 || dh == 0)
        return out;

    // Averaged in premultiplied form, so transparent pixels lend no colour to their neighbours;
    // straightened only at the end. Rows first, then columns.
    const auto across = coverage(sw, dw);
    const auto down = coverage(sh, dh);
    // Holds the picture after the first pass: already dw wide but still sh high, in doubles, so
    // that nothing is rounded between the passes.
    std::vector<double> rows(std::size_t(sh) * dw * 4, 0.0);
    for (std::uint32_t y = 0; y < sh; ++y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
            double* acc = &rows[(std::size_t(y) * dw + x) * 4];
            for (const Tap& tap : across[x]) {
                const std::uint32_t word = pixels[std::size_t(y) * sw + tap.source];
                acc[0] += tap.weight * ((word >> 16) & 0xff);
                acc[1] += tap.weight * ((word >> 8) & 0xff);
                acc[2] += tap.weight * (word & 0xff);
                acc[3] += tap.weight * (word >> 24);
            }
        }
    }
    for (std::uint32_t y = 0; y < dh; ++y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const Tap& tap : down[y]) {
                const double* acc = &rows[(std::size_t(tap.source) * dw + x) * 4];
                for (int c = 0; c < 4; ++c)
                    sum[c] += tap.weight * acc[c];
            }
            std::uint8_t* px = &out.bytes[(std::size_t(y) * dw + x) * 4];
            // The colours are divided by this alpha to undo the premultiplication: a red sum of 64
            // with alpha 128 gives 127.5, stored as 128. Zero alpha would divide by zero, so such
            // a pixel becomes all zeros.
            const double alpha = std::clamp(sum[3], 0.0, 255.0);
            for (int c = 0; c < 3; ++c)
                px[c] = alpha <= 0.0 ? 0 : static_cast<std::uint8_t>(std::clamp(std::lround(sum[c] * 255.0 / alpha), 0L, 255L));
            px[3] = static_cast<std::uint8_t>(std::lround(alpha));
        }
    }
    return out;
}

std::optional<UNDesktopNotificationImage> UNDesktopNotificationImage::imageWithContentsOfFile(const std::string& path, std::uint32_t side)
{
    std::vector<std::uint8_t> bytes;
    if (!readWhole(path, UIImage::kMaximumDataLength, bytes))
        return std::nullopt;
    auto image = UIImage::initWithData(bytes);
    if (!image)
        return std::nullopt;
    return imageScaledToFit(*image, side);
}
