#include "acquisition/open_chunks.hpp"

namespace velk {

Result<Bytes, AcquisitionError> OpenChunks::get(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    if (walk_ && std::chrono::steady_clock::now() - looked_at_ < reader_look_interval) {
        const auto walk = walk_;
        lock.unlock();
        auto event = walk->get(index);
        // Past the events the walk holds, the directory may hold more chunks.
        if (event || event.error().kind != AcquisitionError::Kind::IndexOutOfBounds) return event;
    } else {
        lock.unlock();
    }
    return current()->get(index);
}

std::shared_ptr<const ChunkWalk> OpenChunks::current() {
    const auto now = std::chrono::steady_clock::now();
    const auto stamp = DirectoryStamp::of(directory_);
    std::lock_guard lock(mutex_);
    looked_at_ = now;
    if (walk_ && stamp && settled_ && stamp_.same_status(*stamp)) return walk_;
    auto walk = std::make_shared<const ChunkWalk>(walk_ ? walk_->renewed(directory_) : ChunkWalk::of(directory_));
    if (!stamp) {
        // No directory to watch: nothing is kept, and the next use walks anew.
        walk_.reset();
        return walk;
    }
    walk_ = walk;
    stamp_ = *stamp;
    settled_ = stamp->settled(directory_);
    return walk;
}

void OpenChunks::release() {
    std::lock_guard lock(mutex_);
    walk_.reset();
    settled_ = false;
}

} // namespace velk
