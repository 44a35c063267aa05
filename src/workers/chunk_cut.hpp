#pragma once
// The packager's cut of the stream, chunk by chunk as the board reader hands the chunks on. A package
// that lies inside one chunk leaves as a slice of it, without a copy; only a package that straddles
// chunks is copied, once: the bytes after the last package of a chunk wait in a buffer of their own
// (the chunk they came from is not kept for them), and the next chunk adds to it no more than the
// bytes up to the package's stop word. The packages are those that cutting the joined stream gives.
#include "common/byte_slice.hpp"
#include "common/bytes.hpp"
#include "common/log_span.hpp"
#include "common/log_throttle.hpp"
#include "workers/packages.hpp"
#include "workers/pipeline_counters.hpp"

#include <cstddef>
#include <vector>

namespace velk {

// No real event comes near this size; data that runs longer without a stop word is a board or a link
// gone wrong, and holding it would grow without limit.
constexpr std::size_t max_package_size = 64u << 20;

class ChunkCut {
  public:
    ChunkCut(const PackagerConfig &config, const LogSpan &span, PipelineCounters &counters);
    ~ChunkCut();
    ChunkCut(const ChunkCut &) = delete;
    ChunkCut &operator=(const ChunkCut &) = delete;

    // Appends the packages that `chunk` ends to `events` and `answers`, in stream order within each.
    void cut(const ByteSlice &chunk, std::vector<ByteSlice> &events, std::vector<Bytes> &answers);
    // The bytes after the last package: a package still waiting for its stop word.
    std::size_t waiting() const { return waiting_.size(); }

  private:
    std::ptrdiff_t cut_seam(std::span<const std::uint8_t> data, std::vector<ByteSlice> &events,
                            std::vector<Bytes> &answers);
    void finish_waiting(bool is_event, std::vector<ByteSlice> &events, std::vector<Bytes> &answers);
    void append_waiting(std::span<const std::uint8_t> bytes);
    void bound_waiting();
    void publish_waiting();

    const PackagerConfig &config_;
    const LogSpan &span_;
    PipelineCounters &counters_;
    LogThrottle oversize_log_;
    bool dropping_ = false; // the waiting package is the end of one that outgrew the bound
    Bytes waiting_;         // the bytes after the last package cut
    Bytes seam_;            // the end of `waiting_` and the start of the next chunk
};

} // namespace velk
