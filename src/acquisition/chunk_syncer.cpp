/*
 * Runs a queue of descriptor pairs between the callers of `request` and one worker thread. The
 * mutex guards the queue and the ending flag, while the two counters are atomic and change outside
 * it.
 */
#include "acquisition/chunk_syncer.hpp"

#include "common/log_span.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk {

// `thread_` is the last member declared, so the mutex, queue and counters exist before `run`
// touches them.
ChunkSyncer::ChunkSyncer() : thread_([this] { run(); }) {}

ChunkSyncer::~ChunkSyncer() {
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between its
        // test and its sleep.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ChunkSyncer::request(std::pair<FileDescriptor, FileDescriptor> chunk) {
    if (!chunk.first.valid() || !chunk.second.valid()) {
        ++failed_;
        return;
    }
    struct stat file {};
    if (::fstat(chunk.first.get(), &file) != 0) {
        ++failed_;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto &waiting : waiting_) {
            struct stat other {};
            // Duplicated descriptors have different numbers, so device and inode tell whether two
            // are the same file.
            if (::fstat(waiting.first.get(), &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino) {
                return;
            }
        }
        waiting_.push_back(std::move(chunk));
    }
    wake_.notify_one();
}

void ChunkSyncer::run() {
    for (;;) {
        std::pair<FileDescriptor, FileDescriptor> chunk;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
            // Tests the queue, not the flag, so requests still waiting at the end are served
            // first.
            if (waiting_.empty()) return;
            chunk = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Runs unlocked, so `request` is not held up by the disk. The chunk has already left the
        // queue, so a new request for it is queued again.
        if (::fdatasync(chunk.first.get()) == 0 && ::fdatasync(chunk.second.get()) == 0) {
            ++synced_;
        } else {
            ++failed_;
            library_logger().error("Failed to force a chunk to disk: {}", std::strerror(errno));
        }
    }
}

} // namespace velk
