#pragma once
// One chunk written and read on its own, through the paths the recorder and the readers use: events go
// in as runs (here a run of one), and a chunk is opened by number and read by an event's place in it.
#include "acquisition/chunk_reader.hpp"
#include "acquisition/chunk_writer.hpp"

#include <span>

namespace velk {

inline Result<void, AcquisitionError> write_event(WriteChunkFile &writer, std::span<const std::uint8_t> event) {
    const std::span<const std::uint8_t> run[] = {event};
    return writer.write_events(run);
}

// Chunk n of `directory`; `InvalidPath` when either file is missing or unusable.
inline Result<ReadChunkFile, AcquisitionError> open_chunk(const std::filesystem::path &directory, std::uint64_t n) {
    auto chunk = ReadChunkFile::open_if_present(directory, n);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return std::move(**chunk);
}

// Event i of the chunk, counted afresh as a walk counts it.
inline Result<Bytes, AcquisitionError> event_at(const ReadChunkFile &chunk, std::uint64_t i) {
    return chunk.event_count().and_then([&](std::uint64_t count) { return chunk.get_counted(i, count); });
}

} // namespace velk
