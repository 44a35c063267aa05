/*
 * Checks on real files how an acquisition directory is created, opened, read, measured, moved and
 * listed, and how its metadata text is parsed, bounded and written back. Tests that touch the disk
 * work in a TempDir of their own, so they share no state beyond the constant texts and helpers. A
 * typical one creates an acquisition from sample_metadata, puts chunk files into its directory
 * with write_chunk, then reads them through the acquisition's global event index. Chunks are added
 * after the acquisition object exists, so its answers must come from the directory as it is when
 * asked. The metadata tests at the end work on strings alone.
 */
#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_reader.hpp"
#include "acquisition/chunk_writer.hpp"
#include "common/file_descriptor.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velk;
using Kind = AcquisitionError::Kind;

namespace {

// Holds the four params fields and the registers map, which must be present even when empty.
const char *valid_metadata = "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n";

// The result is dereferenced without a check, so valid_metadata has to stay parseable.
Metadata sample_metadata() { return *Metadata::try_from(valid_metadata); }

// The parentheses matter: they make `length` copies of the tag, where braces would make a list of
// two bytes.
Bytes event_bytes(std::uint8_t tag, std::size_t length = 4) { return Bytes(length, tag); }

// Writes chunk n holding `count` events whose bytes are all equal to first_tag, first_tag + 1, ...
void write_chunk(const std::filesystem::path &dir, std::uint64_t n, int count, std::uint8_t first_tag) {
    Bytes meta(10, 'm');
    // The writer is local, so it is destroyed on return, before the calling test reads the chunk
    // back.
    auto writer = WriteChunkFileBuilder::new_builder().metadata(meta).open(dir, n);
    // A fatal assertion needs a function returning void and leaves just that function: after a
    // failure here the calling test still runs on.
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < count; ++i) ASSERT_TRUE(write_event(*writer, event_bytes(first_tag + i)).ok());
}

// Turns success into nullopt, so a call that wrongly succeeds shows up as a failed comparison and
// error() is never asked of a good result. It is a template because len, get and open_if_present
// return different value types.
template <class T> std::optional<Kind> error_kind(const Result<T, AcquisitionError> &result) {
    if (result.ok()) return std::nullopt;
    return result.error().kind;
}

} // namespace

TEST(Acquisition, CreateWritesMetadataAndOpens) {
    TempDir root;
    auto acq = Acquisition::create(root / "run1", sample_metadata());
    ASSERT_TRUE(acq.ok());
    EXPECT_EQ(*acq->name(), "run1");
    EXPECT_TRUE(is_acquisition(root / "run1"));
    // An acquisition without any chunk file has length 0; that is not an error.
    EXPECT_EQ(*acq->len(), 0u);
    EXPECT_EQ(acq->chunk_count(), 0u);
    auto metadata = acq->metadata();
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->params.model, "brevanv3");
    EXPECT_EQ(metadata->params.samples, 64u);
}

TEST(Acquisition, CreateRefusesExistingDirectoryAndMissingParent) {
    TempDir root;
    std::filesystem::create_directory(root / "taken");
    EXPECT_EQ(Acquisition::create(root / "taken", sample_metadata()).error().kind, Kind::AlreadyExists);
    // The refusal must come before anything is written, or an unrelated directory would be turned
    // into an acquisition.
    EXPECT_FALSE(std::filesystem::exists(root / "taken" / "metadata.yml"));
    // Only the last directory of the path is created; a missing parent is an error.
    EXPECT_EQ(Acquisition::create(root / "no" / "parent", sample_metadata()).error().kind, Kind::InvalidPath);
}

TEST(Acquisition, OpenNeedsADirectoryWithMetadataFile) {
    TempDir root;
    std::filesystem::create_directory(root / "plain");
    EXPECT_EQ(Acquisition::open(root / "plain").error().kind, Kind::InvalidPath);
    write_text(root / "file", "x");
    EXPECT_FALSE(is_acquisition(root / "file"));
    EXPECT_FALSE(is_acquisition(root / "missing"));
    write_text(root / "plain" / "metadata.yml", "{{{ not yaml");
    // Opening asks for the presence of metadata.yml, not for its content. Broken YAML therefore
    // surfaces later, when metadata() parses it.
    auto acq = Acquisition::open(root / "plain");
    ASSERT_TRUE(acq.ok());
    auto metadata = acq->metadata();
    ASSERT_FALSE(metadata.ok());
    EXPECT_EQ(metadata.error().kind, MetadataError::Kind::SerializationError);
    EXPECT_EQ(display(metadata.error()), "failed to serialized");
}

TEST(Acquisition, MetadataThatIsNotUtf8CannotBeRead) {
    TempDir root;
    std::filesystem::create_directory(root / "a");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Reading the text reports an access error,
    // which metadata() turns into InvalidFormat, a different kind from the SerializationError of
    // readable text that is bad YAML.
    write_text(root / "a" / "metadata.yml", "params: \xff\xfe\n");
    auto acq = Acquisition::open(root / "a");
    ASSERT_TRUE(acq.ok());
    EXPECT_EQ(acq->metadata_str().error(), access_error("failed to read metadata"));
    EXPECT_EQ(acq->metadata().error().kind, MetadataError::Kind::InvalidFormat);
}

TEST(Acquisition, GlobalIndexWalksChunksInOrder) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    write_chunk(acq->path(), 0, 3, 10);
    write_chunk(acq->path(), 1, 5, 20);
    // Chunk 0 holds global indices 0 to 2 and chunk 1 holds 3 to 7. Index 3 is thus event 0 of
    // chunk 1, with tag 20, index 7 is its event 4, with tag 24, and index 8 is one past the end.
    EXPECT_EQ(*acq->len(), 8u);
    EXPECT_EQ(acq->chunk_count(), 2u);
    EXPECT_EQ(*acq->get(2), event_bytes(12));
    EXPECT_EQ(*acq->get(3), event_bytes(20));
    EXPECT_EQ(*acq->get(7), event_bytes(24));
    EXPECT_EQ(acq->get(8).error().kind, Kind::IndexOutOfBounds);
}

TEST(Acquisition, GapInChunkNumbersHidesLaterChunks) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    write_chunk(acq->path(), 0, 2, 1);
    write_chunk(acq->path(), 2, 4, 1);
    // Counting stops at the first missing number. Chunk 1 is absent, so the four events of chunk 2
    // are not reached and the length is 2, not 6.
    EXPECT_EQ(acq->chunk_count(), 1u);
    EXPECT_EQ(*acq->len(), 2u);
    EXPECT_EQ(acq->get(2).error().kind, Kind::IndexOutOfBounds);
}

TEST(Acquisition, ChunkFileThatIsNotARegularFileIsAnInvalidPath) {
    // `replace` puts something else where the removed chunk file was; `root` gives it a place
    // outside the acquisition for whatever it needs besides. The lambdas capture nothing, so they
    // convert to this plain function pointer.
    struct Case {
        const char *name;
        const char *file;
        void (*replace)(const std::filesystem::path &file, const std::filesystem::path &root);
    };
    const Case cases[] = {
        {"directory as index", "0.idx", [](auto &file, auto &) { std::filesystem::create_directory(file); }},
        {"directory as data", "0.bin", [](auto &file, auto &) { std::filesystem::create_directory(file); }},
        {"FIFO as index", "0.idx", [](auto &file, auto &) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"symlink as data", "0.bin",
         [](auto &file, auto &root) {
             // The link points to a complete data file with the same number and size of events as
             // the one removed, so being a link is the reason left for refusing it.
             write_chunk(root, 0, 2, 7);
             std::filesystem::create_symlink(root / "0.bin", file);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        auto acq = Acquisition::create(root / "a", sample_metadata());
        write_chunk(acq->path(), 0, 2, 1);
        // The regular file has to go first, since a directory, FIFO or link cannot be created
        // under a name already taken.
        std::filesystem::remove(acq->path() / c.file);
        c.replace(acq->path() / c.file, root.path());
        // A writer on a FIFO lets a faulty reader's open return instead of waiting for one.
        FileDescriptor fifo_writer;
        if (std::filesystem::is_fifo(acq->path() / c.file)) {
            // On Linux, opening a FIFO for both reading and writing does not wait for another end.
            // The descriptor lives until the end of this loop pass, so it covers the checks below.
            fifo_writer = FileDescriptor::open(acq->path() / c.file, O_RDWR | O_NONBLOCK);
        }
        EXPECT_EQ(error_kind(acq->len()), Kind::InvalidPath);
        EXPECT_EQ(error_kind(acq->get(0)), Kind::InvalidPath);
        // chunk_count returns a plain number with no room for an error, so the unusable chunk
        // counts as absent, while len and get report it.
        EXPECT_EQ(acq->chunk_count(), 0u);
        // A file of the wrong type is present, so the answer must be an error and not the one for
        // a missing chunk.
        EXPECT_EQ(error_kind(ReadChunkFile::open_if_present(acq->path(), 0)), Kind::InvalidPath);
    }
}

TEST(Acquisition, EmptyChunkIsPassedOver) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    // Two files of zero bytes make a chunk with no events. Unlike a gap in the numbers it does not
    // end the walk, so global index 0 lands on the first event of chunk 1.
    write_text(acq->path() / "0.bin", "");
    write_text(acq->path() / "0.idx", "");
    write_chunk(acq->path(), 1, 2, 5);
    EXPECT_EQ(*acq->len(), 2u);
    EXPECT_EQ(*acq->get(0), event_bytes(5));
}

TEST(Acquisition, TotalSizeCountsEveryFile) {
    TempDir root;
    std::filesystem::create_directory(root / "a");
    write_text(root / "a" / "metadata.yml", "0123456789");
    write_chunk(root / "a", 0, 2, 1);
    auto acq = Acquisition::open(root / "a");
    // The ten bytes of metadata.yml plus 42 for the files of a chunk with two four-byte events.
    // Changing the default length in event_bytes changes this sum.
    EXPECT_EQ(*acq->total_size(), 52u);
    std::filesystem::create_directory(root / "a" / "sub");
    write_text(root / "a" / "sub" / "x", "abc");
    // Subdirectories are included: the three bytes of sub/x raise 52 to 55.
    EXPECT_EQ(*acq->total_size(), 55u);
}

TEST(Acquisition, MiscDataRoundTripAndErrors) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    auto missing = acq->misc_data(MiscDataKind::PedestalsCalibration);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, Kind::NoSuchMiscData);
    EXPECT_EQ(display(missing.error()), "invalid calibration type");

    ASSERT_TRUE(acq->set_misc_data(MiscData(Bytes{1, 2, 3}, MiscDataKind::PedestalsCalibration)).ok());
    // The second, shorter value must replace the first completely; a write without truncation
    // would leave 4, 5, 3.
    ASSERT_TRUE(acq->set_misc_data(MiscData(Bytes{4, 5}, MiscDataKind::PedestalsCalibration)).ok());
    EXPECT_EQ(acq->misc_data(MiscDataKind::PedestalsCalibration)->bytes(), (Bytes{4, 5}));
    EXPECT_TRUE(std::filesystem::exists(acq->path() / "pedestals_calibration"));

    // A directory under the data's file name exists but cannot be read. That has to be an
    // AccessError with the system's message, not the NoSuchMiscData of an absent file.
    std::filesystem::create_directory(acq->path() / "timing_calibration");
    auto unreadable = acq->misc_data(MiscDataKind::TimingCalibration);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind, Kind::AccessError);
    EXPECT_EQ(unreadable.error().detail, "Is a directory (os error 21)");
}

TEST(Acquisition, MiscDataKindNames) {
    // Runs over the array of kinds, so a kind added there has its name checked both ways.
    for (auto kind : all_misc_data_kinds) EXPECT_EQ(*misc_data_kind_from_name(misc_data_file_name(kind)), kind);
    EXPECT_EQ(misc_data_file_name(MiscDataKind::Adc2mvCalibration), "adc2mv_calibration");
    // Names match exactly: neither a capital letter nor a leading space is forgiven.
    for (auto bad : {"Readout_metadata", " readout_metadata", "", "metadata"}) {
        EXPECT_EQ(misc_data_kind_from_name(bad).error().kind, MetadataError::Kind::InvalidFormat);
    }
}

TEST(Acquisition, MoveRefusesAnyExistingTarget) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    // A plain POSIX rename silently replaces an empty directory, so this target shows that
    // existence is checked separately.
    std::filesystem::create_directory(root / "empty_dir");
    write_text(root / "file", "keep");
    ASSERT_TRUE(Acquisition::create(root / "other", sample_metadata()).ok());
    for (auto target : {"empty_dir", "file", "other"}) {
        auto moved = acq->move_to(root / target);
        ASSERT_FALSE(moved.ok()) << target;
        EXPECT_EQ(moved.error().kind, Kind::AlreadyExists);
        // After a failed move the object must still point at the old directory, where the data
        // remains.
        EXPECT_EQ(acq->path(), root / "a");
    }
    EXPECT_EQ(read_text(root / "file"), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(root / "empty_dir"));

    ASSERT_TRUE(acq->move_to(root / "b").ok());
    EXPECT_EQ(acq->path(), root / "b");
    EXPECT_FALSE(std::filesystem::exists(root / "a"));
    EXPECT_TRUE(is_acquisition(root / "b"));
    // Starts from root/b, so it succeeds only if the first move updated the stored path.
    EXPECT_EQ(acq->move_to(root / "c").ok(), true);
}

TEST(Acquisition, MoveOfSomethingNoLongerAnAcquisitionIsInvalidPath) {
    TempDir root;
    auto acq = Acquisition::create(root / "a", sample_metadata());
    std::filesystem::remove(root / "a" / "metadata.yml");
    // The source is checked again at the time of the move; having been a valid acquisition when
    // created is not enough.
    EXPECT_EQ(acq->move_to(root / "b").error().kind, Kind::InvalidPath);
}

TEST(Acquisition, MoveAcrossFileSystemsIsUnknown) {
    TempDir root;
    struct stat here {}, shm {};
    // Equal device numbers mean that both paths lie on one file system, where a rename would
    // succeed and the case could not be tested.
    if (::stat(root.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    auto acq = Acquisition::create(root / "a", sample_metadata());
    auto target = std::filesystem::path("/dev/shm") / ("velk-move-" + root.path().filename().string());
    // A rename cannot cross file systems, and there is no fallback to copying: the move fails and
    // the source stays whole.
    EXPECT_EQ(acq->move_to(target).error().kind, Kind::Unknown);
    EXPECT_TRUE(is_acquisition(root / "a"));
}

TEST(Acquisition, NameOfPathsWithTrailingSeparator) {
    TempDir root;
    ASSERT_TRUE(Acquisition::create(root / "run7", sample_metadata()).ok());
    // The filename() of a path ending in a slash is empty, so name() has to look past the
    // separator.
    auto acq = Acquisition::open((root / "run7").string() + "/");
    EXPECT_EQ(*acq->name(), "run7");
}

TEST(Listing, ListsOnlyAcquisitionsAndToleratesMissingRoot) {
    TempDir root;
    ASSERT_TRUE(Acquisition::create(root / "a", sample_metadata()).ok());
    ASSERT_TRUE(Acquisition::create(root / "b", sample_metadata()).ok());
    std::filesystem::create_directory(root / "plain");
    write_text(root / "file", "x");
    auto found = list_acquisitions(root.path());
    std::vector<std::string> names;
    for (auto &acq : found) names.push_back(*acq.name());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(list_acquisitions(root / "missing").empty());
}

TEST(Metadata, ExtraKeysAreKeptInOrderAndWrittenBack) {
    auto parsed = Metadata::try_from("params:\n  chanmask: 0x0C00\n  model: tiskv3\n  channels: 8\n"
                                     "  windows: 32\n  zeta: [1, 2]\n  samples: 16\n  alpha: text\n"
                                     "registers:\n  b_reg: 1\n  a_reg: 2\n");
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->params.extra.size(), 3u);
    EXPECT_EQ(parsed->params.extra[0].key.Scalar(), "chanmask");
    EXPECT_EQ(*yaml_unsigned(*parsed->params.find_extra("chanmask")), 0x0C00u);
    auto text = parsed->to_yaml();
    ASSERT_TRUE(text);
    // The four known fields come first in a fixed order, so samples moves ahead of chanmask; the
    // extra keys follow in the order they were read. The registers are not sorted either, and
    // 0x0C00 keeps its hexadecimal spelling instead of becoming 3072.
    EXPECT_EQ(*text, "params:\n  model: tiskv3\n  channels: 8\n  windows: 32\n  samples: 16\n  chanmask: 0x0C00\n"
                     "  zeta: [1, 2]\n  alpha: text\nregisters:\n  b_reg: 1\n  a_reg: 2\n");
    auto again = Metadata::try_from(*text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->params.channels, 8u);
}

// Stored metadata is read back by other YAML readers: what the client quoted, tagged or shared through
// aliases must read back the same, and the text must not grow with the aliases' expansion.
TEST(Metadata, WrittenBackAsItWasRead) {
    // Already in the writer's own field order and style, so it can be expected unchanged at the
    // head of the output.
    const std::string params = "params:\n  model: tiskv3\n  channels: 8\n  windows: 32\n  samples: 16\n";
    struct Case {
        std::string registers_in, registers_out;
    };
    // Quoting decides the type, so \"0x10\" must stay quoted and 0x10 plain, just as \"~\" is a
    // string and ~ is null; the kind of quote may change from single to double. Anchor names are
    // not kept either: &b and &w come back numbered, as &1 and &2.
    const Case cases[] = {
        {"registers: {a: \"0x10\", b: 'true', c: 0x10, d: '', e: \"~\", f: ~}\n",
         "registers: {a: \"0x10\", b: \"true\", c: 0x10, d: \"\", e: \"~\", f: ~}\n"},
        {"registers:\n  \"12\": !!str 12\n  t: !mine x\n  u: !<tag:example.org,2027:v> y\n",
         "registers:\n  \"12\": !!str 12\n  t: !mine x\n  u: !<tag:example.org,2027:v> y\n"},
        {"registers:\n  base: &b {k: '1'}\n  copy: *b\n  word: &w text\n  again: *w\n",
         "registers:\n  base: &1 {k: \"1\"}\n  copy: *1\n  word: &2 text\n  again: *2\n"},
    };
    for (const auto &c : cases) {
        auto parsed = Metadata::try_from(params + c.registers_in);
        ASSERT_TRUE(parsed.ok()) << c.registers_in;
        auto text = parsed->to_yaml();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, params + c.registers_out);
    }

    // Five levels of nine aliases each: over 100,000 nodes once expanded, a few hundred bytes written.
    std::string nested = params + "registers:\n  l0: &l0 [x]\n";
    // Each level lists the one below nine times, so l5 stands for 9^5 = 59,049 copies of l0, each
    // a list and its one scalar.
    for (int level = 1; level <= 5; ++level) {
        nested += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 9; ++i) nested += std::string(i ? ", " : "") + "*l" + std::to_string(level - 1);
        nested += "]\n";
    }
    auto parsed = Metadata::try_from(nested);
    ASSERT_TRUE(parsed.ok()) << parsed.error().detail;
    auto text = parsed->to_yaml();
    ASSERT_TRUE(text);
    // Fails as soon as the writer expands aliases instead of repeating them by reference.
    EXPECT_LT(text->size(), 2 * nested.size());
    auto again = Metadata::try_from(*text);
    ASSERT_TRUE(again.ok());
    // The five 8s follow the last alias at each level from l5 down to l0, and the 0 picks its
    // single element, which shows that the nesting survived.
    EXPECT_EQ(again->registers["l5"][8][8][8][8][8][0].Scalar(), "x");
}

TEST(Metadata, RejectsMissingDuplicatedOrMistypedFields) {
    // Apart from missing, repeated and negative counts, a quoted '4' is refused because it is a
    // string, and params, registers and the document itself must each be a map. The empty text
    // fails in the same way.
    const char *bad[] = {
        "params:\n  model: m\n  channels: 1\n  windows: 1\nregisters: {}\n",
        "params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n  samples: 2\nregisters: {}\n",
        "params:\n  model: m\n  channels: -1\n  windows: 1\n  samples: 1\nregisters: {}\n",
        "params:\n  model: m\n  channels: '4'\n  windows: 1\n  samples: 1\nregisters: {}\n",
        "params:\n  model: m\n  channels: 1.5\n  windows: 1\n  samples: 1\nregisters: {}\n",
        "params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n",
        "params: []\nregisters: {}\n",
        "- a list\n",
        "",
        "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: [1]\n",
    };
    for (auto text : bad) {
        auto parsed = Metadata::try_from(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind, MetadataError::Kind::SerializationError) << text;
    }
}

namespace {

const std::string params_text = "params: {model: m, channels: 1, windows: 1, samples: 1}\n";

// Valid metadata whose registers hold `levels` nested aliases, each level referring to the one below
// `fan_out` times, through merge keys when `merge` is set: a billion-laughs document of about a kilobyte.
std::string aliased_metadata(int levels, int fan_out, bool merge) {
    std::string text = params_text + "registers:\n  l0: &l0 {v: 1}\n";
    for (int level = 1; level <= levels; ++level) {
        const std::string below = "*l" + std::to_string(level - 1);
        text += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
        // Writes the keys k0, k1 and so on, each with an alias to the level below as its value.
        for (int k = 0; k < fan_out; ++k) text += (k ? ", k" : "k") + std::to_string(k) + ": " + below;
        // The merge key is one more reference to the level below. With a fan-out of 1 each level
        // therefore doubles the last, and 26 levels reach 2^26, about 67 million.
        if (merge) text += ", <<: " + below;
        text += "}\n";
    }
    return text;
}

} // namespace

TEST(Metadata, TextIsOneDocumentOfBoundedExpansion) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;          // read by try_from
        bool within_bounds; // passed by check_metadata_yaml_bounds
    };
    // Five levels of ten stay within the bounds: counting keys, l5 expands to 422,221 nodes. Nine
    // levels would give 10^9 copies of l0. Anything after the first document is refused even if
    // that document is complete, though a lone end marker is fine. The last row shows that the two
    // checks differ: text can pass the bounds and still fail to parse.
    const Case cases[] = {
        {"plain", params_text + "registers: {}\n", true, true},
        {"document markers around one document", "---\n" + params_text + "registers: {}\n...\n", true, true},
        {"shared value through an alias", params_text + "registers: {a: &x [1, 2], b: *x}\n", true, true},
        {"half a million nodes through aliases", aliased_metadata(5, 10, false), true, true},
        {"second document", params_text + "registers: {}\n---\nother: 1\n", false, false},
        {"second document after an end marker", params_text + "registers: {}\n...\n---\nx: 1\n", false, false},
        {"invalid text after ---", params_text + "registers: {}\n---\n[unclosed\n", false, false},
        {"invalid text after ...", params_text + "registers: {}\n...\n: {\n", false, false},
        {"billion laughs", aliased_metadata(9, 10, false), false, false},
        {"nested merge keys", aliased_metadata(26, 1, true), false, false},
        {"first document unreadable", "params: [unclosed\n", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Metadata::try_from(c.text);
        EXPECT_EQ(parsed.ok(), c.ok);
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().kind, MetadataError::Kind::SerializationError);
        }
        // Called on the raw text whether or not try_from succeeded, since its verdict must not
        // depend on a successful parse.
        auto bounds = check_metadata_yaml_bounds(c.text);
        EXPECT_EQ(bounds.ok(), c.within_bounds);
        if (!bounds.ok()) {
            EXPECT_EQ(bounds.error().kind, MetadataError::Kind::SerializationError);
        }
    }
}
