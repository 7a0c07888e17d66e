/*
 * Gathers small writes in a fixed buffer and hands them to the subclass's drain() in the order
 * appended. The base destructor drains nothing, so a writer must finish with flush(), whose result
 * also covers earlier failures.
 */
#include "foundation/ByteOutput.h"

#include <algorithm>
#include <cstring>

ByteOutput::ByteOutput(std::size_t capacity) : buffer_(new char[capacity]), capacity_(capacity) {}

void ByteOutput::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (bytes.size() <= capacity_ - used_) {
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return;
    }
    // What would not fit goes out as it is, without passing through the buffer.
    drainBuffer();
    // With capacity 10 and 8 bytes held, a 5-byte piece drains the 8 and is buffered; one of 10
    // goes straight to drain().
    if (bytes.size() < capacity_) {
        std::memcpy(buffer_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    } else if (!failed_ && !drain(bytes)) {
        failed_ = true;
    }
}

void ByteOutput::append(std::size_t count, char c)
{
    while (count > 0) {
        if (used_ == capacity_)
            drainBuffer();
        const std::size_t n = std::min(count, capacity_ - used_);
        std::memset(buffer_.get() + used_, c, n);
        used_ += n;
        count -= n;
    }
}

bool ByteOutput::flush()
{
    drainBuffer();
    return !failed_;
}

void ByteOutput::drainBuffer()
{
    if (used_ > 0 && !failed_ && !drain(std::string_view(buffer_.get(), used_)))
        failed_ = true;
    // Reset even after a failure, so later appends still find room and their bytes are dropped.
    used_ = 0;
}
