#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reads a small file whole (a bundle's property lists, its interface file, its pictures) with
// read(2). The standard file streams would start the C++ library's locale machinery for it,
// which a program that never formats text through streams pays for in memory alone.
class NSFileReader {
public:
    // The bytes of the regular file at `path`; nullopt (with *error, an errno value) when it cannot
    // be opened or read, is not a regular file (EINVAL), or holds more than `limit` bytes (EFBIG).
    static std::optional<std::vector<std::uint8_t>> contentsOfPath(const std::string& path, std::size_t limit, int* error = nullptr);
};
