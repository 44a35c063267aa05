#pragma once
// Forces chunks to disk on a thread of its own: the data file, then its index. Once both calls return,
// everything written to the chunk before the request survives a power cut; the system may write index
// pages back earlier by itself, so an entry written since may outlive its bytes, which then read as the
// zeros of the preallocated file, never as another event. The recording hands over descriptors and goes
// on at once; it never waits for the disk.
#include "common/file_descriptor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velk {

class ChunkSyncer {
  public:
    ChunkSyncer();
    // Forces every chunk still asked for, then ends the thread.
    ~ChunkSyncer();
    ChunkSyncer(const ChunkSyncer &) = delete;
    ChunkSyncer &operator=(const ChunkSyncer &) = delete;

    // Asks for a chunk's data and index files (descriptors of their own) to be forced to disk. A request
    // for a chunk that is still waiting is dropped: the waiting one covers it, and a disk that stalls
    // cannot pile up descriptors.
    void request(std::pair<FileDescriptor, FileDescriptor> chunk);
    // Chunks forced to disk so far, and how many of them the system could not force.
    std::uint64_t synced() const { return synced_; }
    std::uint64_t failed() const { return failed_; }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<FileDescriptor, FileDescriptor>> waiting_;
    bool ending_ = false;
    std::atomic<std::uint64_t> synced_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::thread thread_;
};

} // namespace velk
