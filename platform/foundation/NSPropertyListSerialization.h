#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Encodes and decodes property lists as XML or binary property-list files.
class NSPropertyListSerialization {
public:
    enum class Format { XML, Binary };

    // Parses XML or binary (told apart by content). nullopt, with *error set, when the bytes are not
    // a property list.
    static std::optional<NSPropertyList> propertyListWithData(std::span<const std::uint8_t> data, std::string* error = nullptr);
    static std::vector<std::uint8_t> dataWithPropertyList(const NSPropertyList& value, Format format);
};
