#pragma once

#include "foundation/ByteOutput.h"
#include "foundation/PropertyListSink.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Writes one value in the JSON form of PropertyListJSON to an output as the value is walked in,
// so that the text is never held whole. JSON holds every value, so nothing is refused.
class PropertyListJSONWriter final : public PropertyListSink {
public:
    // Indented with two spaces when pretty, else on one line; no trailing newline.
    PropertyListJSONWriter(ByteOutput& output, bool pretty);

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
    struct Frame {
        bool array;
        std::uint64_t count;
        std::size_t depth;      // where the collection itself stands
        std::size_t inner;      // where its members' brackets stand: one deeper when wrapped
        std::uint64_t members = 0;
        bool opening = false;   // a dictionary of one member, opened once its key says whether it is wrapped
        bool wrapped = false;
    };

    std::size_t beginValue();
    void newline(std::size_t depth);
    void separator();
    void string(std::string_view s);
    void escapeIllFormed(std::string_view run);
    void tag(const char* name, std::string_view body, std::size_t depth);
    void openTag(const char* name, std::size_t depth);
    void closeTag(std::size_t depth);
    void encode(std::span<const std::uint8_t> bytes);

    ByteOutput& out_;
    bool pretty_;
    std::vector<Frame> frames_;
    std::size_t dataDepth_ = 0;
    std::uint8_t carry_[3] = {};
    std::size_t carried_ = 0;
};
