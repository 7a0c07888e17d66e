#include "foundation/NSUUID.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <sys/random.h>

NSUUID NSUUID::UUID()
{
    NSUUID uuid;
    auto& b = uuid.bytes_;
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < b.size()) {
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
    const auto& b = bytes_;
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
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
