#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// Bytes written out in pieces through a buffer of a fixed size, so that a document of any length
// costs no more memory than the buffer. What a subclass does with each full buffer is its own
// affair: a file, a pipe, a string.
//
// Once a drain fails, the output has failed for good: what is written after is dropped, and
// failed() lets a writer stop early instead of producing bytes that go nowhere.
class ByteOutput {
public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    explicit ByteOutput(std::size_t capacity = kDefaultCapacity);
    virtual ~ByteOutput() = default;
    ByteOutput(const ByteOutput&) = delete;
    ByteOutput& operator=(const ByteOutput&) = delete;

    void append(char c)
    {
        if (used_ == capacity_)
            drainBuffer();
        buffer_[used_++] = c;
    }
    void append(std::string_view bytes);
    void append(std::size_t count, char c);

    // Room for `count` bytes (at most capacity()) at the end of the buffer, to be filled and then
    // kept with advance(count); valid until the next call.
    char* room(std::size_t count)
    {
        if (capacity_ - used_ < count)
            drainBuffer();
        return buffer_.get() + used_;
    }
    void advance(std::size_t count) { used_ += count; }

    // Hands what is buffered to drain(); false once the output has failed.
    bool flush();
    bool failed() const { return failed_; }
    std::size_t capacity() const { return capacity_; }

    // Whether the bytes go nowhere: a writer may then skip the costly ones, such as encoding data.
    virtual bool discards() const { return false; }

protected:
    // Takes bytes out of the buffer; false when they could not be taken, which ends the output.
    virtual bool drain(std::string_view bytes) = 0;

private:
    void drainBuffer();

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    bool failed_ = false;
};
