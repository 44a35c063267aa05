/*
 * Maps an acquisition-wide event index to a chunk and a place within it, over chunk files held
 * open. A walk opens chunks in number order and gives each the running total of the events before
 * it; lookups search those totals, and reads go to the chunk found. Only the last chunk is counted
 * again after the walk, so events appended to it are found without a new walk, while chunks added
 * later need a renewed one.
 */
#include "acquisition/chunk_walk.hpp"

#include <algorithm>

namespace velk {

using Kind = AcquisitionError::Kind;

void ChunkWalk::go_on(const std::filesystem::path &directory) {
    // Chunk n sits at position n of the vector, so its size is also the number of the next chunk
    // to open.
    std::uint64_t first = chunks.empty() ? 0 : chunks.back().first_event + chunks.back().count;
    const auto keep = [&](std::uint64_t, ReadChunkFile &files, std::uint64_t count) {
        chunks.push_back({std::make_shared<const ReadChunkFile>(std::move(files)), first, count});
        first += count;
        return true;
    };
    after_last = walk_chunks(directory, chunks.size(), keep);
}

ChunkWalk ChunkWalk::of(const std::filesystem::path &directory) {
    ChunkWalk walk;
    walk.go_on(directory);
    return walk;
}

ChunkWalk ChunkWalk::renewed(const std::filesystem::path &directory) const {
    ChunkWalk walk;
    std::uint64_t first = 0;
    // Stops at the first chunk removed or replaced: later totals depend on its count, so
    // everything from there is opened afresh.
    for (std::uint64_t n = 0; n < chunks.size() && chunks[n].files->still_named(directory, n); ++n) {
        auto count = chunks[n].files->event_count();
        if (!count) {
            walk.after_last = count.error();
            return walk;
        }
        // Sharing the open files also keeps the maps already made of them.
        walk.chunks.push_back({chunks[n].files, first, *count});
        first += *count;
    }
    walk.go_on(directory);
    return walk;
}

Result<std::uint64_t, AcquisitionError> ChunkWalk::len() const {
    if (after_last) return fail(*after_last);
    if (chunks.empty()) return std::uint64_t(0);
    auto last = chunks.back().files->event_count();
    if (!last) return fail(last.error());
    return chunks.back().first_event + *last;
}

Result<std::pair<const ChunkWalk::Chunk *, std::uint64_t>, AcquisitionError>
ChunkWalk::find(std::uint64_t index) const {
    const auto beyond = [&]() { return fail(after_last.value_or(acq_error(Kind::IndexOutOfBounds))); };
    // Finds the last chunk that starts at or before the index, which passes over empty ones: with
    // counts 10, 0 and 5 the chunks start at 0, 10 and 10, and index 12 gives the third chunk,
    // local 2.
    auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                  [](std::uint64_t i, const Chunk &chunk) { return i < chunk.first_event; });
    if (after == chunks.begin()) return beyond();
    const Chunk &chunk = *std::prev(after);
    const std::uint64_t local = index - chunk.first_event;
    // The pointer leads into `chunks`, so it holds only while that vector is unchanged.
    if (local < chunk.count) return std::pair(&chunk, local);
    if (&chunk != &chunks.back()) return beyond();
    auto grown = chunk.files->event_count();
    if (!grown) return fail(grown.error());
    if (local < *grown) return std::pair(&chunk, local);
    return beyond();
}

Result<Bytes, AcquisitionError> ChunkWalk::get(std::uint64_t index) const {
    auto found = find(index);
    if (!found) return fail(found.error());
    auto [chunk, local] = *found;
    // `find` has just shown that the entry exists, so `local + 1` passes the bounds check without
    // another count.
    return chunk->files->get_counted(local, local + 1);
}

} // namespace velk

namespace velk {

void ChunkWalk::let_go_of_pages(std::span<const std::uint64_t> indices) const {
    struct Read {
        const Chunk *chunk;
        std::uint64_t lowest, highest; // indices within the chunk
    };
    std::vector<Read> read; // a few chunks at most for a reader's pieces
    for (const auto index : indices) {
        auto found = find(index);
        if (!found) continue;
        const auto [chunk, local] = *found;
        auto it = std::find_if(read.begin(), read.end(), [&](const Read &r) { return r.chunk == chunk; });
        if (it == read.end()) {
            read.push_back({chunk, local, local});
        } else {
            it->lowest = std::min(it->lowest, local);
            it->highest = std::max(it->highest, local);
        }
    }
    for (const auto &r : read) {
        EventExtent lowest, highest;
        if (!r.chunk->files->read_entries(r.lowest, std::span(&lowest, 1)) ||
            !r.chunk->files->read_entries(r.highest, std::span(&highest, 1))) {
            continue;
        }
        // Taking both minimum and maximum keeps `end - first` from wrapping below zero even if the
        // entries' offsets are out of order.
        const std::uint64_t first = std::min(lowest.offset, highest.offset);
        const std::uint64_t end = std::max(lowest.offset + lowest.length, highest.offset + highest.length);
        r.chunk->files->let_go_of_data(first, end - first);
    }
}

} // namespace velk
