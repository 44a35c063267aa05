#include "common/buffer_pool.hpp"

namespace velk {

std::shared_ptr<Bytes> BufferPool::take(std::size_t size) {
    std::unique_ptr<Bytes> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
            free_bytes_ -= buffer->size();
        }
    }
    if (!buffer) buffer = std::make_unique<Bytes>();
    // Growing zero-fills only the new part, once; a buffer keeps its size between uses.
    if (buffer->size() < size) buffer->resize(size);
    // The deleter holds the pool: a buffer still in flight when the pool's owner goes is simply freed.
    return std::shared_ptr<Bytes>(buffer.release(), [pool = weak_from_this()](Bytes *returned) {
        if (auto owner = pool.lock()) {
            owner->give_back(returned);
        } else {
            delete returned;
        }
    });
}

void BufferPool::give_back(Bytes *buffer) {
    std::unique_ptr<Bytes> owned(buffer);
    std::lock_guard lock(mutex_);
    if (free_bytes_ + owned->size() > kept_bytes_) return;
    free_bytes_ += owned->size();
    free_.push_back(std::move(owned));
}

} // namespace velk
