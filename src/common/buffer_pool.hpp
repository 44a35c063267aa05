#pragma once
// Receive buffers used over and over. A fresh buffer of a few hundred kilobytes per batch costs page
// faults and zero-filling on every batch; a buffer taken from the pool comes back to it when the last
// slice of its data is dropped (by the storage worker, once the events are written), already mapped and
// sized. The pool keeps buffers up to a byte budget; more in flight at once are simply freed when they
// return.
#include "common/bytes.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace velk {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
  public:
    explicit BufferPool(std::size_t kept_bytes) : kept_bytes_(kept_bytes) {}

    // A buffer of at least `size` bytes whose contents are undefined; it returns here when released.
    std::shared_ptr<Bytes> take(std::size_t size);

  private:
    void give_back(Bytes *buffer);

    std::size_t kept_bytes_;
    std::size_t free_bytes_ = 0;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Bytes>> free_;
};

} // namespace velk
