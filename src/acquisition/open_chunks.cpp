#include "acquisition/open_chunks.hpp"

#include "common/parallel.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace velk {
namespace {

using Kind = AcquisitionError::Kind;

// Time stamps are taken from a clock that may tick as seldom as every two seconds (FAT); a directory
// modified more recently than this may change again without its stamp showing it.
constexpr std::int64_t settle_seconds = 2;

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool settled(const timespec &modified) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - modified.tv_sec > settle_seconds;
}

} // namespace

ChunkWalk ChunkWalk::of(const std::filesystem::path &directory) {
    ChunkWalk walk;
    std::uint64_t first = 0;
    for (std::uint64_t n = 0;; ++n) {
        auto chunk = ReadChunkFile::open_if_present(directory, n);
        if (!chunk) {
            walk.after_last = chunk.error();
            return walk;
        }
        if (!*chunk) return walk;
        auto count = (*chunk)->event_count();
        if (!count) {
            walk.after_last = count.error();
            return walk;
        }
        walk.chunks.push_back({std::move(**chunk), first, *count});
        first += *count;
    }
}

Result<std::uint64_t, AcquisitionError> ChunkWalk::len() const {
    if (after_last) return fail(*after_last);
    if (chunks.empty()) return std::uint64_t(0);
    auto last = chunks.back().files.event_count();
    if (!last) return fail(last.error());
    return chunks.back().first_event + *last;
}

Result<std::pair<const ChunkWalk::Chunk *, std::uint64_t>, AcquisitionError> ChunkWalk::find(std::uint64_t index) const {
    const auto beyond = [&]() { return fail(after_last.value_or(acq_error(Kind::IndexOutOfBounds))); };
    auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                  [](std::uint64_t i, const Chunk &chunk) { return i < chunk.first_event; });
    if (after == chunks.begin()) return beyond();
    const Chunk &chunk = *std::prev(after);
    const std::uint64_t local = index - chunk.first_event;
    if (local < chunk.count) return std::pair(&chunk, local);
    if (&chunk != &chunks.back()) return beyond();
    auto grown = chunk.files.event_count();
    if (!grown) return fail(grown.error());
    if (local < *grown) return std::pair(&chunk, local);
    return beyond();
}

std::shared_ptr<const ChunkWalk> OpenChunks::current() {
    struct stat st {};
    const bool present = ::stat(directory_.c_str(), &st) == 0;
    std::lock_guard lock(mutex_);
    if (present && walk_ && st.st_dev == stamp_.device && st.st_ino == stamp_.inode &&
        same_time(st.st_mtim, stamp_.modified) && same_time(st.st_ctim, stamp_.changed)) {
        return walk_;
    }
    auto walk = std::make_shared<const ChunkWalk>(ChunkWalk::of(directory_));
    if (present && settled(st.st_mtim)) {
        walk_ = walk;
        stamp_ = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
    } else {
        walk_.reset();
    }
    return walk;
}

Result<std::uint64_t, AcquisitionError> OpenChunks::len() { return current()->len(); }

Result<Bytes, AcquisitionError> ChunkWalk::get(std::uint64_t index) const {
    auto found = find(index);
    if (!found) return fail(found.error());
    auto [chunk, local] = *found;
    return chunk->files.get_counted(local, local + 1);
}

Result<Bytes, AcquisitionError> OpenChunks::get(std::uint64_t index) { return current()->get(index); }

Result<EventPlaces, EventReadError> OpenChunks::locate(std::span<const std::uint64_t> indices) {
    EventPlaces located{current(), {}, 0};
    const ChunkWalk &walk = *located.walk;
    located.places.reserve(indices.size());
    for (std::size_t p = 0; p < indices.size(); ++p) {
        auto found = walk.find(indices[p]);
        if (!found) return fail(EventReadError{indices[p], found.error()});
        located.places.push_back({found->first, {found->second, 0}}); // the local index, until the extents are read
    }
    // Extents of consecutive events of one chunk come from one read of the index file.
    std::vector<EventExtent> extents;
    for (std::size_t p = 0; p < indices.size();) {
        std::size_t run = 1;
        const auto *chunk = located.places[p].chunk;
        const std::uint64_t first = located.places[p].extent.offset;
        while (p + run < indices.size() && located.places[p + run].chunk == chunk &&
               located.places[p + run].extent.offset == first + run) {
            ++run;
        }
        extents.resize(run);
        if (!chunk->files.read_entries(first, extents)) {
            return fail(EventReadError{indices[p], acq_error(Kind::IndexOutOfBounds)});
        }
        for (std::size_t k = 0; k < run; ++k) located.places[p + k].extent = extents[k];
        p += run;
    }
    // An extent past the end of its data file is a bad index, found before anything is allocated for it.
    const ChunkWalk::Chunk *sized = nullptr;
    std::uint64_t data_size = 0;
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const auto &place = located.places[p];
        if (place.chunk != sized) {
            auto size = place.chunk->files.data_size();
            if (!size) return fail(EventReadError{indices[p], acq_error(Kind::IndexOutOfBounds)});
            sized = place.chunk;
            data_size = *size;
        }
        if (place.extent.offset + place.extent.length > data_size) {
            return fail(EventReadError{indices[p], acq_error(Kind::IndexOutOfBounds)});
        }
        located.total_bytes += place.extent.length;
    }
    return located;
}

Result<void, EventReadError> EventPlaces::read(std::span<const std::uint64_t> indices, std::size_t first,
                                               std::size_t last, std::span<std::uint8_t> out) const {
    std::size_t at = 0;
    for (std::size_t p = first; p < last;) {
        // Events that follow each other in one data file come in one read.
        const auto &start = places[p];
        std::uint64_t length = start.extent.length;
        std::size_t run = 1;
        while (p + run < last && places[p + run].chunk == start.chunk &&
               places[p + run].extent.offset == start.extent.offset + length) {
            length += places[p + run].extent.length;
            ++run;
        }
        if (at + length > out.size() || !start.chunk->files.read_data(out.subspan(at, length), start.extent.offset)) {
            return fail(EventReadError{indices[p], acq_error(AcquisitionError::Kind::IndexOutOfBounds)});
        }
        at += length;
        p += run;
    }
    return {};
}

Result<void, EventReadError> EventPlaces::read_all(std::span<const std::uint64_t> indices, std::span<std::uint8_t> out,
                                                   std::span<const std::uint64_t> offsets) const {
    constexpr std::uint64_t bytes_per_thread = 64 << 20;
    const std::uint64_t per_thread = std::max<std::uint64_t>(1, places.size() * bytes_per_thread / std::max<std::uint64_t>(total_bytes, 1));
    std::vector<std::optional<EventReadError>> failures(slice_count(places.size(), per_thread));
    for_each_slice(places.size(), per_thread, [&](std::uint64_t begin, std::uint64_t end, std::uint64_t slice) {
        auto read_slice = read(indices, begin, end, out.subspan(offsets[begin], offsets[end] - offsets[begin]));
        if (!read_slice) failures[slice] = read_slice.error();
    });
    for (const auto &failure : failures) {
        if (failure) return fail(*failure);
    }
    return {};
}

} // namespace velk
