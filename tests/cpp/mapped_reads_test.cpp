// Reads copy out of maps of the chunk files, and bulk decodes read events where they lie in them: they
// give what reading the files gives whatever happens to the files while mapped (grown, cut, cut by the
// writer), and never end the process with a bus error.
#include "acquisition/chunk_reader.hpp"
#include "acquisition/chunk_writer.hpp"
#include "acquisition/open_chunks.hpp"
#include "bulk/decoded_batch.hpp"
#include "model_events.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

using namespace velk;
using Kind = AcquisitionError::Kind;

namespace {

// Events of several pages each, so that cutting the data file leaves whole mapped pages past its end.
constexpr std::size_t event_size = 3 * 4096;
constexpr std::uint64_t first_offset = 8 + 10;

Bytes event_of(std::uint8_t tag) { return Bytes(event_size, tag); }

void write_events(const TempDir &dir, int count) {
    auto writer = WriteChunkFileBuilder::new_builder().metadata(Bytes(10, 'm')).open(dir.path(), 0);
    ASSERT_TRUE(writer.ok());
    for (int k = 0; k < count; ++k) ASSERT_TRUE(write_event(*writer, event_of(std::uint8_t(k + 1))).ok());
}

void append_event(const TempDir &dir, std::uint8_t tag) {
    const auto offset = static_cast<std::uint32_t>(std::filesystem::file_size(dir / "0.bin"));
    std::ofstream(dir / "0.bin", std::ios::binary | std::ios::app) << std::string(event_size, char(tag));
    std::string entry(8, '\0');
    for (int b = 0; b < 4; ++b) {
        entry[b] = char(offset >> (8 * b));
        entry[4 + b] = char(event_size >> (8 * b));
    }
    std::ofstream(dir / "0.idx", std::ios::binary | std::ios::app) << entry;
}

std::string tag_or_error(const Result<Bytes, AcquisitionError> &event) {
    if (!event) return debug(event.error());
    if (event->size() != event_size || Bytes(event_size, event->front()) != *event) return "torn";
    return std::to_string(event->front());
}

} // namespace

TEST(MappedReads, FilesCutWhileMappedReadAsOutOfBounds) {
    constexpr std::uint64_t events = 6;
    constexpr std::uint64_t data_length = first_offset + events * event_size;
    struct Case {
        const char *name;
        bool data; // which file is cut: the data or the index
        std::uint64_t cut_to; // bytes left
        // Whether reads right after the cut already see it: it leaves whole mapped pages past the end,
        // which every event it takes reaches into. Otherwise the next look at the lengths finds it.
        bool seen_at_once;
    };
    const Case cases[] = {
        {"data cut to its first event", true, first_offset + event_size, true},
        {"data cut inside the first event", true, first_offset + 100, true},
        {"data cut to nothing", true, 0, true},
        {"data cut by a few bytes", true, data_length - 5, false},
        {"index cut to its first entry", false, 8, false},
        {"index cut inside an entry", false, 8 * 3 + 5, false},
        {"index cut to nothing", false, 0, false},
    };
    for (const auto &c : cases) {
        for (bool at_once : {true, false}) {
            if (at_once && !c.seen_at_once) continue;
            SCOPED_TRACE(std::string(c.name) + (at_once ? ", read at once" : ", read after a look"));
            TempDir dir;
            write_events(dir, events);
            auto reader = open_chunk(dir.path(), 0);
            ASSERT_TRUE(reader.ok());
            for (std::uint64_t i = 0; i < events; ++i) ASSERT_EQ(tag_or_error(event_at(*reader, i)), std::to_string(i + 1));
            ASSERT_EQ(::truncate((dir / (c.data ? "0.bin" : "0.idx")).c_str(), static_cast<off_t>(c.cut_to)), 0);
            if (!at_once) std::this_thread::sleep_for(2 * reader_look_interval);
            for (std::uint64_t i = 0; i < events; ++i) {
                const std::uint64_t needed = c.data ? first_offset + (i + 1) * event_size : 8 * (i + 1);
                const std::string expected = needed <= c.cut_to ? std::to_string(i + 1) : "IndexOutOfBounds";
                // Counted before the cut, as a walk that has not looked again counts them: the maps are
                // touched.
                EXPECT_EQ(tag_or_error(reader->get_counted(i, events)), expected) << i;
            }
        }
    }
}

TEST(MappedReads, EventsAppendedWhileMappedReadBack) {
    TempDir dir;
    write_events(dir, 2);
    auto reader = open_chunk(dir.path(), 0);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(tag_or_error(event_at(*reader, 1)), "2");
    // Past the maps at first, then mapped anew once the files have doubled.
    for (int k = 2; k < 40; ++k) {
        append_event(dir, std::uint8_t(k + 1));
        for (int i = 0; i <= k; ++i) ASSERT_EQ(tag_or_error(event_at(*reader, i)), std::to_string(i + 1)) << k;
    }
}

TEST(MappedReads, AChunkBeingWrittenReadsBackWhenItsWriterCutsIt) {
    TempDir dir;
    auto writer = WriteChunkFileBuilder::new_builder().metadata(Bytes(10, 'm')).open(dir.path(), 0);
    ASSERT_TRUE(writer.ok());
    auto reader = open_chunk(dir.path(), 0);
    ASSERT_TRUE(reader.ok());
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(write_event(*writer, event_of(std::uint8_t(10 * round + k))).ok());
        ASSERT_TRUE(writer->truncate().ok()); // the data file, preallocated, shrinks to its events
        for (int i = 0; i < 4 * (round + 1); ++i) {
            EXPECT_EQ(tag_or_error(event_at(*reader, i)), std::to_string(10 * (i / 4) + i % 4)) << round;
        }
    }
}

TEST(MappedReads, ABulkDecodeOfADataFileCutAfterItsEventsWereLocatedFailsAsAReadFailure) {
    TempDir dir;
    {
        auto writer = WriteChunkFileBuilder::new_builder().metadata(Bytes(10, 'm')).open(dir.path(), 0);
        ASSERT_TRUE(writer.ok());
        // Events of several pages each, decoded straight from the map where it holds them.
        for (int k = 0; k < 6; ++k) ASSERT_TRUE(write_event(*writer, brevanv3_event(4, {1, 2}, 1000).bytes).ok());
    }
    auto board = board_params("brevanv3", {4, 64, 1000}, {});
    ASSERT_TRUE(board.ok());
    OpenChunks chunks(dir.path());
    const std::vector<std::uint64_t> indices{0, 1, 2, 3, 4, 5};
    auto located = chunks.locate(indices);
    ASSERT_TRUE(located.ok());
    auto before = decode_batch(*located, indices, *board, nullptr);
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before->data[4 * 2000 * 5 + 1], 1.0f); // event 5, channel 0, sample 1
    const auto event_size = located->places[0].extent.length;
    ASSERT_EQ(::truncate((dir / "0.bin").c_str(), off_t(18 + 2 * event_size)), 0);
    auto after = decode_batch(*located, indices, *board, nullptr);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind, BatchErrorKind::ReadFailed);
    EXPECT_EQ(after.error().index, 2u);
}
