/*
 * Tests the way from a gzipped pickle file to corrected event data: decompression, the pickle
 * reader, the pedestal table taken from it, and its subtraction from waveforms.
 * Pedestals::from_bytes joins the first three steps, and the tests look for the messages of the
 * earlier steps in its error detail. Input comes from fixture files or from helpers that build
 * streams in memory. Most reading tests share the limits of one small board, so what counts as too
 * large is the same for them.
 */
#include "calibration/calibration_limits.hpp"
#include "calibration/gzip.hpp"
#include "calibration/pedestals.hpp"
#include "calibration/pickle_reader.hpp"
#include "event_builder.hpp"
#include "memory_limit.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

using namespace velk;
using Kind = PickleValue::Kind;

namespace {

// EXPECT is used because ASSERT needs a function that returns void. A missing file is therefore
// recorded as a failure, and the caller goes on with an empty vector.
std::vector<std::uint8_t> fixture(const std::string &name) {
    std::ifstream in(std::string(VELK_TEST_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Searches the entries in order and returns the first match, comparing only the key's text and not
// its kind. The reference points into the dict's container, so the loaded root must stay alive
// while it is used. A missing key throws, which ends the test as failed.
const PickleValue &entry(const PickleValue &dict, const std::string &key) {
    for (const auto &[k, v] : dict.container->entries) {
        if (k.text == key) return v;
    }
    throw std::runtime_error("no key " + key);
}

// Does not check the kind, so the caller must pass a value that has a container, such as a list or
// tuple.
const std::vector<PickleValue> &items(const PickleValue &value) { return value.container->items; }

// The limits of a small board's acquisition: the floors of both bounds.
const CalibrationLimits small_board = CalibrationLimits::for_board({4, 64, 64});

// Fills in the value limit of the small board, so that the tests need to pass only the stream.
Result<PickleValue, std::string> pickle_loads(std::span<const std::uint8_t> stream) {
    return velk::pickle_loads(stream, small_board.values);
}
// The length comes from size() and not from a terminator, so zero bytes inside a stream are kept.
Result<PickleValue, std::string> pickle_loads(const std::string &stream) {
    return pickle_loads(std::span(reinterpret_cast<const std::uint8_t *>(stream.data()), stream.size()));
}

// Compresses in a single deflate call, which is enough only because the output buffer can hold the
// whole result: compressBound gives the worst case, and the 32 extra bytes leave room for the
// larger gzip wrapper.
std::vector<std::uint8_t> gzip(const std::string &data) {
    std::vector<std::uint8_t> out(compressBound(data.size()) + 32);
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One gzip member that expands to `mib` MiB of zeros, about 1 KB per MiB: after a full flush the
// compressor turns the same input into the same bytes, so one deflated MiB is repeated.
std::vector<std::uint8_t> gzip_bomb(std::size_t mib) {
    // One MiB of zeros deflates to about 1 KB, so 64 KiB of output is ample for each step to
    // finish in one call.
    std::vector<std::uint8_t> zeros(1 << 20), block(1 << 16);
    z_stream z{};
    // Negative window bits give raw deflate data without header or trailer. That lets the
    // compressed MiB be repeated inside one member, with the wrapper added by hand below.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    auto deflate_step = [&](std::size_t input, int flush) {
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(input);
        z.next_out = block.data();
        z.avail_out = static_cast<uInt>(block.size());
        deflate(&z, flush);
        // avail_out is the unused rest of the block, so this copies just the bytes written, and
        // the block can be reused by the next step.
        return std::vector<std::uint8_t>(block.begin(), block.end() - z.avail_out);
    };
    const auto one_mib = deflate_step(zeros.size(), Z_FULL_FLUSH);
    // Must follow the flushed MiB on the same stream: with no input left, it yields only the bytes
    // that close the deflate data, which are appended once after all repeats.
    const auto end = deflate_step(0, Z_FINISH);
    deflateEnd(&z);
    std::vector<std::uint8_t> out{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    uLong crc = crc32(0, nullptr, 0);
    const uLong crc_of_mib = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    for (std::size_t i = 0; i < mib; ++i) {
        out.insert(out.end(), one_mib.begin(), one_mib.end());
        // Joins two checksums using the length of the second part, so the checksum of 2 GiB is
        // found without running over 2 GiB of zeros.
        crc = crc32_combine(crc, crc_of_mib, static_cast<z_off_t>(zeros.size()));
    }
    out.insert(out.end(), end.begin(), end.end());
    // The gzip trailer holds the checksum and then the uncompressed length modulo 2^32, each with
    // its low byte first. For 2048 MiB the length is 2^31, which still fits.
    const std::uint32_t trailer[2] = {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(mib << 20)};
    for (auto word : trailer) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return out;
}

} // namespace

TEST(PickleReader, PlainValuesAtEveryProtocol) {
    for (int protocol = 0; protocol <= 5; ++protocol) {
        SCOPED_TRACE("protocol " + std::to_string(protocol));
        auto loaded = pickle_loads(fixture("values_p" + std::to_string(protocol) + ".pkl"));
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        const PickleValue &root = *loaded;
        ASSERT_EQ(root.kind, Kind::Dict);
        EXPECT_EQ(entry(root, "none").kind, Kind::None);
        const auto &flags = items(entry(root, "flags"));
        ASSERT_EQ(flags.size(), 2u);
        EXPECT_TRUE(flags[0].kind == Kind::Bool && flags[0].boolean);
        EXPECT_TRUE(flags[1].kind == Kind::Bool && !flags[1].boolean);
        // 255 and 65535 are the largest unsigned values of one and two bytes, the 2147483647 pair
        // are the ends of the signed 32-bit range, and 2^40 needs a wider encoding. Pickle picks
        // its integer opcode by size, so these reach different ones.
        const std::int64_t expected_ints[] = {0, 255, 65535, -1, 2147483647, -2147483648LL, 1LL << 40, -(1LL << 40)};
        const auto &ints = items(entry(root, "ints"));
        ASSERT_EQ(ints.size(), 8u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(ints[i].kind, Kind::Int);
            EXPECT_EQ(ints[i].integer, expected_ints[i]) << i;
        }
        const auto &floats = items(entry(root, "floats"));
        EXPECT_EQ(floats[0].real, 1.5);
        // -0.0 and 0.0 compare equal, so only the sign bit can tell them apart.
        EXPECT_TRUE(std::signbit(floats[1].real));
        EXPECT_EQ(floats[2].real, 1e300);
        // In protocol 0 a newline ends the text argument, so the newline and backslash are stored
        // escaped there and the reader has to undo that.
        EXPECT_EQ(entry(root, "text").text, "h\xc3\xa9llo\n\\ \xe2\x98\x83");
        const auto &tuples = items(entry(root, "tuples"));
        // Tuple n holds n items. From protocol 2 on, pickle has separate opcodes for up to three
        // items, while four need a mark.
        for (std::size_t n = 0; n < 5; ++n) {
            EXPECT_EQ(tuples[n].kind, Kind::Tuple);
            EXPECT_EQ(items(tuples[n]).size(), n);
        }
        EXPECT_EQ(items(tuples[4])[3].integer, 4);
        const auto &nested = items(entry(entry(root, "nested"), "inner"));
        EXPECT_EQ(nested[0].kind, Kind::List);
        EXPECT_EQ(nested[1].kind, Kind::Dict);
        // Pickle has opcodes for bytes only from protocol 3 on. Older protocols express them
        // through a call to a global, which this reader refuses.
        if (protocol >= 3) {
            EXPECT_EQ(entry(root, "bytes").kind, Kind::Bytes);
            // The explicit length is needed because the first byte is zero and would otherwise end
            // the string.
            EXPECT_EQ(entry(root, "bytes").text, std::string("\x00\xff", 2));
        }
    }
}

TEST(PickleReader, HugeIntegersAreApproximated) {
    auto loaded = pickle_loads(fixture("big_int.pkl"));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->kind, Kind::Float);
    // 2^70 does not fit in 64 bits, but as a power of two it is exact in a double, so comparing
    // with == is sound.
    EXPECT_EQ(loaded->real, std::ldexp(1.0, 70));
}

TEST(PickleReader, MalformedAndForbiddenStreams) {
    struct Case {
        std::string stream;
        const char *message_part;
    };
    // The streams must not contain zero bytes, since a string built from a plain literal stops at
    // the first one. Both streams that name a global expect the word "global", so they must be
    // refused at the name, before any call opcode is reached. The X case announces 2147483647
    // bytes of text while a single byte follows.
    const Case cases[] = {
        {"", "unexpected end"},
        {"\x80\x04", "unexpected end"},
        {"\x80\x09.", "protocol"},
        {"cos\nsystem\n(S'echo'\ntR.", "global"},
        {"\x80\x04\x8c\x02os\x8c\x06system\x93.", "global"},
        {"(tR.", "object construction"},
        {"}(tb.", "object construction"},
        {"a.", "underflow"},
        {"t.", "mark"},
        {"h\x05.", "memo"},
        {"X\xff\xff\xff\x7f.", "unexpected end"},
        {"K\x01K\x02s.", "wrong type"},
        {"F1.5x\n.", "invalid float"},
        {"\xfe.", "unknown opcode"},
        {".", "empty stack"},
    };
    for (const auto &c : cases) {
        auto loaded = pickle_loads(c.stream);
        ASSERT_FALSE(loaded.ok()) << c.stream;
        EXPECT_NE(loaded.error().find(c.message_part), std::string::npos) << loaded.error();
    }
}

TEST(PickleReader, DeepNestingAndRandomBytesAreSafe) {
    std::string deep = "\x80\x02";
    // Pushes 200,000 empty lists; the 199,999 appends then put each list into the one below it,
    // leaving one value on the stack. Code that recursed once per level, in loading or in freeing
    // the result, could run out of call stack.
    for (int i = 0; i < 200000; ++i) deep += "]";
    for (int i = 0; i < 199999; ++i) deep += "a";
    deep += ".";
    auto loaded = pickle_loads(deep);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->kind, Kind::List);

    // The fixed seed makes every run try the same streams, so a failing round can be repeated.
    std::mt19937 random(3);
    const std::string alphabet = "()]}atdlesuKMJqhrpg.012NXGI\n\x80\x85\x86\x87\x88\x8c\x94\x95";
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> stream(random() % 40);
        // About two bytes in three come from the alphabet, so that streams get further than the
        // first unknown opcode. The results are dropped: what matters is that both calls return,
        // whatever the bytes, including for an empty stream.
        for (auto &b : stream) b = random() % 3 ? alphabet[random() % alphabet.size()] : random();
        (void)pickle_loads(stream);
        (void)Pedestals::from_bytes(stream, small_board);
    }
}

TEST(Gzip, FirstMemberOnlyAndBrokenStreams) {
    auto two = gunzip_first_member(fixture("pedestals_two_members.pkl.gz"), small_board.decompressed_bytes);
    ASSERT_TRUE(two.ok()) << two.error();
    // A complete pickle ends with its stop opcode, the full stop.
    EXPECT_EQ(two->back(), '.');
    auto whole = fixture("pedestals_p2.pkl.gz");
    // The gzip trailer takes 8 bytes, so cutting 9 also removes the last byte of the compressed
    // data. The span only refers to the vector, which must outlive it.
    const auto truncated = std::span(whole).first(whole.size() - 9);
    EXPECT_FALSE(gunzip_first_member(truncated, small_board.decompressed_bytes).ok());
    std::vector<std::uint8_t> not_gzip{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(gunzip_first_member(not_gzip, small_board.decompressed_bytes).ok());
}

TEST(Pedestals, ReadsTheTableAtEveryProtocol) {
    for (int protocol = 0; protocol <= 5; ++protocol) {
        const auto file = fixture("pedestals_p" + std::to_string(protocol) + ".pkl.gz");
        auto pedestals = Pedestals::from_bytes(file, small_board);
        ASSERT_TRUE(pedestals.ok()) << protocol << ": " << pedestals.error().detail;
        ASSERT_EQ(pedestals->data.size(), 2u);
        // Windows keep their own lengths, here 3 and 2 samples. The values are exact in binary, so
        // the vectors can be compared directly.
        EXPECT_EQ(pedestals->data[0][0], (std::vector<float>{1.0f, 2.0f, 3.5f}));
        EXPECT_EQ(pedestals->data[0][1], (std::vector<float>{4.0f, 5.0f}));
        EXPECT_EQ(pedestals->data[1][0], (std::vector<float>{-1.5f}));
    }
    auto shared = Pedestals::from_bytes(fixture("pedestals_shared.pkl.gz"), small_board);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->data[0][1], (std::vector<float>{7.0f, 8.0f}));
    auto tuple = Pedestals::from_bytes(fixture("pedestals_tuple.pkl.gz"), small_board);
    ASSERT_TRUE(tuple.ok()) << tuple.error().detail;
    EXPECT_EQ(tuple->data[0][0], (std::vector<float>{1.0f, 2.0f}));
}

TEST(Pedestals, RejectsStreamsWithoutAPlainTable) {
    // The last name is a bare pickle without gzip compression, so it fails before any pickle is
    // read.
    for (auto name : {"pedestals_no_data.pkl.gz", "pedestals_global.pkl.gz", "values_p4.pkl"}) {
        auto pedestals = Pedestals::from_bytes(fixture(name), small_board);
        EXPECT_FALSE(pedestals.ok()) << name;
    }
    const auto global = Pedestals::from_bytes(fixture("pedestals_global.pkl.gz"), small_board);
    EXPECT_NE(global.error().detail.find("global"), std::string::npos);
}

TEST(CalibrationLimits, FollowTheSampleCellsBetweenFloorAndCeiling) {
    struct Case {
        std::uint64_t channels, windows, samples;
        std::uint64_t bytes, values;
    };
    constexpr std::uint64_t mib = 1 << 20;
    // The bounds between floor and ceiling are 64 bytes and 4 values per cell: 8 x 512 x 1024 is 4
    // Mi cells, giving 256 MiB and 16 Mi values. For 32 Mi cells the bytes would be 2 GiB and are
    // cut to 1024 MiB, while 128 Mi values still fit. In the last case the product is 2^81, which
    // would wrap to 0 in 64 bits and wrongly give the floors.
    const Case cases[] = {
        {4, 64, 64, 16 * mib, mib},                         // small board: the floors
        {0, 64, 64, 16 * mib, mib},                         // no channels
        {8, 512, 1024, 256 * mib, 16 * mib},                // 4 Mi cells
        {32, 1024, 1024, 1024 * mib, 128 * mib},            // 32 Mi cells: the size ceiling
        {1ULL << 40, 1ULL << 40, 2, 1024 * mib, 256 * mib}, // the product overflows: both ceilings
    };
    for (const auto &c : cases) {
        const auto limits = CalibrationLimits::for_board({c.channels, c.windows, c.samples});
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.windows) + " x " +
                     std::to_string(c.samples));
        EXPECT_EQ(limits.decompressed_bytes, c.bytes);
        EXPECT_EQ(limits.values, c.values);
    }
}

TEST(Gzip, OutputPastTheLimitIsRefused) {
    const auto four_mib = gzip_bomb(4);
    // The limit is inclusive: exactly 4 MiB of output passes, and a limit one byte lower refuses
    // the same input.
    auto whole = gunzip_first_member(four_mib, 4 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), 4u << 20);
    auto refused = gunzip_first_member(four_mib, (4 << 20) - 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("larger than"), std::string::npos) << refused.error();
}

// Each case would take gigabytes if read without the limits; the address space is capped so that a
// reader that ignores them fails here instead of exhausting the machine.
TEST(Pedestals, SmallFilesThatExpandPastTheLimitsAreRefused) {
    // A MiB of text (BINUNICODE8), memoised, then fetched from the memo into a list 10,000 times.
    std::string memo_copies = "\x80\x04\x8d" + std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8) +
                              std::string(1 << 20, 't') + "\x94(";
    // The length 2 is needed to keep the zero byte, which is the memo index. These 10,000 entries
    // alone are far below the limit of 1 Mi values, so the refusal depends on the size of the
    // copied text being counted too.
    for (int i = 0; i < 10000; ++i) memo_copies.append("h\0", 2); // BINGET 0
    // The list opcode gathers everything above the mark. The whole stream is little over 1 MiB, so
    // it passes the decompression limit and has to be stopped by the value limit.
    memo_copies += "l.";
    struct Case {
        const char *name;
        std::vector<std::uint8_t> file;
        const char *message_part;
    };
    const Case cases[] = {
        {"2 MB gzip of 2 GiB", gzip_bomb(2048), "larger than"},
        {"a window shared a million times", fixture("pedestals_shared_lists.pkl.gz"), "more values"},
        {"a MiB of text copied from the memo", gzip(memo_copies), "more values"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Created after the inputs are built, so the cap applies to the reading and not to the
        // making of the files. It is local to the loop body, so each case gets its own.
        AddressSpaceLimit limit(mebibytes(512));
        auto pedestals = Pedestals::from_bytes(c.file, small_board);
        ASSERT_FALSE(pedestals.ok());
        EXPECT_NE(pedestals.error().detail.find(c.message_part), std::string::npos)
            << pedestals.error().detail;
    }
}

namespace {

// Fills channel 0 only; further channels stay as the constructor leaves them.
Waveforms one_channel(std::vector<std::uint16_t> labels, std::vector<float> data, std::size_t channels = 1) {
    Waveforms event(channels);
    event.window_labels[0] = std::move(labels);
    event.data[0] = std::move(data);
    return event;
}

// Gives every sample of every window the same value, so a test can overwrite just the windows it
// cares about.
Pedestals table_with(std::size_t channels, std::size_t windows, std::size_t samples, float value) {
    Pedestals p;
    p.data.assign(channels, std::vector<std::vector<float>>(windows, std::vector<float>(samples, value)));
    return p;
}

} // namespace

TEST(Pedestals, SubtractsByWindowLabelAndPosition) {
    // The order is channels, windows, samples per window. The table below has only 4 of the 64
    // windows, which is enough because only labels that occur in the event are looked up.
    const BoardGeometry params{1, 64, 4};
    auto table = table_with(1, 4, 4, 0);
    table.data[0][2] = {1, 1, 2, 2};
    // Label 2 selects row 2 of the table, whatever the window's place in the event: 10 - 1, 11 -
    // 1, 12 - 2 and 13 - 2 give 9, 10, 10, 11.
    auto event = one_channel({2}, {10, 11, 12, 13});
    ASSERT_TRUE(table.correct(event, params).ok());
    EXPECT_EQ(event.data[0], (std::vector<float>{9, 10, 10, 11}));

    table.data[0][3] = {1, 1, 1, 1};
    table.data[0][0] = {5, 5, 5, 5};
    // The labels are in data order, so samples 0 to 3 use window 3 (10 - 1 = 9) and samples 4 to 7
    // use window 0 (10 - 5 = 5).
    auto two_windows = one_channel({3, 0}, std::vector<float>(8, 10));
    ASSERT_TRUE(table.correct(two_windows, params).ok());
    EXPECT_EQ(two_windows.data[0], (std::vector<float>{9, 9, 9, 9, 5, 5, 5, 5}));
}

TEST(Pedestals, CorrectionFailuresAndSkippedChannels) {
    struct Case {
        const char *name;
        Waveforms event;
        Pedestals table;
        std::uint64_t channels, samples;
        bool ok;
    };
    // Channel 0 stays empty and must be skipped, so that the failure comes from channel 1, which
    // the table lacks.
    auto channel_one_data = one_channel({}, {}, 2);
    channel_one_data.window_labels[1] = {0};
    channel_one_data.data[1] = {1, 2, 3, 4};
    auto labels_without_data = one_channel({5}, {}, 1);
    // The cases that succeed use an empty table, so they pass only if the channel is skipped
    // before any lookup. Valid labels run from 0 to 63, which makes 64 the first one out of range.
    // With 4 samples per window, the ninth sample falls into a third window, but only two labels
    // are given.
    const Case cases[] = {
        {"no channels", one_channel({9}, {1}), Pedestals{}, 0, 4, true},
        {"labels but no data", labels_without_data, Pedestals{}, 1, 4, true},
        {"no labels", one_channel({}, {1, 2}), Pedestals{}, 1, 4, true},
        {"table lacks channel 1", channel_one_data, table_with(1, 64, 4, 0), 2, 4, false},
        {"label 64 of 64 windows", one_channel({64}, {1, 2, 3, 4}), table_with(1, 64, 4, 0), 1, 4, false},
        {"ninth sample has no label", one_channel({0, 1}, std::vector<float>(9, 1)), table_with(1, 64, 4, 0), 1, 4, false},
        {"pedestal window too short", one_channel({0}, {1, 2, 3, 4}), table_with(1, 64, 3, 0), 1, 4, false},
        {"zero samples per window", one_channel({0}, {1}), table_with(1, 64, 4, 0), 1, 0, false},
        {"fewer label lists than channels", Waveforms(1), table_with(2, 1, 1, 0), 2, 4, false},
    };
    // Iterates by copy because correct() changes the event in place and the cases are const.
    for (auto c : cases) {
        const BoardGeometry params{c.channels, 64, c.samples};
        EXPECT_EQ(c.table.correct(c.event, params).ok(), c.ok) << c.name;
    }
}

TEST(Pedestals, CorrectedStreamYieldsFailuresInPlaceOfEvents) {
    // A minimal event source: next() hands out copies in order, then an empty optional once the
    // events run out.
    struct Source {
        std::vector<Waveforms> events;
        std::size_t at = 0;
        std::optional<Waveforms> next() { return at < events.size() ? std::optional(events[at++]) : std::nullopt; }
    };
    Corrections corrections(BoardGeometry{1, 64, 2});
    // Two windows of two samples, all 1, so labels 0 and 1 can be corrected and label 7 cannot.
    corrections.pedestals(table_with(1, 2, 2, 1));
    Corrected stream(Source{{one_channel({0}, {5, 6}), one_channel({7}, {5, 6}), one_channel({1}, {3, 3})}}, corrections);
    auto first = stream.next();
    // There are two layers to check: an empty optional means the stream has ended, while a result
    // that is not ok means that this one event failed.
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ((*first)->data[0], (std::vector<float>{4, 5}));
    auto second = stream.next();
    ASSERT_TRUE(second && !second->ok());
    auto third = stream.next();
    // The failed event takes up one place in the stream and does not end it, so the third event
    // still arrives.
    ASSERT_TRUE(third && third->ok());
    EXPECT_FALSE(stream.next());
}
