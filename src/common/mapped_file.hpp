#pragma once
// A read-only map of a file's first bytes, and copies out of it that survive the file being cut by
// another process meanwhile. Touching a mapped page past a file's new end raises SIGBUS, which would end
// the process: a copy that meets it returns false instead (the signal is caught on the copying thread
// only while it copies; any other SIGBUS goes to the handler that was there before).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velk {

// About the most bytes of mapped files that readers going through many events keep resident: above the
// pages that a loop over recent events reads again and again (which would otherwise fault in anew on
// every pass), far below an acquisition.
constexpr std::uint64_t pass_reads_resident_bound = std::uint64_t(256) << 20;

// Work on mapped bytes that a cut file may stop short: it keeps nothing with a destructor in its frames.
using MappedVisit = void (*)(const std::uint8_t *bytes, std::size_t count, void *context);

class MappedFile {
  public:
    // The first `length` bytes of the open file `fd`; nothing when `length` is 0 or the map fails.
    static std::unique_ptr<const MappedFile> map(int fd, std::uint64_t length);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // The length mapped: the file's length when it was mapped.
    std::uint64_t size() const { return size_; }
    // Bytes [offset, offset + count) into `to`, which the caller keeps within `size()`; false when the
    // file no longer holds them.
    bool copy(void *to, std::uint64_t offset, std::size_t count) const noexcept;
    // Runs `visit` on bytes [offset, offset + count) in place; false when the file no longer holds them,
    // the visit then stopped where it met the cut and its results to be discarded.
    bool visit(std::uint64_t offset, std::size_t count, MappedVisit visit, void *context) const noexcept;
    // Takes the pages holding bytes [offset, offset + count) out of the process's resident memory; the
    // file's pages stay in the page cache, and a later read maps them again.
    void let_go(std::uint64_t offset, std::uint64_t count) const noexcept;

    // A reader going through many events (single reads, the batches of an iteration) read `bytes` out of
    // maps. Pages of a map stay resident until it goes, so a pass over a large file would come to hold all
    // of it: once such reads have noted `pass_reads_resident_bound` bytes since the last time, every live
    // map lets go of its pages. A read that meets a page let go of maps it again from the page cache; only
    // the process's resident size changes. Counted loosely: a count lost to a race between threads only
    // delays the next time.
    static void note_pass_read(std::uint64_t bytes) noexcept;

  private:
    MappedFile(const std::uint8_t *bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}
    const std::uint8_t *bytes_;
    std::uint64_t size_;
};

// The maps of one open file that grows: a read looks at the current map without a lock or a system
// call, and the file is mapped anew only once it has at least doubled, so a file read while it grows is
// mapped a few times in all. Earlier maps stay until the owner goes, as readers on other threads may
// still copy from them. Once a copy has found the file cut, nothing of it is mapped again: the owner
// reads it otherwise.
class GrowingFileMaps {
  public:
    const MappedFile *current() const { return current_.load(std::memory_order_acquire); }
    // The current map once it covers `needed` bytes, mapping the file anew when it holds them, has at
    // least doubled and is shorter than `below`; otherwise the current map, which may not cover them.
    const MappedFile *covering(int fd, std::uint64_t needed, std::uint64_t below = UINT64_MAX);
    // A copy found the file cut: nothing is mapped from now on.
    void cut();
    // Cuts when the file is now shorter than the current map.
    void check_length(int fd);
    // `MappedFile::let_go` on every map that holds some of the bytes.
    void let_go(std::uint64_t offset, std::uint64_t count);

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<const MappedFile>> maps_;
    std::atomic<const MappedFile *> current_{nullptr};
    bool cut_ = false;
};

} // namespace velk
