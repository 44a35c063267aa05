// Reads through chunks kept open give what a fresh walk gives, whatever happened to the directory since
// the last read: right after it (within one tick of the file system's clock) and once it had settled.
#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_writer.hpp"
#include "acquisition/directory_stamp.hpp"
#include "acquisition/event_places.hpp"
#include "acquisition/open_chunks.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using namespace velk;
using Kind = AcquisitionError::Kind;

namespace {

const char *valid_metadata = "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n";

// Writes chunk n holding `count` events of 4 bytes, each byte of event k equal to first_tag + k.
void write_chunk(const std::filesystem::path &dir, std::uint64_t n, int count, std::uint8_t first_tag) {
    auto writer = WriteChunkFileBuilder::new_builder().metadata(Bytes(10, 'm')).open(dir, n);
    ASSERT_TRUE(writer.ok());
    for (int k = 0; k < count; ++k) ASSERT_TRUE(write_event(*writer, Bytes(4, std::uint8_t(first_tag + k))).ok());
}

// Appends an event to chunk n as the storage worker does: its bytes, then its index entry.
void append_event(const std::filesystem::path &dir, std::uint64_t n, std::uint8_t tag) {
    const auto bin = dir / (std::to_string(n) + ".bin");
    const auto offset = static_cast<std::uint32_t>(std::filesystem::file_size(bin));
    std::ofstream(bin, std::ios::binary | std::ios::app) << std::string(4, char(tag));
    std::string entry(8, '\0');
    for (int b = 0; b < 4; ++b) entry[b] = char(offset >> (8 * b));
    entry[4] = 4;
    std::ofstream(dir / (std::to_string(n) + ".idx"), std::ios::binary | std::ios::app) << entry;
}

// Puts chunk n of `count` events in place of the directory's chunk n: written aside, renamed over it.
void replace_chunk(const std::filesystem::path &dir, std::uint64_t n, int count, std::uint8_t first_tag) {
    const auto aside = dir.parent_path() / "aside";
    std::filesystem::create_directory(aside);
    write_chunk(aside, n, count, first_tag);
    for (const char *suffix : {".bin", ".idx"}) {
        std::filesystem::rename(aside / (std::to_string(n) + suffix), dir / (std::to_string(n) + suffix));
    }
    std::filesystem::remove_all(aside);
}

template <class T, class Show> void show(std::string &text, const Result<T, AcquisitionError> &result, Show shown) {
    text += ' ';
    text += result ? shown(*result) : debug(result.error());
}

// What a reader shows: the length, the chunks, and events 0 to 9 (past the end included) by their tags.
template <class Reader> std::string seen_by(Reader &reader) {
    std::string text = "len";
    show(text, reader.len(), [](std::uint64_t n) { return std::to_string(n); });
    text += ", chunks " + std::to_string(reader.chunk_count()) + ", events";
    for (std::uint64_t i = 0; i < 10; ++i) {
        show(text, reader.get(i), [](const Bytes &event) { return std::to_string(event.at(0)); });
    }
    return text;
}

// What a fresh walk shows of `dir`; a directory that is no acquisition shows no chunks.
std::string seen_afresh(const std::filesystem::path &dir) {
    if (auto acquisition = Acquisition::open(dir)) return seen_by(*acquisition);
    std::string text = "len 0, chunks 0, events";
    for (int i = 0; i < 10; ++i) {
        text += ' ';
        text += debug(acq_error(Kind::IndexOutOfBounds));
    }
    return text;
}

// Waits until a change of the directory will show in its status, as it does a few clock ticks after the
// last one.
void wait_until_settled(const std::filesystem::path &dir) {
    for (int tries = 0; tries < 500; ++tries) {
        auto stamp = DirectoryStamp::of(dir);
        if (stamp && stamp->settled(dir)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Change {
    const char *name;
    void (*apply)(const std::filesystem::path &dir);
};

const Change changes[] = {
    {"events appended to the last chunk", [](auto &dir) { append_event(dir, 1, 30); }},
    {"a chunk added", [](auto &dir) { write_chunk(dir, 2, 2, 40); }},
    {"a chunk added after a gap", [](auto &dir) { write_chunk(dir, 3, 2, 40); }},
    {"the first chunk replaced by one of as many events", [](auto &dir) { replace_chunk(dir, 0, 3, 50); }},
    {"the last chunk replaced by a shorter one", [](auto &dir) { replace_chunk(dir, 1, 1, 60); }},
    {"the last chunk's index removed", [](auto &dir) { std::filesystem::remove(dir / "1.idx"); }},
    {"the first chunk's index made a directory",
     [](auto &dir) {
         std::filesystem::remove(dir / "0.idx");
         std::filesystem::create_directory(dir / "0.idx");
     }},
    {"the acquisition moved away", [](auto &dir) { std::filesystem::rename(dir, dir.parent_path() / "moved"); }},
    {"the acquisition deleted", [](auto &dir) { std::filesystem::remove_all(dir); }},
    {"the acquisition replaced by another",
     [](auto &dir) {
         const auto other = dir.parent_path() / "other";
         std::filesystem::create_directory(other);
         write_text(other / "metadata.yml", valid_metadata);
         write_chunk(other, 0, 4, 70);
         std::filesystem::rename(dir, dir.parent_path() / "old");
         std::filesystem::rename(other, dir);
     }},
    {"the acquisition moved away and back",
     [](auto &dir) {
         std::filesystem::rename(dir, dir.parent_path() / "moved");
         std::filesystem::rename(dir.parent_path() / "moved", dir);
     }},
};

void expect_reads_follow(const Change &change, bool settled) {
    SCOPED_TRACE(change.name);
    TempDir root;
    const auto dir = root / "run";
    ASSERT_TRUE(Acquisition::create(dir, *Metadata::try_from(valid_metadata)).ok());
    write_chunk(dir, 0, 3, 10);
    write_chunk(dir, 1, 2, 20);
    OpenChunks chunks(dir);
    if (settled) {
        wait_until_settled(dir);
        seen_by(chunks); // walks, and finds the status settled
    }
    const std::string before = seen_by(chunks);
    change.apply(dir);
    EXPECT_EQ(seen_by(chunks), seen_afresh(dir)) << "before: " << before;
}

} // namespace

TEST(OpenChunks, ReadsRightAfterAChangeGiveWhatAFreshWalkGives) {
    for (const auto &change : changes) expect_reads_follow(change, false);
}

TEST(OpenChunks, ReadsAfterAChangeOfASettledDirectoryGiveWhatAFreshWalkGives) {
    for (const auto &change : changes) expect_reads_follow(change, true);
}

TEST(OpenChunks, BulkPlacesComeFromTheChunksAsTheyAreNow) {
    TempDir root;
    const auto dir = root / "run";
    ASSERT_TRUE(Acquisition::create(dir, *Metadata::try_from(valid_metadata)).ok());
    write_chunk(dir, 0, 3, 10);
    OpenChunks chunks(dir);
    const std::vector<std::uint64_t> indices{4, 0, 3, 1};
    EXPECT_EQ(chunks.locate(indices).error().index, 4u);
    write_chunk(dir, 1, 2, 20);
    auto located = chunks.locate(indices);
    ASSERT_TRUE(located.ok());
    std::vector<std::uint8_t> bytes(located->total_bytes);
    std::vector<std::uint64_t> offsets{0, 4, 8, 12, 16};
    ASSERT_TRUE(located->read_all(indices, bytes, offsets).ok());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{21, 21, 21, 21, 10, 10, 10, 10, 20, 20, 20, 20, 11, 11, 11, 11}));
}

// Many index entries come from the index file's map. An index cut short after a walk counted its events
// and after it was mapped is a bad index for the events past the cut, not a crash, nor entries of zeros
// read from the page the cut left, and the event named is the first past the cut; the entries before the
// cut still read.
TEST(OpenChunks, BulkPlacesOfAnIndexCutShortAfterItWasMappedAreRefused) {
    TempDir root;
    const auto dir = root / "run";
    ASSERT_TRUE(Acquisition::create(dir, *Metadata::try_from(valid_metadata)).ok());
    write_chunk(dir, 0, 3000, 0);
    const auto walk = std::make_shared<const ChunkWalk>(ChunkWalk::of(dir));
    std::vector<std::uint64_t> indices(3000);
    for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = i;
    auto located = EventPlaces::locate(walk, indices);
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(located->places[2999].extent.offset, located->places[0].extent.offset + 2999 * 4);
    std::filesystem::resize_file(dir / "0.idx", 1000 * 8 + 3); // a part of an entry left at the end
    // Within the page the cut left, then past the cut by whole pages of the map.
    for (const std::size_t count : {1001, 3000}) {
        const auto cut = EventPlaces::locate(walk, std::span(indices).first(count));
        ASSERT_FALSE(cut.ok()) << count;
        EXPECT_EQ(cut.error().error.kind, Kind::IndexOutOfBounds);
        EXPECT_EQ(cut.error().index, 1000u) << count << ": the failing event is the first the index lost";
    }
    located = EventPlaces::locate(walk, std::span(indices).first(1000));
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(located->total_bytes, 1000u * 4);
    // An event before the index's cut whose bytes are gone is the first failing one.
    std::filesystem::resize_file(dir / "0.bin", located->places[500].extent.offset);
    EXPECT_EQ(EventPlaces::locate(walk, indices).error().index, 500u);
}

// The index cut by another thread while many entries are read from its map: a cut within the map's last
// page leaves zeros there, not a fault, so each bulk read either gives every event whole or refuses.
TEST(OpenChunks, BulkPlacesOfAnIndexCutWhileTheyAreReadAreWholeOrRefused) {
    TempDir root;
    const auto dir = root / "run";
    ASSERT_TRUE(Acquisition::create(dir, *Metadata::try_from(valid_metadata)).ok());
    constexpr std::uint64_t events = 3000, kept = 2990; // the cut keeps the map's last page
    write_chunk(dir, 0, events, 0);
    const auto idx = dir / "0.idx";
    const std::string whole = read_text(idx);
    const auto walk = std::make_shared<const ChunkWalk>(ChunkWalk::of(dir));
    std::vector<std::uint64_t> indices(events);
    for (std::uint64_t i = 0; i < events; ++i) indices[i] = i;
    int whole_reads = 0, refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int trial = 0; trial < 200 && std::chrono::steady_clock::now() < deadline; ++trial) {
        std::atomic<bool> go = false;
        std::jthread cutter([&] {
            while (!go) {
            }
            // At a different moment of the reads from trial to trial.
            for (int spin = 0; spin < trial * 131 % 4000; ++spin) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            std::filesystem::resize_file(idx, kept * index_entry_size);
        });
        go = true;
        for (int read = 0; read < 100'000; ++read) {
            const auto located = EventPlaces::locate(walk, indices);
            if (!located) {
                ++refused;
                break;
            }
            ASSERT_EQ(located->total_bytes, events * 4) << "trial " << trial << ": zeros read";
            ++whole_reads;
        }
        cutter.join();
        std::ofstream(idx, std::ios::binary | std::ios::app) << whole.substr(kept * index_entry_size);
    }
    EXPECT_GT(whole_reads, 0);
    EXPECT_GT(refused, 0);
}

TEST(DirectoryStamp, AChangeTimeIsOverSomeClockTicksLaterOrTwoSecondsOnCoarseFileSystems) {
    struct Case {
        std::int64_t age_ms; // now minus the change time
        bool fine_grained;
        bool over;
    };
    const Case cases[] = {
        {0, true, false},    {10, true, false},   {60, true, true},      {-100, true, false},
        {1500, false, false}, {2500, false, false}, {3200, false, true}, {-100, false, false},
    };
    const timespec now{1'700'000'000, 500'000'000};
    for (const auto &c : cases) {
        const std::int64_t changed_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - c.age_ms * 1'000'000;
        const timespec changed{time_t(changed_ns / 1'000'000'000), long(changed_ns % 1'000'000'000)};
        EXPECT_EQ(change_time_over(changed, now, c.fine_grained), c.over) << c.age_ms << " ms, fine " << c.fine_grained;
    }
}

TEST(OpenChunks, ReleaseLetsGoOfTheFilesOnceNoReadHoldsTheWalk) {
    TempDir root;
    const auto dir = root / "run";
    ASSERT_TRUE(Acquisition::create(dir, *Metadata::try_from(valid_metadata)).ok());
    write_chunk(dir, 0, 3, 10);
    write_chunk(dir, 1, 2, 20);
    const auto open_files = [] {
        using std::filesystem::directory_iterator;
        return std::distance(directory_iterator("/proc/self/fd"), directory_iterator());
    };
    const auto before = open_files();
    OpenChunks chunks(dir);
    ASSERT_EQ(chunks.get(4).value(), Bytes(4, 21));
    auto in_use = chunks.current();
    chunks.release();
    EXPECT_GT(open_files(), before);
    EXPECT_EQ(in_use->get(1).value(), Bytes(4, 11));
    in_use.reset();
    EXPECT_EQ(open_files(), before);
    // Released, it reads on: the chunks are walked anew.
    EXPECT_EQ(chunks.get(2).value(), Bytes(4, 12));
    EXPECT_EQ(chunks.len().value(), 5u);
}
