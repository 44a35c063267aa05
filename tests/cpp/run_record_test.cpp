// Run records on disk: replaced whole, numbered on past damaged records, and an acquisition continued
// under a new name with its metadata and misc data.
#include "acquisition/acquisition.hpp"
#include "acquisition/run_record.hpp"
#include "temp_dir.hpp"

#include <boost/json/object.hpp>

#include <fstream>
#include <gtest/gtest.h>

using namespace velk;

namespace {

const char *metadata_text = "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n";

// The handle is dropped on return, so callers get only the directory, and they reopen it if they
// need an acquisition. A failed create is reported but the path still comes back, since an ASSERT
// can't be used in a function that returns a value.
std::filesystem::path made(const TempDir &root, const std::string &name) {
    auto acq = Acquisition::create(root / name, *Metadata::try_from(metadata_text));
    EXPECT_TRUE(acq.ok());
    return root / name;
}

// Puts raw text where a record belongs, bypassing write_run_record, so that damaged content can be
// set up. The temporary stream closes at the end of the statement, so the text is in the file
// before the next call reads the directory.
void write_record_text(const std::filesystem::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

} // namespace

TEST(RunRecord, ReplacedWholeAndNoTemporaryLeft) {
    TempDir root;
    const auto dir = made(root, "a");
    ASSERT_TRUE(write_run_record(dir, {{"run_number", 1}, {"events", 5}}).ok());
    ASSERT_TRUE(write_run_record(dir, {{"run_number", 1}, {"events", 9}}).ok());
    EXPECT_EQ(read_run_record(dir)->at("events").as_int64(), 9);
    // A temporary left by either of the two writes would show up here as a third entry.
    int entries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2); // metadata.yml and run.json
}

TEST(RunRecord, NumbersGoOnPastDamagedRecordsAndOtherEntries) {
    TempDir root;
    EXPECT_EQ(next_run_number(root.path()), 1u);
    ASSERT_TRUE(write_run_record(made(root, "a"), {{"run_number", 7}}).ok());
    ASSERT_TRUE(write_run_record(made(root, "b"), {{"run_number", 3}}).ok());
    write_record_text(made(root, "cut") / run_record_file_name, "{\"run_number\": 40");      // a crash mid-write elsewhere
    write_record_text(made(root, "list") / run_record_file_name, "[1, 2]");                  // not an object
    ASSERT_TRUE(write_run_record(made(root, "text"), {{"run_number", "12"}}).ok());   // not a number
    write_record_text(root / "plain-file", "x");
    // The highest usable number is 7, so the next is 8. Taking the cut record's 40 would give 41,
    // and reading the string "12" as a number would give 13.
    EXPECT_EQ(next_run_number(root.path()), 8u);
    const auto records = list_run_records(root.path());
    // The three are a, b and text: a string as run number still makes a valid object, so that
    // record is listed although it doesn't count for numbering.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().at("run_number").as_int64(), 7);
}

TEST(RunRecord, ContinuedAcquisitionCopiesMetadataAndMiscDataButNoEvents) {
    TempDir root;
    auto source = Acquisition::open(made(root, "scan"));
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(source->set_misc_data(MiscData(Bytes{1, 2, 3}, MiscDataKind::ReadoutMetadata)).ok());
    // The source gets a record of its own so that its absence from the continued acquisition below
    // proves it isn't copied.
    ASSERT_TRUE(write_run_record(source->path(), {{"run_number", 1}}).ok());
    auto next = source->continue_as(root / "scan-001");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next->metadata_str(), *source->metadata_str());
    EXPECT_EQ(next->misc_data(MiscDataKind::ReadoutMetadata)->bytes(), (Bytes{1, 2, 3}));
    EXPECT_FALSE(next->misc_data(MiscDataKind::PedestalsCalibration).ok());
    EXPECT_EQ(*next->len(), 0u);
    EXPECT_FALSE(read_run_record(next->path()));
    EXPECT_EQ(source->continue_as(root / "scan-001").error().kind, AcquisitionError::Kind::AlreadyExists);
}
