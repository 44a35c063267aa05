#pragma once
// A run of bytes inside a shared, immutable buffer. Board data travels from the reader through the
// packager to the storage worker as slices of the buffer it was received into: cutting the stream into
// events and handing them on copies no byte and allocates nothing per event, and the buffer goes back
// to its owner (a `BufferPool`, or the heap) when the last slice of it is dropped.
#include "common/bytes.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace velk {

class ByteSlice {
  public:
    ByteSlice() = default;
    // The whole of `bytes`, moved into a buffer of its own. Implicit, so that plain bytes can be sent
    // wherever slices travel.
    ByteSlice(Bytes bytes) // NOLINT(google-explicit-constructor)
        : source_(std::make_shared<const Bytes>(std::move(bytes))), offset_(0), length_(source_->size()) {}
    ByteSlice(std::shared_ptr<const Bytes> source, std::size_t offset, std::size_t length)
        : source_(std::move(source)), offset_(offset), length_(length) {}

    std::span<const std::uint8_t> bytes() const {
        return source_ ? std::span<const std::uint8_t>(source_->data() + offset_, length_) : std::span<const std::uint8_t>();
    }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    // The buffer the slice keeps alive, and its size: what holding the slice costs in memory.
    const void *source() const { return source_.get(); }
    std::size_t source_capacity() const { return source_ ? source_->capacity() : 0; }
    // A part of this slice, sharing its buffer.
    ByteSlice slice(std::size_t offset, std::size_t length) const { return {source_, offset_ + offset, length}; }

  private:
    std::shared_ptr<const Bytes> source_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};

} // namespace velk
