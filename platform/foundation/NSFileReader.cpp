#include "foundation/NSFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::nullopt_t fail(int* error, int err)
{
    if (error)
        *error = err;
    return std::nullopt;
}

} // namespace

std::optional<std::vector<std::uint8_t>> NSFileReader::contentsOfPath(const std::string& path, std::size_t limit, int* error)
{
    // Not blocking: a FIFO put where a file belongs is refused below, not waited on.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0)
        return fail(error, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return fail(error, errno);
    if (!S_ISREG(st.st_mode))
        return fail(error, EINVAL);
    if (std::uint64_t(st.st_size) > limit)
        return fail(error, EFBIG);
    // The size is a first guess: a file that changes while it is read is read to its end, and one
    // byte past the limit is enough to know it went past.
    const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(std::size_t(st.st_size) + 1, cap));
    std::size_t used = 0;
    while (used < cap) {
        if (used == bytes.size())
            bytes.resize(std::min(cap, std::max<std::size_t>(used * 2, 4096)));
        const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(error, errno);
        if (n == 0)
            break;
        used += std::size_t(n);
    }
    if (used > limit)
        return fail(error, EFBIG);
    bytes.resize(used);
    return bytes;
}
