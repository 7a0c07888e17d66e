#include "foundation/NSUUID.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <random>
#include <sys/random.h>

namespace {

// Random bytes are drawn from the kernel a block at a time, per thread, so making an identifier
// is not a system call each. A forked child must never hand out its parent's bytes again: fork
// bumps the generation, and a pool of an older generation is thrown away unused.
std::atomic<unsigned> forkGeneration{0};

void onFork()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

struct RandomPool {
    std::array<std::uint8_t, 4096> bytes;
    std::size_t used = bytes.size();
    unsigned generation = 0;

    // False when the kernel gave none (no getrandom); the pool is left empty.
    bool refill()
    {
        used = bytes.size();
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                return false;
        }
        used = 0;
        return true;
    }

    bool take(std::uint8_t* out, std::size_t count)
    {
        static const int registered = ::pthread_atfork(nullptr, nullptr, onFork);
        (void)registered;
        const unsigned now = forkGeneration.load(std::memory_order_relaxed);
        if (generation != now) {
            generation = now;
            used = bytes.size();
        }
        if (bytes.size() - used < count && !refill())
            return false;
        std::memcpy(out, bytes.data() + used, count);
        // Handed-out bytes are not kept where a later reader of this memory could find them.
        std::memset(bytes.data() + used, 0, count);
        used += count;
        return true;
    }
};

thread_local RandomPool randomPool;

} // namespace

NSUUID NSUUID::UUID()
{
    NSUUID uuid;
    auto& b = uuid.bytes_;
    if (!randomPool.take(b.data(), b.size())) {
        std::random_device device;
        for (auto& byte : b)
            byte = static_cast<std::uint8_t>(device());
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return uuid;
}

std::string NSUUID::UUIDString() const
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            ++at;
        text[at++] = hex[bytes_[i] >> 4];
        text[at++] = hex[bytes_[i] & 15];
    }
    return text;
}

std::string NSUUID::hexString() const
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t byte : bytes_) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}
