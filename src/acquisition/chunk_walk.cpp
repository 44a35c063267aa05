/*
 * Builds a table of open chunks with running event numbers, then uses it to turn an
 * acquisition-wide index into a chunk and a local index. A walk starts fresh or reuses the leading
 * chunks of an earlier one, and both ways finish in `go_on`.
 */
#include "acquisition/chunk_walk.hpp"

#include <algorithm>

namespace velk {

using Kind = AcquisitionError::Kind;

void ChunkWalk::go_on(const std::filesystem::path &directory) {
    // With chunks of 100 and 50 events held, the next one starts at event 150.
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
    // Stops at the first name that changed; later chunks are opened again even if theirs did not.
    for (std::uint64_t n = 0; n < chunks.size() && chunks[n].files->still_named(directory, n); ++n) {
        auto count = chunks[n].files->event_count();
        if (!count) {
            walk.after_last = count.error();
            return walk;
        }
        walk.chunks.push_back({chunks[n].files, first, *count});
        first += *count;
    }
    walk.go_on(directory);
    return walk;
}

Result<std::uint64_t, AcquisitionError> ChunkWalk::len() const {
    // An unusable chunk may hold events, so no total is given rather than one that is too low.
    if (after_last) return fail(*after_last);
    if (chunks.empty()) return std::uint64_t(0);
    auto last = chunks.back().files->event_count();
    if (!last) return fail(last.error());
    return chunks.back().first_event + *last;
}

Result<std::pair<const ChunkWalk::Chunk *, std::uint64_t>, AcquisitionError>
ChunkWalk::find(std::uint64_t index) const {
    // Past the known events, the error that ended the walk takes precedence over a bad index.
    const auto beyond = [&]() { return fail(after_last.value_or(acq_error(Kind::IndexOutOfBounds))); };
    // Finds the first chunk starting after `index`; the one before it is the candidate. With
    // starts 0, 100 and 150, index 120 gives chunk 1, local 20. Among equal starts the last is
    // taken, which passes over empty chunks.
    auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                  [](std::uint64_t i, const Chunk &chunk) { return i < chunk.first_event; });
    if (after == chunks.begin()) return beyond();
    const Chunk &chunk = *std::prev(after);
    const std::uint64_t local = index - chunk.first_event;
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
    // `find` has shown that the event exists, so `local + 1` satisfies the bounds check without
    // measuring the index file again.
    return chunk->files->get_counted(local, local + 1);
}

} // namespace velk
