#pragma once
// A chunk read as the chunk walk reads it: opened when both its files are present, and its events
// counted from the index before each read.
#include "acquisition/chunk_reader.hpp"

#include <filesystem>

// Chunk `n` of `directory`, which the test expects present: `InvalidPath` when it is absent.
inline velk::Result<velk::ReadChunkFile, velk::AcquisitionError> open_chunk(const std::filesystem::path &directory,
                                                                            std::uint64_t n) {
    auto chunk = velk::ReadChunkFile::open_if_present(directory, n);
    if (!chunk) return velk::fail(chunk.error());
    if (!*chunk) return velk::fail(velk::acq_error(velk::AcquisitionError::Kind::InvalidPath));
    return std::move(**chunk);
}

inline velk::Result<velk::Bytes, velk::AcquisitionError> read_event(const velk::ReadChunkFile &chunk, std::uint64_t i) {
    return chunk.event_count().and_then([&](std::uint64_t count) { return chunk.get_counted(i, count); });
}
