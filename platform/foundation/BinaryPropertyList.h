#pragma once

#include "foundation/BinaryPropertyListSource.h"
#include "foundation/LazyPropertyListArray.h"
#include "foundation/NSPropertyList.h"
#include "foundation/PropertyListSink.h"

#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The binary property-list format, the store's own. It keeps every value exactly: integers from
// -2^63 to 2^64-1 (from 2^63 up in sixteen bytes, as other writers put them), dates as the
// format's seconds since 2001 in double precision, and UTF-16 strings unit for unit, unpaired
// surrogates included.
class BinaryPropertyList {
public:
    static bool hasSignature(std::span<const std::uint8_t> data);
    // nullopt, with *error set, when the bytes are not a whole, sound binary property list.
    static std::optional<NSPropertyList> read(std::span<const std::uint8_t> data, std::string* error = nullptr);
    // The same from `source`. When the source holds its bytes in memory, data values are views of
    // them rather than copies, and keep the source alive: one kept value holds all of its bytes.
    static std::optional<NSPropertyList> read(std::shared_ptr<const BinaryPropertyListSource> source, std::string* error = nullptr);
    // A list whose top object is an array, read in place: the trailer and the array's length at
    // once, each element from `source` when first asked for, under the same checks as read().
    // nullopt when the list is damaged that far (*error says why) or its top object is no array
    // (*error empty).
    static std::optional<LazyPropertyListArray> readArray(std::shared_ptr<const BinaryPropertyListSource> source,
                                                          std::string* error = nullptr);
    // Walks a list in place into `sink`, giving the values a whole decode would give (dictionaries
    // by key, the last of equal keys) under the same checks, and holding only the collections
    // being walked: a large list is never decoded whole, and a shared object is walked again at
    // each use (so its depth is checked at each). False when the list proves damaged (*error says
    // why; what came before it has gone to the sink) or the sink stopped (*error empty).
    static bool walk(std::shared_ptr<const BinaryPropertyListSource> source, PropertyListSink& sink, std::string* error = nullptr);
    static std::vector<std::uint8_t> write(const NSPropertyList& value);
};
