#include "acquisition/open_chunks.hpp"

namespace velk {

std::shared_ptr<const ChunkWalk> OpenChunks::current() {
    const auto stamp = DirectoryStamp::of(directory_);
    std::lock_guard lock(mutex_);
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
