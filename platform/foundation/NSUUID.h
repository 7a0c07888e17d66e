#pragma once

#include <array>
#include <cstdint>
#include <string>

// A random (version 4) universally unique identifier.
class NSUUID {
public:
    static NSUUID UUID();

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper-case hex in five dash-separated groups.
    std::string UUIDString() const;
    // The 32 hex digits without dashes, in lower case (for file names and the like).
    std::string hexString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

private:
    NSUUID() = default;
    std::array<std::uint8_t, 16> bytes_{};
};
