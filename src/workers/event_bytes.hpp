#pragma once
// One event's bytes on their way from the packager to the storage worker: a slice of the batch of board
// data it was cut from, shared rather than copied, so that cutting costs no allocation per event.
#include "common/bytes.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace velk {

class EventBytes {
  public:
    EventBytes() = default;
    explicit EventBytes(Bytes bytes)
        : source_(std::make_shared<const Bytes>(std::move(bytes))), offset_(0), length_(source_->size()) {}
    EventBytes(std::shared_ptr<const Bytes> source, std::size_t offset, std::size_t length)
        : source_(std::move(source)), offset_(offset), length_(length) {}

    std::span<const std::uint8_t> bytes() const {
        return source_ ? std::span<const std::uint8_t>(source_->data() + offset_, length_) : std::span<const std::uint8_t>();
    }
    std::size_t size() const { return length_; }
    Bytes to_bytes() const { return Bytes(bytes().begin(), bytes().end()); }

  private:
    std::shared_ptr<const Bytes> source_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};

} // namespace velk
