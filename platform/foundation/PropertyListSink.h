#pragma once

#include "foundation/NSPropertyList.h"

#include <cstdint>
#include <span>
#include <string_view>

// Takes a property-list value piece by piece, in the order a writer puts it out: a decoded value
// walked by value(), or a stored one walked where it lies, so a writer of any format serves both
// and a large value need never be held whole.
//
// Each value is one scalar() (a string, number, boolean or date), or one data value given as
// beginData, its bytes in pieces, endData, or a collection: beginArray(count) and `count`
// values, or beginDictionary(count) and `count` pairs of key() and value, in key order, each key
// once, then the matching end.
class PropertyListSink {
public:
    virtual ~PropertyListSink() = default;

    virtual void scalar(const NSPropertyList& value) = 0;
    virtual void beginData(std::uint64_t size) = 0;
    virtual void dataBytes(std::span<const std::uint8_t> bytes) = 0;
    virtual void endData() = 0;
    virtual void beginArray(std::uint64_t count) = 0;
    virtual void endArray() = 0;
    virtual void beginDictionary(std::uint64_t count) = 0;
    virtual void key(std::string_view key) = 0;
    virtual void endDictionary() = 0;

    // Without them, beginData and endData come with no bytes between: for a sink that only
    // looks at the structure, a large value is not read at all.
    virtual bool wantsDataBytes() const { return true; }
    // True once the sink cannot go on (its output failed): a walk then stops early.
    virtual bool stopped() const { return false; }

    // Walks a decoded value into this sink.
    void value(const NSPropertyList& value);
};
