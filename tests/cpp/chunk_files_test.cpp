/*
 * Writes chunks into temporary directories and checks them in two ways: byte by byte on disk, and
 * through a reader opened afresh by number. A chunk is a pair of files, the data file with an
 * 8-byte header, the metadata and the event bytes, and the index file with one 8-byte entry of
 * offset and length per event. The tests pass from writer to files to reader, and some write index
 * files by hand to give the reader entries a writer would not make. Where file sizes matter, the
 * writer must first be truncated or destroyed, because its first event stretches the data file to
 * full capacity.
 */
#include "acquisition/chunk_reader.hpp"
#include "acquisition/chunk_writer.hpp"
#include "memory_limit.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

using namespace velk;
using Kind = AcquisitionError::Kind;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Opens chunk 0 with its metadata already written, so events can follow at once. The check is an
// EXPECT because the function returns a value, and an ASSERT needs a void function.
WriteChunkFile open_writer(const TempDir &dir, std::string_view metadata, std::uint64_t capacity = 500'000'000) {
    auto meta = bytes_of(metadata);
    auto writer = WriteChunkFileBuilder::new_builder().capacity(capacity).metadata(meta).open(dir.path(), 0);
    EXPECT_TRUE(writer.ok());
    return std::move(writer).value();
}

} // namespace

TEST(ChunkFiles, HeaderHoldsVersionLengthAndMetadataThenFirstEventOffset) {
    TempDir dir;
    {
        // The block ends the writer before the files are read. The first event has preallocated
        // the data file and nothing here calls `truncate`, so it is the end of the writer that
        // brings the file down to 21 bytes.
        auto writer = open_writer(dir, "0123456789");
        // The first event goes right after header and metadata: 8 + 10 = 18.
        EXPECT_EQ(writer.last_event_offset(), 18u);
        ASSERT_TRUE(write_event(writer, bytes_of("abc")).ok());
    }
    auto data = read_text(dir / "0.bin");
    ASSERT_EQ(data.size(), 21u);
    // Two little-endian 32-bit numbers, version 1 and metadata length 10. The explicit length 8 is
    // needed because the literal contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(data.substr(0, 8), std::string("\x01\x00\x00\x00\x0A\x00\x00\x00", 8));
    EXPECT_EQ(data.substr(8), "0123456789abc");
    // The entry for "abc": offset 0x12 = 18, length 3.
    EXPECT_EQ(read_text(dir / "0.idx"), std::string("\x12\x00\x00\x00\x03\x00\x00\x00", 8));
}

TEST(ChunkFiles, WriterWithoutMetadataRefusesEvents) {
    TempDir dir;
    auto writer = WriteChunkFileBuilder::new_builder().open(dir.path(), 0);
    ASSERT_TRUE(writer.ok());
    auto written = write_event(*writer, bytes_of("x"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, Kind::MetadataMissing);
    // A refused event leaves the writer usable: metadata can still be supplied, once, and then the
    // same event is accepted.
    ASSERT_TRUE(writer->write_metadata(bytes_of("m")).ok());
    EXPECT_EQ(writer->write_metadata(bytes_of("m")).error().kind, Kind::MetadataAlreadyWritten);
    EXPECT_TRUE(write_event(*writer, bytes_of("x")).ok());
}

TEST(ChunkFiles, EventEndingExactlyAtCapacityIsRefused) {
    // Same boundary as 499,999,990 + 10 against the default capacity, on a small chunk.
    TempDir dir;
    // The 82 metadata bytes put the first event at 8 + 82 = 90, ten bytes below the capacity of
    // 100.
    auto writer = open_writer(dir, std::string(82, 'm'), 100);
    ASSERT_EQ(writer.last_event_offset(), 90u);
    // 90 + 10 reaches 100 and is refused, while 90 + 9 = 99 fits: an event has to end below the
    // capacity, not at it. The refusal must not move the offset, or the nine-byte event would no
    // longer fit.
    auto refused = write_event(writer, Bytes(10, 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::FullChunk);
    EXPECT_EQ(writer.last_event_offset(), 90u);
    EXPECT_TRUE(write_event(writer, Bytes(9, 1)).ok());
    EXPECT_EQ(writer.last_event_offset(), 99u);
}

TEST(ChunkFiles, FirstEventPreallocatesAndTruncateCutsToUsedLength) {
    TempDir dir;
    auto writer = open_writer(dir, "meta");
    // Opening and writing metadata takes only the bytes used, 8 + 4; the jump to full capacity
    // waits for the first event.
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 12u);
    ASSERT_TRUE(write_event(writer, Bytes(100, 7)).ok());
    EXPECT_TRUE(writer.allocated());
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 500'000'000u);
    // Stored at once: a reader finds it before the cut.
    EXPECT_EQ(writer.stored_events(), 1u);
    EXPECT_EQ(*event_at(*open_chunk(dir.path(), 0), 0), Bytes(100, 7));
    ASSERT_TRUE(writer.truncate().ok());
    // The cut keeps header, metadata and event: 12 + 100 = 112.
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 112u);
    // Still usable after finalising: the file grows from its cut length without a second preallocation.
    ASSERT_TRUE(write_event(writer, Bytes(20000, 3)).ok());
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 20112u);
    ASSERT_TRUE(writer.truncate().ok());
    // One 8-byte entry for each of the two events; the index is not preallocated, so its size is
    // exact.
    EXPECT_EQ(std::filesystem::file_size(dir / "0.idx"), 16u);
}

TEST(ChunkFiles, EventsReadBackExactlyIncludingEmptyOnes) {
    TempDir dir;
    {
        auto writer = open_writer(dir, "m");
        // The empty event still gets an index entry, so it keeps its place and the third event
        // stays at number 2.
        for (auto event : {"first", "", "third event"}) ASSERT_TRUE(write_event(writer, bytes_of(event)).ok());
    }
    auto reader = open_chunk(dir.path(), 0);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(*reader->event_count(), 3u);
    EXPECT_EQ(*event_at(*reader, 0), bytes_of("first"));
    EXPECT_EQ(*event_at(*reader, 1), Bytes{});
    EXPECT_EQ(*event_at(*reader, 2), bytes_of("third event"));
    // Valid numbers run from 0 to count - 1, so the count itself is already out of bounds.
    EXPECT_EQ(event_at(*reader, 3).error().kind, Kind::IndexOutOfBounds);
    // 8 header bytes and 1 of metadata, then 5 + 0 + 11 bytes of events.
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 9u + 16u);
}

TEST(ChunkFiles, SmallAndLargeEventsReadBackInOrder) {
    TempDir dir;
    Bytes small(100, 1), large(50000, 2);
    {
        // With a 9-byte start the events lie at offsets 9, 109 and 50109, so a wrong length for
        // one of them would shift those after it.
        auto writer = open_writer(dir, "m");
        ASSERT_TRUE(write_event(writer, small).ok());
        ASSERT_TRUE(write_event(writer, large).ok());
        ASSERT_TRUE(write_event(writer, small).ok());
    }
    auto reader = open_chunk(dir.path(), 0);
    EXPECT_EQ(*event_at(*reader, 0), small);
    EXPECT_EQ(*event_at(*reader, 1), large);
    EXPECT_EQ(*event_at(*reader, 2), small);
}

TEST(ChunkFiles, IndexLengthNotMultipleOfEightCountsWholeEntries) {
    TempDir dir;
    write_text(dir / "0.bin", std::string(100, 'x'));
    std::string entry("\x00\x00\x00\x00\x02\x00\x00\x00", 8);
    // 8 + 8 + 4 = 20 bytes hold two whole entries. The four bytes left over look like an entry
    // only half written and must not count as a third event.
    write_text(dir / "0.idx", entry + entry + "\x01\x02\x03\x04");
    auto reader = open_chunk(dir.path(), 0);
    EXPECT_EQ(*reader->event_count(), 2u);
    EXPECT_TRUE(event_at(*reader, 1).ok());
    EXPECT_EQ(event_at(*reader, 2).error().kind, Kind::IndexOutOfBounds);
}

TEST(ChunkFiles, EntryPointingPastTheDataIsOutOfBoundsNotAShortRead) {
    struct Case {
        std::uint32_t offset, length;
    };
    // The data is ten bytes long. In 32-bit arithmetic 8 + 0xFFFFFFFF wraps to 7, which would look
    // like an end inside the data, so the bound has to be checked without wrapping.
    const Case cases[] = {
        {8, 3},                   // ends one byte past the data
        {10, 1},                  // starts at the end
        {8, 0xFFFFFFFF},          // a length the reader must not allocate
        {0xFFFFFFFF, 0xFFFFFFFF}, // offset + length overflows 32 bits
        {0xFFFFFFFF, 0},          // an empty event far past the end
    };
    TempDir dir;
    write_text(dir / "0.bin", std::string(10, 'x'));
    for (const auto &c : cases) {
        std::string entry(8, '\0');
        // Splits both numbers into bytes, lowest first, the order in which the index stores them:
        // offset in bytes 0 to 3, length in bytes 4 to 7.
        for (int b = 0; b < 4; ++b) {
            entry[b] = static_cast<char>(c.offset >> (8 * b));
            entry[4 + b] = static_cast<char>(c.length >> (8 * b));
        }
        write_text(dir / "0.idx", entry);
        auto reader = open_chunk(dir.path(), 0);
        // With 512 MiB of address space, a buffer for the nearly 4 GiB claimed by some entries
        // could not be allocated. The reader has to compare the entry with the data size before it
        // makes room for the event.
        AddressSpaceLimit limit(mebibytes(512));
        EXPECT_EQ(event_at(*reader, 0).error().kind, Kind::IndexOutOfBounds) << c.offset << " + " << c.length;
    }
}

TEST(ChunkFiles, EmptyIndexFileIsAChunkOfNoEvents) {
    TempDir dir;
    write_text(dir / "0.bin", "");
    write_text(dir / "0.idx", "");
    auto reader = open_chunk(dir.path(), 0);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(*reader->event_count(), 0u);
    EXPECT_EQ(event_at(*reader, 0).error().kind, Kind::IndexOutOfBounds);
}

TEST(ChunkFiles, AChunkWithoutBothFilesIsAbsent) {
    TempDir dir;
    write_text(dir / "0.bin", "data");
    // The outer result is a success and the optional inside is empty: a missing file means "no
    // such chunk", not an error. Each file is tried alone before the pair is complete.
    EXPECT_FALSE(ReadChunkFile::open_if_present(dir.path(), 0).value().has_value());
    write_text(dir / "1.idx", "");
    EXPECT_FALSE(ReadChunkFile::open_if_present(dir.path(), 1).value().has_value());
    write_text(dir / "0.idx", "");
    EXPECT_TRUE(ReadChunkFile::open_if_present(dir.path(), 0).value().has_value());
}

TEST(ChunkFiles, WriterRefusesAChunkThatAlreadyHoldsEvents) {
    TempDir dir;
    {
        auto writer = open_writer(dir, "m");
        ASSERT_TRUE(write_event(writer, bytes_of("stored")).ok());
    }
    // Taken after the first writer is gone, so the data file already has its final length and any
    // later difference comes from the second attempt.
    auto before_bin = read_text(dir / "0.bin");
    auto before_idx = read_text(dir / "0.idx");
    auto meta = bytes_of("other");
    auto reopened = WriteChunkFileBuilder::new_builder().metadata(meta).open(dir.path(), 0);
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.error().kind, Kind::AlreadyExists);
    // The refusal has to come before anything is truncated or a new header is written, or the
    // stored event would be lost.
    EXPECT_EQ(read_text(dir / "0.bin"), before_bin);
    EXPECT_EQ(read_text(dir / "0.idx"), before_idx);
    // Empty leftovers (a chunk opened but never written) may be reused.
    write_text(dir / "1.bin", "");
    EXPECT_TRUE(WriteChunkFileBuilder::new_builder().metadata(meta).open(dir.path(), 1).ok());
}

TEST(ChunkFiles, OpenInMissingDirectoryIsInvalidPath) {
    TempDir dir;
    // The writer does not create the directory; a caller has to do so first.
    auto writer = WriteChunkFileBuilder::new_builder().open(dir / "missing", 0);
    EXPECT_EQ(writer.error().kind, Kind::InvalidPath);
}

TEST(AcquisitionErrorText, DisplayAndDebugForms) {
    struct Case {
        AcquisitionError error;
        const char *display;
        const char *debug;
    };
    // The display text is a phrase for people, the debug text the name of the kind. The detail
    // given to `access_error` shows up only in the debug form, in quotes.
    const Case cases[] = {
        {acq_error(Kind::InvalidPath), "invalid path", "InvalidPath"},
        {acq_error(Kind::AlreadyExists), "already exists", "AlreadyExists"},
        {acq_error(Kind::CreationError), "cannot create acquisition", "CreationError"},
        {access_error("oops"), "cannot access some portion of the acquisition", "AccessError(\"oops\")"},
        {acq_error(Kind::IndexOutOfBounds), "bad event index", "IndexOutOfBounds"},
        {acq_error(Kind::FullChunk), "chunk is full", "FullChunk"},
        {acq_error(Kind::WriteError), "failed to write data", "WriteError"},
        {acq_error(Kind::MetadataMissing), "metadata must be written before events", "MetadataMissing"},
        {acq_error(Kind::MetadataAlreadyWritten), "cannot write metadata twice", "MetadataAlreadyWritten"},
        {acq_error(Kind::InvalidMetadata), "invalid metadata", "InvalidMetadata"},
        {acq_error(Kind::NoSuchMiscData), "invalid calibration type", "NoSuchMiscData"},
        {acq_error(Kind::Unknown), "unknown", "Unknown"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(display(c.error), c.display);
        EXPECT_EQ(debug(c.error), c.debug);
    }
}

TEST(ChunkFiles, ReaderNeverSeesAnEntryBeforeItsBytes) {
    TempDir dir;
    auto writer = open_writer(dir, "m");
    Bytes event(1000);
    for (int i = 0; i < 50; ++i) {
        // Fill values run from 1 to 50. Zero is left out, so an unwritten stretch of the
        // preallocated file could not pass for an event.
        for (std::size_t b = 0; b < event.size(); ++b) event[b] = static_cast<std::uint8_t>(i + 1);
        ASSERT_TRUE(write_event(writer, event).ok());
        // Opened anew in each round while the writer still holds the chunk, as a reader following
        // a running acquisition would find it.
        auto reader = open_chunk(dir.path(), 0);
        auto visible = *reader->event_count();
        EXPECT_EQ(visible, std::uint64_t(i) + 1);
        // Reads the earlier events again too, so a write that damaged one of them would be
        // noticed.
        for (std::uint64_t k = 0; k < visible; ++k) EXPECT_EQ(*event_at(*reader, k), Bytes(1000, k + 1)) << k;
    }
    ASSERT_TRUE(writer.truncate().ok());
    EXPECT_EQ(*open_chunk(dir.path(), 0)->event_count(), 50u);
}

// Gathered writes store what single writes store: runs of every length (beyond the system's limit of
// pieces per write, empty events included) mixed with single writes, each run visible once written,
// and runs of events that lie back to back in memory.
TEST(ChunkFiles, GatheredWritesStoreEventsInOrderBesideSingleWrites) {
    TempDir dir;
    auto writer = open_writer(dir, "m");
    std::vector<Bytes> expected;
    std::uint32_t seed = 1;
    // Makes an event of pseudo-random size and also records it in `expected`. The fixed seed
    // repeats the same sizes in every run; the first is 1103527590 % 3000 = 1590 bytes. The fill
    // byte is the event's own number modulo 256.
    const auto next_event = [&] {
        seed = seed * 1103515245u + 12345u;
        Bytes event(seed % 3000, static_cast<std::uint8_t>(expected.size()));
        expected.push_back(event);
        return event;
    };
    for (std::size_t run : {std::size_t{1}, std::size_t{0}, std::size_t{7}, WriteChunkFile::max_events_per_write,
                            WriteChunkFile::max_events_per_write * 2 + 3}) {
        ASSERT_TRUE(write_event(writer, next_event()).ok());
        std::vector<Bytes> events;
        for (std::size_t i = 0; i < run; ++i) events.push_back(next_event());
        // The spans only borrow the bytes in `events`, which must stay alive and unchanged until
        // the write returns.
        std::vector<std::span<const std::uint8_t>> pieces(events.begin(), events.end());
        ASSERT_TRUE(writer.write_events(pieces).ok()) << run;
        EXPECT_EQ(writer.stored_events(), expected.size()) << run;
        EXPECT_EQ(*open_chunk(dir.path(), 0)->event_count(), expected.size()) << run;
    }
    // Events that lie back to back in one buffer, as events cut from one received batch do, with an
    // empty one among them and two in the other order.
    Bytes joined;
    std::vector<std::size_t> starts;
    for (int k = 0; k < 2000; ++k) {
        starts.push_back(joined.size());
        const auto event = next_event();
        // `next_event` has already recorded the event, but the empty piece and the swap below
        // change the final order. The record is taken back here and rebuilt from the pieces.
        expected.pop_back();
        joined.insert(joined.end(), event.begin(), event.end());
    }
    // A closing end offset, so that the last event's length can also be computed as the difference
    // of two neighbours.
    starts.push_back(joined.size());
    // Pieces are built only now because `joined` may move its storage while it grows, which would
    // leave earlier spans dangling.
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        pieces.emplace_back(joined.data() + starts[k], starts[k + 1] - starts[k]);
        // An empty piece at the address where the next event starts, giving 2001 pieces for 2000
        // events.
        if (k == 10) pieces.emplace_back(joined.data() + starts[k + 1], 0);
    }
    // Neighbours in the list are no longer neighbours in memory here, so a writer that joins
    // adjacent pieces has to compare addresses.
    std::swap(pieces[500], pieces[501]);
    for (const auto &piece : pieces) expected.emplace_back(piece.begin(), piece.end());
    ASSERT_TRUE(writer.write_events(pieces).ok());
    ASSERT_TRUE(writer.truncate().ok());
    auto reader = open_chunk(dir.path(), 0);
    ASSERT_EQ(*reader->event_count(), expected.size());
    for (std::uint64_t k = 0; k < expected.size(); ++k) ASSERT_EQ(*event_at(*reader, k), expected[k]) << k;
}

TEST(ChunkFiles, AGatheredRunThatDoesNotFitTakesNothing) {
    TempDir dir;
    auto writer = open_writer(dir, "m", 1000);
    const Bytes event(400, 7);
    // Three views of the same 400 bytes; a run may name one buffer more than once.
    const std::vector<std::span<const std::uint8_t>> three(3, event);
    // Events start at 9, so three would end at 9 + 1200 = 1209, past 1000, and two end at 809. Had
    // the refused run kept even one event, the two that follow would end at 1209 and be refused as
    // well.
    auto refused = writer.write_events(three);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::FullChunk);
    ASSERT_TRUE(writer.write_events(std::span(three).first(2)).ok());
    ASSERT_TRUE(writer.truncate().ok());
    EXPECT_EQ(writer.stored_events(), 2u);
}
