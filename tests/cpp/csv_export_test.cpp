/*
 * Builds small acquisitions from hand-made event bytes, exports them and compares the CSV files
 * with the exact text expected. Events are encoded, written to chunk 0 beside a metadata file that
 * names the board model, then decoded, corrected and laid out in columns per channel by the
 * exporter. An export is cut into files of at most `chunk_size` events, and events that cannot be
 * used are counted in a report instead of failing it. Further tests take the parts on their own:
 * the merging of window labels, the CSV file and the text form of floats.
 */
#include "acquisition/chunk_writer.hpp"
#include "event_builder.hpp"
#include "export/board_params_of.hpp"
#include "export/csv_export.hpp"
#include "export/csv_file.hpp"
#include "export/float_text.hpp"
#include "export/merge_window_labels.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

using namespace velk;
using Kind = ExportError::Kind;

namespace {

// A tiskv3 event with S = 2: timing bytes and a header word, then one row per (channel, window) with
// samples value and value + 1, then a trailing word.
Bytes tiskv3_event(const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> &rows) {
    EventBuilder e;
    // Four timing bytes, then the header word; both stay zero because the expected text of these
    // tests does not depend on them.
    e.bytes = {0, 0, 0, 0};
    e.word(0);
    for (auto [channel, window, value] : rows) {
        // The channel sits from bit 9 up and the window from bit 1: channel 1, window 6 gives 512
        // + 12 = 524.
        e.word(static_cast<std::uint16_t>(channel << 9 | window << 1));
        // Samples are shifted up by one bit as well, so 100 and 101 are stored as 200 and 202.
        e.word(static_cast<std::uint16_t>(value << 1)).word(static_cast<std::uint16_t>((value + 1) << 1));
    }
    e.word(0);
    return e.bytes;
}

Acquisition make_acquisition(const TempDir &root, const std::string &model, unsigned samples,
                             const std::vector<Bytes> &events, const std::string &name = "run7") {
    // `samples` has to match the two samples per row that `tiskv3_event` writes, or the events do
    // not decode as meant.
    auto metadata = Metadata::try_from("params: {model: " + model + ", channels: 4, windows: 64, samples: " +
                                       std::to_string(samples) + "}\nregisters: {}\n");
    auto acq = Acquisition::create(root / name, *metadata);
    // A chunk takes no events before it has metadata; one byte is enough, as the board parameters
    // come from the acquisition's own metadata file.
    Bytes header{'m'};
    auto writer = WriteChunkFileBuilder::new_builder().metadata(header).open(acq->path(), 0);
    for (const auto &event : events) EXPECT_TRUE(write_event(*writer, event).ok());
    return *acq;
}

Result<ExportReport, ExportError> run_export(const Acquisition &acq, const std::vector<std::uint64_t> &indices,
                                     const std::filesystem::path &out, std::uint64_t chunk_size = 1000) {
    // No tables are set, so the samples reach the file as they were decoded. The geometry comes
    // from the same metadata that the exporter reads.
    Corrections corrections(board_geometry_of(acq.metadata()->params));
    return export_csv_from_acq(acq, indices, out, corrections, chunk_size);
}

} // namespace

TEST(MergeWindowLabels, KeepsChannelOrderAndWraps) {
    using Lists = std::vector<std::vector<std::uint16_t>>;
    using Labels = std::vector<std::uint16_t>;
    struct Case {
        Lists lists;
        Labels merged;
    };
    // Window numbers run round, so 0 may follow 63, and the merged list keeps that order instead
    // of sorting. A label new to the list goes beside its neighbours: [0, 1] puts 0 in front of
    // the 1 already there. Repeated labels appear once.
    const Case cases[] = {
        {{{5, 6}, {6, 7}}, {5, 6, 7}},
        {{{62, 63, 0}}, {62, 63, 0}},
        {{{62, 63, 0, 1}, {0, 1}}, {62, 63, 0, 1}},
        {{{}, {3}, {}}, {3}},
        {{}, {}},
        {{{1, 2, 3}, {2, 3, 4}, {0, 1}}, {0, 1, 2, 3, 4}},
        {{{7, 7}}, {7}},
    };
    for (const auto &c : cases) EXPECT_EQ(merge_window_labels(c.lists), c.merged);
}

TEST(CsvExport, SingleChannelEventExactText) {
    TempDir root;
    // One row of the event, window 5 with samples 100 and 101, becomes two lines that differ in
    // the data and in the time, which counts samples.
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 5, 100}})});
    ASSERT_TRUE(run_export(acq, {0}, root.path()).ok());
    EXPECT_EQ(read_text(root / "run7 (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n0,0,5,100,0\n0,0,5,101,1\n");
}

TEST(CsvExport, ChannelsStartAtTheirFirstWindowInTheMergedList) {
    TempDir root;
    // S = 1 is not a tiskv3 geometry here, so use two rows per channel with S = 2 and labels [5, 6] / [6, 7].
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 5, 10}, {1, 6, 20}, {0, 6, 12}, {1, 7, 22}})});
    ASSERT_TRUE(run_export(acq, {0}, root.path()).ok());
    EXPECT_EQ(read_text(root / "run7 (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
              "0,0,5,10,0,,,\n"
              "0,0,5,11,1,,,\n"
              "0,0,6,12,2,6,20,0\n"
              "0,0,6,13,3,6,21,1\n"
              "0,0,,,,7,22,2\n"
              "0,0,,,,7,23,3\n");
}

TEST(CsvExport, SkippedEventsAndChannelsSeenInLaterEvents) {
    TempDir root;
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 1, 4}}), Bytes{1, 2, 3}, tiskv3_event({{2, 1, 8}})});
    // Index 1 does not decode and index 9 does not exist: both are left out, counted, and evt_num runs on.
    auto report = run_export(acq, {0, 1, 9, 2}, root.path());
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(std::tuple(report->requested, report->undecodable, report->past_end, report->unreadable,
                         report->uncorrectable),
              std::tuple(4u, 1u, 1u, 0u, 0u));
    EXPECT_EQ(describe(*report),
              "2 of 4 events were left out: 1 could not be decoded, 1 are past the end of the acquisition");
    // Channel 2 appears only in the last event, yet the header names it, so the channels of all
    // events in a file must be known before its first line is final.
    EXPECT_EQ(read_text(root / "run7 (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch2,data_ch2,time_ch2\n"
              "0,0,1,4,0,,,\n"
              "0,0,1,5,1,,,\n"
              "0,1,,,,1,8,0\n"
              "0,1,,,,1,9,1\n");
}

TEST(CsvExport, PiecesOfChunkSizeEventsAndExistingFilesAreCut) {
    TempDir root;
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 1, 4}})});
    std::filesystem::create_directory(root / "out");
    write_text(root / "out" / "run7 (chunk 1).csv", std::string(100000, 'x'));
    // The same event 2500 times: with 1000 to a file this makes files of 1000, 1000 and 500
    // events.
    std::vector<std::uint64_t> indices(2500, 0);
    ASSERT_TRUE(run_export(acq, indices, root / "out").ok());
    auto rows = [&](int piece) {
        auto text = read_text(root / "out" / ("run7 (chunk " + std::to_string(piece) + ").csv"));
        return std::count(text.begin(), text.end(), '\n');
    };
    // Each event gives two lines and the header one more. The last file is simply shorter, and no
    // empty fourth file follows it.
    EXPECT_EQ(rows(0), 1 + 2 * 1000);
    EXPECT_EQ(rows(1), 1 + 2 * 1000);
    EXPECT_EQ(rows(2), 1 + 2 * 500);
    EXPECT_FALSE(std::filesystem::exists(root / "out" / "run7 (chunk 3).csv"));
    auto last_piece = read_text(root / "out" / "run7 (chunk 2).csv");
    // The last of 500 events has number 499, so evt_num starts again in each file, while acq_num
    // is still 0 in the third.
    EXPECT_NE(last_piece.find("\n0,499,1,5,1\n"), std::string::npos);
}

TEST(CsvExport, AStopLeavesOnlyWholeFilesAndProgressComesInOrder) {
    TempDir root;
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 1, 4}})});
    std::filesystem::create_directory(root / "out");
    struct Case {
        const char *name;
        int stop_after_progress; // keep_going answers false once this many files are reported
        bool stop_by_progress;
    };
    // Both ways to stop are tried alone: in each case the other hook keeps agreeing, so only the
    // one named can end the export.
    for (const Case c : {Case{"keep_going", 2, false}, Case{"progress", 2, true}}) {
        // Files left by the first case would otherwise hide what the second one failed to write.
        std::filesystem::remove_all(root / "out");
        std::filesystem::create_directory(root / "out");
        std::vector<std::uint64_t> reported;
        ExportHooks hooks;
        hooks.progress = [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, 40000u);
            reported.push_back(done);
            return !(c.stop_by_progress && static_cast<int>(reported.size()) == c.stop_after_progress);
        };
        hooks.keep_going = [&] {
            return c.stop_by_progress || static_cast<int>(reported.size()) < c.stop_after_progress;
        };
        Corrections corrections(board_geometry_of(acq.metadata()->params));
        // 40 files' worth of events, so that plenty of work remains when the stop comes after the
        // second file.
        const std::vector<std::uint64_t> indices(40000, 0);
        auto stopped = export_csv_from_acq(acq, indices, root / "out", corrections, 1000, hooks);
        ASSERT_FALSE(stopped.ok()) << c.name;
        EXPECT_EQ(stopped.error().kind, Kind::Stopped) << c.name;
        // Progress is reported per finished file in rising order, and nothing more is reported
        // after the stop.
        EXPECT_EQ(reported, (std::vector<std::uint64_t>{1000, 2000})) << c.name;
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root / "out")) {
            names.push_back(entry.path().filename());
        }
        // A directory is listed in no particular order. The comparison of names also shows that no
        // partial or temporary file stays behind.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"run7 (chunk 0).csv", "run7 (chunk 1).csv"})) << c.name;
        // Both files hold the same event 1000 times with the same numbering, so equal text proves
        // that the last one is complete.
        EXPECT_EQ(read_text(root / "out" / "run7 (chunk 1).csv"), read_text(root / "out" / "run7 (chunk 0).csv"))
            << c.name;
    }
}

TEST(CsvExport, SarnelHasATimingColumnPerChannel) {
    TempDir root;
    EventBuilder e;
    // Channel 1, window 9, samples 40 and 41. The two words after the channel form one timing
    // value, the first as the upper part: 2 * 4096 + 3 = 8195, repeated on each line of the
    // channel.
    e.word(1).word(0x002).word(0x003).word(9).word(40).word(41).word(0xFA5A);   // S = 2, package of 7 words
    auto metadata = Metadata::try_from("params: {model: sarnelv1_evalr2, channels: 4, windows: 64, samples: 2, "
                                       "package_len: 7}\nregisters: {}\n");
    auto acq = Acquisition::create(root / "s", *metadata);
    {
        Bytes header{'m'};
        auto writer = WriteChunkFileBuilder::new_builder().metadata(header).open(acq->path(), 0);
        ASSERT_TRUE(write_event(*writer, e.bytes).ok());
    }
    ASSERT_TRUE(run_export(*acq, {0}, root.path()).ok());
    EXPECT_EQ(read_text(root / "s (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,timing_ch1\n0,0,9,40,0,8195\n0,0,9,41,1,8195\n");
}

TEST(CsvExport, PedestalsAreSubtractedAndFailingEventsLeftOut) {
    TempDir root;
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 1, 10}}), tiskv3_event({{0, 9, 10}})});
    Corrections corrections(board_geometry_of(acq.metadata()->params));
    Pedestals table;
    // Indexed by channel, window and sample. For window 1 the samples 10 and 11 become 10 - 0.5 =
    // 9.5 and 11 + 2 = 13.
    table.data = {{{0, 0}, {0.5f, -2}}}; // channel 0 has windows 0 and 1 only: the second event fails
    corrections.pedestals(table);
    auto report = export_csv_from_acq(acq, std::vector<std::uint64_t>{0, 1}, root.path(), corrections, 1000);
    // An event without a matching pedestal is left out and counted, and the export as a whole
    // still succeeds.
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->uncorrectable, 1u);
    EXPECT_EQ(read_text(root / "run7 (chunk 0).csv"),
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n0,0,1,9.5,0\n0,0,1,13,1\n");
}

TEST(CsvExport, RefusalsLeaveNoFiles) {
    TempDir root;
    auto acq = make_acquisition(root, "tiskv3", 2, {tiskv3_event({{0, 1, 4}})});
    // Asking for no events is not an error and makes no file either, unlike a file size of zero,
    // which is refused.
    EXPECT_TRUE(run_export(acq, {}, root.path()).ok());
    EXPECT_EQ(run_export(acq, {0}, root.path(), 0).error().kind, Kind::InvalidOptions);
    const auto missing = run_export(acq, {0}, root / "missing");
    EXPECT_EQ(missing.error().kind, Kind::InvalidPath);
    EXPECT_EQ(missing.error().detail,
              (root / "missing").string() + ": No such file or directory (os error 2); the output folder must exist");
    // Checked once for the three calls above, since each would have used this name.
    EXPECT_FALSE(std::filesystem::exists(root / "run7 (chunk 0).csv"));

    auto unknown = make_acquisition(root, "nosuchboard", 2, {tiskv3_event({{0, 1, 4}})}, "odd");
    auto refused = run_export(unknown, {0}, root.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::ParsingError);
    EXPECT_EQ(refused.error().detail, std::string(display(ParsingError::UnsupportedModel)) + ": " +
                                          unsupported_model_text("nosuchboard"));
    EXPECT_FALSE(std::filesystem::exists(root / "odd (chunk 0).csv"));

    // The open acquisition object is kept while its metadata file becomes invalid YAML, so the
    // failure shows that the export reads the file again.
    write_text(acq.path() / "metadata.yml", "params: [\n");
    // `run_export` cannot be used here, as it takes the geometry from this acquisition's metadata,
    // which no longer parses. The other acquisition supplies the geometry instead.
    auto broken = export_csv_from_acq(acq, std::vector<std::uint64_t>{0}, root.path(),
                                      Corrections(board_geometry_of(unknown.metadata()->params)), 1000);
    EXPECT_EQ(broken.error().kind, Kind::AcquisitionAccess);
    EXPECT_TRUE(broken.error().detail.starts_with(debug_name(MetadataError::Kind::SerializationError))) << broken.error().detail;
}

TEST(CsvExport, CellsAreShortestFloatsWithoutExponent) {
    TempDir root;
    auto path = root / "cells.csv";
    auto file = CsvFile::create(path);
    // 16777217 is 2^24 + 1, which a float cannot hold; the literal is already 16777216 before it
    // is written.
    for (float value : {0.0f, 12.0f, -3.25f, 0.1f, 1e20f, 1.5e-7f, 16777217.0f}) file->field(value);
    ASSERT_TRUE(file->end_record().ok());
    ASSERT_TRUE(file->finish().ok());
    EXPECT_EQ(read_text(path), "0,12,-3.25,0.1,100000000000000000000,0.00000015,16777216\n");
}

namespace {

std::string float_text(float value) {
    char text[max_float_text];
    // `write_float` returns the length, and the string is built from that, so no terminating zero
    // is needed.
    return std::string(text, write_float(text, value));
}

} // namespace

TEST(FloatText, ShortestRoundTripDigitsInPositionalNotation) {
    // The smallest positive float is near 1.4e-45, and the single digit 1 at the 45th decimal
    // place is enough to identify it.
    const std::string tiny = std::string("0.") + std::string(44, '0') + "1";
    const struct {
        float value;
        std::string text;
    } cases[] = {
        {4216438272.0f, "4216438300"},
        {2147483648.0f, "2147483600"},
        {1e30f, std::string("1") + std::string(30, '0')},
        {std::numeric_limits<float>::max(), std::string("34028235") + std::string(31, '0')},
        {16777217.0f, "16777216"},
        {1023.0f, "1023"},
        {100.0f, "100"},
        {123.456f, "123.456"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {1e-7f, "0.0000001"},
        {1.5e-45f, tiny},
        {std::numeric_limits<float>::min(), std::string("0.") + std::string(37, '0') + "11754944"},
        {-3.25f, "-3.25"},
        {-1e30f, std::string("-1") + std::string(30, '0')},
        {-1.5e-45f, std::string("-") + tiny},
        {0.0f, "0"},
        {-0.0f, "-0"},
    };
    for (const auto &c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatText, EveryFiniteFloatReadsBackFromItsText) {
    // A fixed seed, so a failing value comes up again in the next run.
    std::mt19937 random(11);
    for (int round = 0; round < 200000; ++round) {
        // Any bit pattern, or a whole number on either side of 2^24.
        const std::uint32_t bits = random();
        // Gives whole numbers from -2^25 to 2^25 - 1. Beyond 2^24 in size the odd ones have no
        // float of their own and are rounded in the conversion.
        const auto whole = static_cast<std::int32_t>(bits % (1u << 26)) - (1 << 25);
        const float value = round % 2 ? std::bit_cast<float>(bits) : static_cast<float>(whole);
        // Bit patterns of infinities and NaNs are left out; only finite values are tested here.
        if (!std::isfinite(value)) continue;
        const std::string text = float_text(value);
        // Strictly less, so a buffer of `max_float_text` characters has at least one to spare.
        ASSERT_LT(text.size(), max_float_text) << text;
        ASSERT_EQ(text.find('e'), std::string::npos) << text;
        float back = 0;
        const char *last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(text.data(), last, back, std::chars_format::fixed);
        // The whole text must be consumed; a parse that stopped early could still give a plausible
        // number.
        ASSERT_TRUE(ec == std::errc() && end == last) << text;
        // Compares bits and not values, because 0 and -0 are equal as floats.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    }
}

TEST(CsvExport, ShortWriteOnAFullDeviceIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device opens normally but fails each write for lack of space.
    auto file = CsvFile::create("/dev/full");
    ASSERT_TRUE(file.has_value());
    file->field("x");
    // The record is still held in memory at this point, so the error can only surface when
    // `finish` writes it out. A caller that skipped that result would take a cut-off file for a
    // whole one.
    ASSERT_TRUE(file->end_record().ok());
    EXPECT_FALSE(file->finish().ok());
}
