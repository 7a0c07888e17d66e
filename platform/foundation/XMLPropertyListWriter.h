#pragma once

#include "foundation/ByteOutput.h"
#include "foundation/PropertyListSink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes one value as an XML property-list document to an output as the value is walked in, so
// that the document is never held whole. Dates keep the whole second; data is base64 in lines of
// 68 characters.
//
// What XML cannot hold (a string with an unpaired surrogate or that is otherwise not UTF-8, a
// date that is not finite or lies beyond ISO years) is refused or written as near as XML goes.
// A refused document goes on being written, so that a walk reaches its end, but is not a whole
// one: refusal() names the first such value and where it stands.
class XMLPropertyListWriter final : public PropertyListSink {
public:
    enum class Unwritable { Refuse, Approximate };

    // Writes the document's head at once.
    XMLPropertyListWriter(ByteOutput& output, Unwritable unwritable);
    // Writes the document's tail, once the value has been walked in.
    void finish();

    bool refused() const { return !refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

    void scalar(const NSPropertyList& value) override;
    void beginData(std::uint64_t size) override;
    void dataBytes(std::span<const std::uint8_t> bytes) override;
    void endData() override;
    void beginArray(std::uint64_t count) override;
    void endArray() override;
    void beginDictionary(std::uint64_t count) override;
    void key(std::string_view key) override;
    void endDictionary() override;
    bool wantsDataBytes() const override { return !out_.discards(); }
    bool stopped() const override { return out_.failed(); }

private:
    // A collection being written, and the value in it being written now: its index, or its key
    // (named in where() only, as few values are ever refused).
    struct Frame {
        bool array;
        bool empty;
        std::uint64_t next = 0;
        bool keyed = false;
        std::string key = {};
    };

    // The indent of a value that begins now, after naming it in its collection.
    std::size_t beginValue();
    void endCollection(const char* close);
    std::string where() const;
    void refuse(std::string message);
    void text(std::string_view raw, bool isKey);
    void element(const char* name, std::string_view content, std::size_t depth, bool isKey = false);
    void line(std::span<const std::uint8_t> bytes);

    ByteOutput& out_;
    Unwritable unwritable_;
    std::string refusal_;
    std::vector<Frame> frames_;
    std::size_t dataDepth_ = 0;
    static constexpr std::size_t kLineBytes = 51; // 68 characters of base64
    std::uint8_t carry_[kLineBytes] = {};
    std::size_t carried_ = 0;
};
