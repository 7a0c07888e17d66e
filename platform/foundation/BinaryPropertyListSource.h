#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Where the bytes of a binary property list come from when it is read piece by piece: memory, or
// a value in the store read in place. Reads may fail (the store's file gone bad under it); the
// reader then treats what it was reading as damaged.
class BinaryPropertyListSource {
public:
    virtual ~BinaryPropertyListSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies bytes [offset, offset + out.size()), which lie within size(); false when they cannot be read.
    virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
    // All the bytes when they are in memory already, so that nothing is copied to look at them.
    virtual std::span<const std::uint8_t> contiguous() const { return {}; }
};

// Bytes this source owns.
class BinaryPropertyListMemorySource final : public BinaryPropertyListSource {
public:
    explicit BinaryPropertyListMemorySource(std::vector<std::uint8_t> bytes) : vector_(std::move(bytes)), view_(vector_) {}
    // Room for `size` bytes, not cleared, for the caller to fill through bytes() before any read.
    explicit BinaryPropertyListMemorySource(std::size_t size)
        : raw_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), view_(raw_.get(), size)
    {
    }
    std::uint64_t size() const override { return view_.size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
    std::span<const std::uint8_t> contiguous() const override { return view_; }
    std::uint8_t* bytes() { return raw_ ? raw_.get() : vector_.data(); }

private:
    std::vector<std::uint8_t> vector_;
    std::unique_ptr<std::uint8_t[]> raw_;
    std::span<const std::uint8_t> view_;
};
