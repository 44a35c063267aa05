#pragma once
// The one walk over an acquisition's chunks: chunk 0, 1, 2, ... each opened and counted, up to the first
// one missing (either file absent ends the chunks) or unusable (there but not a readable regular file: an
// error rather than a silent end, so events are never miscounted). Every reader of events goes through
// it: the single reads of `Acquisition`, the walk `OpenChunks` keeps open, bulk reads and the export.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_reader.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velk {

// Hands chunk `first`, `first` + 1, ... of `directory` with its number of events to
// `visit(n, ReadChunkFile &, count)` until `visit` returns false or the chunks end; the result is the
// error of the unusable chunk that ended them, if one did.
template <class Visit>
std::optional<AcquisitionError> walk_chunks(const std::filesystem::path &directory, std::uint64_t first,
                                            Visit &&visit) {
    for (std::uint64_t n = first;; ++n) {
        auto chunk = ReadChunkFile::open_if_present(directory, n);
        if (!chunk) return chunk.error();
        if (!*chunk) return std::nullopt;
        auto count = (*chunk)->event_count();
        if (!count) return count.error();
        if (!visit(n, **chunk, *count)) return std::nullopt;
    }
}

// The chunks found by one walk, their files held open.
struct ChunkWalk {
    struct Chunk {
        std::shared_ptr<const ReadChunkFile> files; // shared with the walks that follow this one
        std::uint64_t first_event;
        std::uint64_t count; // when walked; only the last chunk grows
    };
    std::vector<Chunk> chunks;
    // What ended the walk after the last chunk: nothing (a missing chunk) or an unusable chunk.
    std::optional<AcquisitionError> after_last;

    static ChunkWalk of(const std::filesystem::path &directory);
    // The walk of `directory` as it is now, built on this one: its chunks whose names still hold the files
    // it opened are kept and counted anew, and the walk goes on from the first that does not. Gives what
    // `of` gives, opening only the chunks that are new or were replaced.
    ChunkWalk renewed(const std::filesystem::path &directory) const;

    Result<std::uint64_t, AcquisitionError> len() const;
    std::uint64_t chunk_count() const { return chunks.size(); }
    // The chunk and the index within it of event `index`; the last chunk is counted anew when `index`
    // lies past the events it held when walked.
    Result<std::pair<const Chunk *, std::uint64_t>, AcquisitionError> find(std::uint64_t index) const;
    Result<Bytes, AcquisitionError> get(std::uint64_t index) const;
    // Takes the mapped pages of the events `indices` (those found) out of the process's resident memory,
    // for a reader that has read them once: per chunk, the bytes from the first of them to the last.
    void let_go_of_pages(std::span<const std::uint64_t> indices) const;

  private:
    // Walks on from chunk `chunks.size()`.
    void go_on(const std::filesystem::path &directory);
};

} // namespace velk
