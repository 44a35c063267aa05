/*
 * Decodes raw events of each board model and checks samples, window labels, time axis, timing and
 * the error given for malformed input. Bytes come from the event builders and parameters from
 * make_params; the local decode_event turns those into board parameters and then decodes, so an
 * error of either step reaches the test in the same way. Tests that call velk::decode_event or
 * decode_event_into prepare the board parameters themselves. Later tests compare the model table
 * with what the decoders do, read extra parameter values, and decode several events into one
 * reused object.
 */
#include "event_builder.hpp"
#include "model_events.hpp"
#include "export/board_params_of.hpp"
#include "parsing/board_model.hpp"
#include "parsing/extra_values.hpp"
#include "parsing/time_axis.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

using namespace velk;

namespace {

// A failure to make the board parameters returns before any decoding. The inner call is qualified
// because this wrapper shares its name and differs in taking stored parameters.
Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const Params &params) {
    auto board = board_params_of(params);
    if (!board) return fail(board.error());
    return velk::decode_event(raw, *board);
}

std::vector<std::uint16_t> iota_u16(std::uint16_t from, std::size_t count) {
    std::vector<std::uint16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(from + i);
    return out;
}

} // namespace

TEST(Brevanv3, DecodesFourChannelsOfTwoWindows) {
    auto params = make_params("brevanv3", 4, 64, 64);
    auto raw = brevanv3_event(4, {10, 11}, 64);
    ASSERT_EQ(raw.bytes.size(), 1052u);
    auto event = decode_event(raw.bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    // Sample s of channel c is c * 1000 + s in each window. Index 64 opens the second window, so
    // the value falls back to c * 1000 while the time axis runs on to 127; channel 2 ends at 2063.
    for (unsigned c = 0; c < 4; ++c) {
        ASSERT_EQ(event->waves.data[c].size(), 128u);
        EXPECT_EQ(event->waves.data[c][0], float(c * 1000));
        EXPECT_EQ(event->waves.data[c][64], float(c * 1000));
        EXPECT_EQ(event->waves.data[c][127], float(c * 1000 + 63));
        EXPECT_EQ(event->waves.window_labels[c], (std::vector<std::uint16_t>{10, 11}));
        EXPECT_EQ(event->waves.time[c], iota_u16(0, 128));
    }
}

TEST(Brevanv3, LengthsAndParametersWithoutAMatchingGeometry) {
    auto params = make_params("brevanv3", 4, 64, 64);
    // Two bytes short of the 1052 that four channels and two windows take.
    std::vector<std::uint8_t> short_event(1050, 0);
    EXPECT_EQ(decode_event(short_event, params).error(), ParsingError::UnexpectedLength);
    // With a window count of 1, neither the two-window event nor the one-window event is accepted,
    // so the configured window count matters to the result as well as the event's own length.
    auto one_window = make_params("brevanv3", 4, 1, 64);
    EXPECT_EQ(decode_event(brevanv3_event(4, {0, 1}, 64).bytes, one_window).error(), ParsingError::UnexpectedLength);
    EXPECT_EQ(decode_event(brevanv3_event(4, {0}, 64).bytes, one_window).error(), ParsingError::UnexpectedLength);
}

TEST(Brevanv3, FewerChannelsThanConfiguredLeaveTheOthersEmpty) {
    auto params = make_params("brevanv3", 4, 64, 8);
    // Three windows of 8 samples give 24 times, and the labels 63, 0, 1 wrap at 64 windows without
    // a gap. The lists of the two absent channels still exist, so any configured channel can be
    // indexed.
    auto event = decode_event(brevanv3_event(2, {63, 0, 1}, 8).bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->waves.window_labels[1], (std::vector<std::uint16_t>{63, 0, 1}));
    EXPECT_EQ(event->waves.time[1], iota_u16(0, 24));
    EXPECT_TRUE(event->waves.data[2].empty());
    EXPECT_TRUE(event->waves.time[3].empty());
}

TEST(Brevanv3, ChannelFieldBeyondTheChannelCountIsRejected) {
    // The mask 0x1C00 is three bits wide, so the field can hold values up to 7 although the board
    // has only four channels. Such a value must be refused, since the channel lists have no place
    // for it.
    auto params = make_params("brevanv3", 4, 64, 64, "  chanmask: 0x1C00\n");
    EXPECT_EQ(decode_event(brevanv3_event(4, {1, 2}, 64, 4).bytes, params).error(), ParsingError::InvalidChannel);
}

TEST(Decoders, EmptyAndOddLengthEvents) {
    struct Case {
        const char *model;
        ParsingError empty, three_bytes;
    };
    // The models differ on an event without bytes: four report missing data, dovrel a wrong
    // length, and sarnelv1_evalr2 below accepts it. Three bytes fail for all six, being no whole
    // number of 16-bit words.
    const Case cases[] = {
        {"brevanv3", ParsingError::MissingData, ParsingError::UnexpectedLength},
        {"tiskv3", ParsingError::MissingData, ParsingError::UnexpectedLength},
        {"pelmv2", ParsingError::MissingData, ParsingError::UnexpectedLength},
        {"pelmix_pelm", ParsingError::MissingData, ParsingError::UnexpectedLength},
        {"dovrel", ParsingError::UnexpectedLength, ParsingError::UnexpectedLength},
    };
    std::vector<std::uint8_t> empty, three{1, 2, 3};
    for (const auto &c : cases) {
        auto params = make_params(c.model, 4, 64, 4);
        EXPECT_EQ(decode_event(empty, params).error(), c.empty) << c.model;
        EXPECT_EQ(decode_event(three, params).error(), c.three_bytes) << c.model;
    }
    auto sarnel = make_params("sarnelv1_evalr2", 4, 64, 4);
    EXPECT_TRUE(decode_event(empty, sarnel).ok());
    EXPECT_EQ(decode_event(three, sarnel).error(), ParsingError::UnexpectedLength);
}

TEST(Decoders, DispatchIsByExactModelName) {
    std::vector<std::uint8_t> raw(10, 0);
    // A capital letter, a trailing space kept by the inner quotes, or a name without its suffix is
    // enough to make the model unknown.
    for (auto name : {"Brevanv3", "'brevanv3 '", "pelmix", "sarnelv1", "''"}) {
        EXPECT_EQ(decode_event(raw, make_params(name, 4, 64, 4)).error(), ParsingError::UnsupportedModel) << name;
    }
    // Both chip kinds of a pelmix board are read by one decoder.
    EventBuilder chip;
    pelmix_chip(chip, 0, {{0, 5}, {1, 6}}, 2, 10);
    auto pelm = decode_event(chip.bytes, make_params("pelmix_pelm", 4, 64, 2));
    auto tisk = decode_event(chip.bytes, make_params("pelmix_tisk", 4, 64, 2));
    ASSERT_TRUE(pelm.ok() && tisk.ok());
    EXPECT_EQ(pelm->waves.data, tisk->waves.data);
    EXPECT_EQ(pelm->waves.window_labels, tisk->waves.window_labels);
    EXPECT_EQ(display(ParsingError::UnsupportedModel), "data is from an unsupported board model");
}

TEST(TimeAxis, WrapOfTheWindowCounter) {
    Waveforms event(1);
    // Window 62 is the reference. Label 63 lies one window later and label 0 lies 0 - 62 + 64 = 2
    // later, so the windows start at 0, 4 and 8 and the 12 times have no gap.
    event.window_labels[0] = {62, 63, 0};
    ASSERT_TRUE(set_time_axis(event, 1, 64, 4).ok());
    EXPECT_EQ(event.time[0], iota_u16(0, 12));
    Waveforms too_few(1);
    // The event has lists for one channel while two are asked for.
    EXPECT_EQ(set_time_axis(too_few, 2, 64, 4).error(), ParsingError::MissingData);
}

TEST(Tiskv3, TimingFromTheFirstThreeBytes) {
    auto params = make_params("tiskv3", 4, 64, 2);
    // The bytes 0x01, 0x02, 0x03 give 0x010023, with the third byte in the lowest digit. A third
    // byte of 0xFF adds nothing, which leaves 0x010020.
    EXPECT_EQ(decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0xFF).bytes, params)->event_timing, 0x010020u);
    EXPECT_EQ(decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0x03).bytes, params)->event_timing, 0x010023u);
}

TEST(Tiskv3, RowsOfPresentChannelsAlternate) {
    auto params = make_params("tiskv3", 4, 64, 2);
    auto event = decode_event(tiskv3_event({{3, 5}, {1, 5}, {3, 6}, {1, 6}}, 2).bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    // Sorted channels are 1 and 3: channel 1 owns rows 0 and 2, channel 3 rows 1 and 3.
    EXPECT_EQ(event->waves.window_labels[1], (std::vector<std::uint16_t>{5, 6}));
    // The builder's samples are channel * 100 + window * 10 + index. The 350 under channel 1
    // therefore comes from a row marked channel 3: a row's place decides its owner, not the
    // channel number it carries.
    EXPECT_EQ(event->waves.data[1], (std::vector<float>{350, 351, 360, 361}));
    EXPECT_EQ(event->waves.data[3], (std::vector<float>{150, 151, 160, 161}));
    EXPECT_EQ(event->waves.time[3], iota_u16(0, 4));
    EXPECT_TRUE(event->waves.data[0].empty());
}

TEST(Tiskv3, LengthAndChannelChecks) {
    auto params = make_params("tiskv3", 4, 64, 2);
    std::vector<std::uint8_t> two{1, 2};
    EXPECT_EQ(decode_event(two, params).error(), ParsingError::UnexpectedLength);
    auto raw = tiskv3_event({{0, 1}}, 2).bytes;
    // One more 16-bit word after a valid event is enough to make its length wrong.
    raw.push_back(0);
    raw.push_back(0);
    EXPECT_EQ(decode_event(raw, params).error(), ParsingError::UnexpectedLength);
    // The three bits of 0x0E00 let the field hold 4, one past the last of four channels.
    auto wide = make_params("tiskv3", 4, 64, 2, "  chanmask: 0x0E00\n");
    EXPECT_EQ(decode_event(tiskv3_event({{4, 1}}, 2).bytes, wide).error(), ParsingError::InvalidChannel);
}

TEST(Pelmix, ChipSegmentsMapToChannelsPerChip) {
    // 4 channels on 2 chips; 3 chip header words, window blocks of (header, 2 samples).
    auto params = make_params("pelmix_tisk", 4, 256, 2);
    // A chip's number stands in the top digit of its first word, and 0xFFFF ends its segment. With
    // two channels per chip, channel 0 of chip 1 becomes 1 * 2 + 0 = 2. Samples keep their low 12
    // bits, so 0x1ABC is read as 0xABC.
    EventBuilder e;
    e.word(0x0000).word(0).word(0);                  // chip 0
    e.word(0x0105).word(0x1ABC).word(0x0002);        // channel 1, window 5
    e.word(0xFFFF);
    e.word(0x1000).word(0).word(0);                  // chip 1
    e.word(0x0007).word(0x0003).word(0x0004);        // channel 0 of chip 1 = 2, window 7
    e.word(0x0008).word(0x0005).word(0x0006);        // window 8
    e.word(0xFFFF);                                  // last word, dropped
    auto event = decode_event(e.bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->waves.window_labels[1], (std::vector<std::uint16_t>{5}));
    EXPECT_EQ(event->waves.data[1], (std::vector<float>{0xABC, 2}));
    EXPECT_EQ(event->waves.window_labels[2], (std::vector<std::uint16_t>{7, 8}));
    EXPECT_EQ(event->waves.data[2], (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(event->waves.time[2], iota_u16(0, 4));
}

TEST(Pelmix, MalformedSegmentsAndParameters) {
    auto params = make_params("pelmix_pelm", 4, 256, 2);
    EventBuilder ragged;
    // After the three chip headers only two words are left before the end, while a window block
    // here takes three: its header and two samples. The next event has headers and no block at
    // all, which is valid.
    ragged.word(0).word(0).word(0).word(0x0001).word(1).word(0xFFFF);
    EXPECT_EQ(decode_event(ragged.bytes, params).error(), ParsingError::UnexpectedLength);
    EventBuilder headers_only;
    headers_only.word(0).word(0).word(0).word(0xFFFF).word(0);
    EXPECT_TRUE(decode_event(headers_only.bytes, params).ok());
    // The channels are shared out among the chips, so a count of zero leaves no way to map them
    // and is refused as a parameter error.
    auto no_chips = make_params("pelmix_pelm", 4, 256, 2, "  num_chips: 0\n");
    EXPECT_EQ(decode_event(headers_only.bytes, no_chips).error(), ParsingError::InvalidParameters);
}

TEST(Sarnelv1, PackagesChannelsTimingAndTimeAxis) {
    auto params = make_params("sarnelv1_evalr2", 4, 64, 32);
    EventBuilder e;
    sarnel_package(e, 1, 63, 0x001, 0x002, 100);
    sarnel_package(e, 1, 0, 0x003, 0x004, 200);
    sarnel_package(e, 2, 62, 0x005, 0x006, 300);
    sarnel_package(e, 2, 7, 0, 0, 0);                // words 4 and 5 zero: skipped
    sarnel_package(e, 3, 5, 0, 0, 1, 36);            // a 36-word piece is no package
    auto event = decode_event(e.bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->waves.window_labels[1], (std::vector<std::uint16_t>{63, 0}));
    // The two timing words are joined with the first moved up by 12 bits: 0x001 and 0x002 give
    // 0x001002. There is one value per window, in the order of the labels.
    EXPECT_EQ(event->window_timing->at(1), (std::vector<std::uint32_t>{0x001002, 0x003004}));
    ASSERT_EQ(event->waves.data[1].size(), 64u);
    EXPECT_EQ(event->waves.data[1][0], 100.0f);
    EXPECT_EQ(event->waves.data[1][32], 200.0f);
    EXPECT_EQ(event->waves.window_labels[2], (std::vector<std::uint16_t>{62}));
    EXPECT_TRUE(event->waves.data[3].empty());
    // Reference window 62: channel 1 starts one window later and wraps to 2; channel 2 starts at 0.
    EXPECT_EQ(event->waves.time[1], iota_u16(32, 64));
    EXPECT_EQ(event->waves.time[2], iota_u16(0, 32));
}

TEST(Sarnelv1, PackageLengthMustHoldHeadersAndSamples) {
    EventBuilder e;
    sarnel_package(e, 1, 1, 1, 1, 1);
    sarnel_package(e, 1, 2, 1, 1, 1);
    // A length of 35 words leaves only 3 beside the 32 samples, too few for the rest of a package.
    for (auto extra : {"  package_len: 0\n", "  package_len: 35\n"}) {
        EXPECT_EQ(decode_event(e.bytes, make_params("sarnelv1_evalr2", 4, 64, 32, extra)).error(),
                  ParsingError::InvalidParameters);
    }
    // The packages end with the default stop word, so under another one none is recognised, yet
    // decoding succeeds with empty channels. A text that is not hex falls back to the default, and
    // both packages, 2 * 32 samples, are read again.
    auto custom_stop = make_params("sarnelv1_evalr2", 4, 64, 32, "  stop_word: ABCD\n");
    EXPECT_TRUE(decode_event(e.bytes, custom_stop)->waves.data[1].empty());
    auto bad_stop = make_params("sarnelv1_evalr2", 4, 64, 32, "  stop_word: nothex\n");
    EXPECT_EQ(decode_event(e.bytes, bad_stop)->waves.data[1].size(), 64u);
}

TEST(Dovrel, ChipPackagesOfFourChannelBlocks) {
    const unsigned samples = 3;
    auto params = make_params("dovrel", 8, 64, samples);
    EventBuilder e;
    for (std::uint16_t chip : {0, 1}) {
        e.word(chip).words(6, 0x1111);                       // 7 header words
        for (std::uint16_t ch = 0; ch < 4; ++ch) {
            e.word(static_cast<std::uint16_t>(10 + ch)).word(ch);  // window label, channel in chip
            // Channel 2 of chip 1 becomes 1 * 4 + 2 = 6, with label 12 and samples from 1 * 100 +
            // 2 * 10 = 120. With only four channels configured, chip 1 has nowhere to go, hence
            // the last error.
            for (unsigned s = 0; s < samples; ++s) e.word(static_cast<std::uint16_t>(chip * 100 + ch * 10 + s));
        }
        e.word(0x2222).word(0x3333);                         // footer and closing word
    }
    e.word(0).word(0);                                       // 4 trailing bytes, not read
    auto event = decode_event(e.bytes, params);
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->waves.window_labels[6], (std::vector<std::uint16_t>{12}));
    EXPECT_EQ(event->waves.data[6], (std::vector<float>{120, 121, 122}));
    EXPECT_EQ(event->waves.time[6], iota_u16(0, 3));
    auto four_channels = make_params("dovrel", 4, 64, samples);
    EXPECT_EQ(decode_event(e.bytes, four_channels).error(), ParsingError::InvalidChannel);
}

TEST(Decoders, ArbitraryBytesNeverCrashAndKeepListsConsistent) {
    std::mt19937 random(7);
    const char *models[] = {"brevanv3", "tiskv3", "pelmv2", "pelmix_pelm", "sarnelv1_evalr2", "dovrel"};
    // These parameters push the decoders to their limits: header counts of zero, a short package
    // length, and shifts of 40 and 99, which exceed the width of a 32-bit value, where a plain C++
    // shift is undefined.
    const char *extras[] = {"", "  n_event_headers: 0\n  n_footer_words: 0\n  n_footers: 0\n",
                            "  n_window_headers: 0\n  n_chip_headers: 0\n  package_len: 6\n",
                            "  n_channel_headers: 0\n  chan_shift: 40\n  timing_shift: 99\n"};
    int decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::uint8_t> raw(random() % 600);
        // About a quarter of the bytes or slightly more are 0xFF, so the word 0xFFFF, which ends a
        // segment in pelmix data, turns up often.
        for (auto &b : raw) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF : random());
        auto params = make_params(models[round % 6], 1 + random() % 8, random() % 70, random() % 9, extras[round % 4]);
        auto event = decode_event(raw, params);
        if (!event) continue;
        ++decoded;
        for (std::size_t c = 0; c < event->waves.data.size(); ++c) {
            // Noise may be rejected, but an event that decodes must have one time for each sample
            // of each labelled window, even when samples is 0.
            EXPECT_EQ(event->waves.time[c].size(), event->waves.window_labels[c].size() * params.samples);
        }
    }
    // If nothing decoded, the check in the loop would never have run.
    EXPECT_GT(decoded, 0);
}

// A valid event of each model, of 4 channels (8 for dovrel) of 2 samples per window.
std::vector<std::pair<const ModelRow *, EventBuilder>> an_event_of_each_model() {
    EventBuilder pelmix, sarnel, dovrel;
    pelmix_chip(pelmix, 0, {{0, 5}, {1, 5}}, 2, 10);
    // The last argument makes packages of 7 words for two samples, so they can only be read with a
    // package_len of 7.
    for (std::uint16_t channel = 0; channel < 4; ++channel) sarnel_package(sarnel, channel, 3, 1, 2, 7, 7);
    for (std::uint16_t chip : {0, 1}) dovrel_chip(dovrel, chip, 4, 2, 100);
    dovrel.word(0).word(0);
    const std::pair<const char *, EventBuilder> events[] = {
        {"brevanv3", brevanv3_event(4, {10, 11}, 2)},
        {"tiskv3", tiskv3_event({{0, 1}, {1, 1}}, 2)},
        {"pelmv2", tiskv3_event({{0, 1}, {1, 1}}, 2)},
        {"pelmix_pelm", pelmix},
        {"pelmix_tisk", pelmix},
        {"sarnelv1_evalr2", sarnel},
        {"dovrel", dovrel},
    };
    std::vector<std::pair<const ModelRow *, EventBuilder>> each;
    // find_model gives null for a name that is not in the table, so users must check the row
    // before reading it.
    for (const auto &[name, event] : events) each.emplace_back(find_model(name), event);
    return each;
}

TEST(ModelTable, EveryRowIsFoundByItsExactNameOnly) {
    std::string names;
    for (const ModelRow *model : supported_models()) {
        EXPECT_EQ(find_model(model->name), model) << model->name;
        // Three near misses are made from each name: first letter in upper case, a space added,
        // and the first letter dropped. All lookups by name must refuse them alike, or a board
        // could be cut by one rule and decoded by another.
        std::string upper(model->name);
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        for (const auto &other : {upper, std::string(model->name) + " ", std::string(model->name.substr(1))}) {
            EXPECT_EQ(find_model(other), nullptr) << other;
            EXPECT_EQ(board_params(other, {4, 64, 4}, {}).error(), ParsingError::UnsupportedModel) << other;
            EXPECT_EQ(fragment_joiner(other, 1 << 20), nullptr) << other;
        }
        names += (names.empty() ? "" : ", ") + std::string(model->name);
    }
    EXPECT_EQ(supported_model_names(), names);
    EXPECT_NE(unsupported_model_text("nosuchboard").find(names), std::string::npos);
}

TEST(ModelTable, EveryRowsTimingAndJoinerAreWhatItsModelDoes) {
    const auto events = an_event_of_each_model();
    ASSERT_EQ(events.size(), supported_models().size()); // a new model adds its event here
    for (const auto &[model, event] : events) {
        ASSERT_NE(model, nullptr);
        // The dovrel event holds two chips of four channels, so it needs eight.
        const BoardGeometry geometry{model->name == "dovrel" ? 8u : 4u, 64, 2};
        const ExtraValue package_len[] = {{"package_len", 7, "7"}};
        // Given the row itself, board_params needs no lookup and its value is passed straight on;
        // given a name, it returns a result that can hold UnsupportedModel.
        auto decoded = velk::decode_event(event.bytes, board_params(*model, geometry, package_len));
        ASSERT_TRUE(decoded.ok()) << model->name << ": " << display(decoded.error());
        EXPECT_FALSE(decoded->waves.data.at(1).empty()) << model->name;
        // The comparison works in both directions: timing must be present where the row announces
        // it and absent where it does not, so a model without timing must leave both fields unset.
        EXPECT_EQ(decoded->event_timing.has_value(), model->timing == EventTiming::PerEvent) << model->name;
        EXPECT_EQ(decoded->window_timing.has_value(), model->timing == EventTiming::PerWindow) << model->name;
        // The packager gets the row's joiner, for events of the size it gives.
        auto joiner = fragment_joiner(model->name, 1 << 20);
        EXPECT_EQ(joiner != nullptr, model->joiner != nullptr) << model->name;
        if (joiner) {
            EXPECT_FALSE(joiner->building()) << model->name;
        }
    }
}

TEST(ExtraValues, TheFirstOfAKeyInItsFormOrTheDefault) {
    const ExtraValue extra[] = {
        {"chanmask", 0x1C00, "0x1C00"},
        {"chanmask", 0x0400, "0x0400"},      // a later duplicate is not read
        {"windmask", std::nullopt, "wide"}, // not a number: the default
        {"stop_word", std::nullopt, "ABCD"},
        {"wide", 0x12345, "0x12345"},
    };
    EXPECT_EQ(extra_u16(extra, "chanmask", 0x0C00), 0x1C00);
    EXPECT_EQ(extra_u16(extra, "windmask", 0x03FE), 0x03FE);
    EXPECT_EQ(extra_unsigned(extra, "n_event_headers", 3), 3u);
    // ABCD has no number form, so the hex reader works from the text. The text of windmask below
    // is no hex either, and the default comes back.
    EXPECT_EQ(extra_hex_u16(extra, "stop_word", 0xFA5A), 0xABCD);
    EXPECT_EQ(extra_u16(extra, "wide", 0), 0x2345); // a mask's low 16 bits
    EXPECT_EQ(extra_hex_u16(extra, "windmask", 0xFA5A), 0xFA5A);
    // A custom stop word and channel mask reach the decoders.
    EventBuilder e;
    sarnel_package(e, 1, 1, 1, 1, 1);
    sarnel_package(e, 1, 2, 1, 1, 1);
    const ExtraValue stop[] = {{"stop_word", std::nullopt, "ABCD"}};
    EXPECT_TRUE(velk::decode_event(e.bytes, *board_params("sarnelv1_evalr2", {4, 64, 32}, stop))->waves.data[1].empty());
    EXPECT_EQ(velk::decode_event(e.bytes, *board_params("sarnelv1_evalr2", {4, 64, 32}, {}))->waves.data[1].size(), 64u);
    // The first chanmask, 0x1C00, is three bits wide and lets a channel number past the fourth
    // reach the decoder's check.
    EXPECT_EQ(velk::decode_event(brevanv3_event(4, {1, 2}, 64, 4).bytes, *board_params("brevanv3", {4, 64, 64}, extra)).error(),
              ParsingError::InvalidChannel);
}

TEST(BoardParams, FromStoredMetadata) {
    auto params = make_params("sarnelv1_evalr2", 2, 64, 32,
                              "  stop_word: \"FA5B\"\n  package_len: \"40\"\n  chanmask: 0x7\n  ? [1, 2]\n  : 3\n");
    // The values keep the order of the metadata, which the indexes below rely on.
    auto extra = extra_values_of(params);
    ASSERT_EQ(extra.size(), 3u); // the sequence key is no parameter name
    EXPECT_EQ(extra[0].number, std::nullopt);
    EXPECT_EQ(extra[0].text, "FA5B");
    EXPECT_EQ(extra[1].number, std::nullopt); // quoted: text, not a number
    EXPECT_EQ(extra[2].number, 7u);
    EXPECT_EQ(extra_hex_u16(extra, "stop_word", 0xFA5A), 0xFA5B);
    // The quoted "40" has no number, so the default 37 is returned, whereas the quoted stop word
    // above is still usable because it is read as hex text.
    EXPECT_EQ(extra_unsigned(extra, "package_len", 37), 37u);
    EXPECT_EQ(extra_u16(extra, "chanmask", 0x3F), 7);
}

TEST(Decoders, DecodedEventCarriesTheModelsTiming) {
    auto tisk = decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0x03).bytes, make_params("tiskv3", 4, 64, 2));
    ASSERT_TRUE(tisk.ok());
    EXPECT_EQ(tisk->event_timing, 0x010023u);
    EXPECT_FALSE(tisk->window_timing);
    auto pelm = decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0xFF).bytes, make_params("pelmv2", 4, 64, 2));
    // The third byte is 0xFF here and adds nothing, as it does for tiskv3.
    EXPECT_EQ(pelm->event_timing, 0x010020u);
    auto brevan = decode_event(brevanv3_event(4, {10, 11}, 64).bytes, make_params("brevanv3", 4, 64, 64));
    ASSERT_TRUE(brevan.ok());
    EXPECT_FALSE(brevan->event_timing);
    EXPECT_FALSE(brevan->window_timing);
}

TEST(Decoders, AReusedEventDecodesAsAFreshOne) {
    // Each model's first event holds more channels, windows or timing than its second, and its third
    // does not decode: what a reused event held before must not show in the next one.
    struct Case {
        const char *model;
        unsigned channels, samples;
        EventBuilder first, second;
    };
    // The second events are chosen to leave gaps where the first had data. The single pelmix chip
    // fills only channel 2, the single sarnel package only channel 3, and the single dovrel chip
    // only channels 4 to 7, so leftovers in other channels would show.
    EventBuilder pelmix_two_chips, pelmix_one_chip, sarnel_three, sarnel_one, dovrel_two, dovrel_one;
    pelmix_chip(pelmix_two_chips, 0, {{0, 5}, {1, 6}, {0, 7}}, 2, 10);
    pelmix_chip(pelmix_two_chips, 1, {{1, 8}}, 2, 20);
    pelmix_chip(pelmix_one_chip, 1, {{0, 9}}, 2, 30);
    sarnel_package(sarnel_three, 1, 63, 0x001, 0x002, 100);
    sarnel_package(sarnel_three, 1, 0, 0x003, 0x004, 200);
    sarnel_package(sarnel_three, 2, 62, 0x005, 0x006, 300);
    sarnel_package(sarnel_one, 3, 5, 0x007, 0x008, 400);
    for (std::uint16_t chip : {0, 1}) dovrel_chip(dovrel_two, chip, static_cast<std::uint16_t>(10 + chip), 3, 100);
    dovrel_two.word(0).word(0);
    dovrel_chip(dovrel_one, 1, 20, 3, 200);
    dovrel_one.word(0).word(0);
    const Case cases[] = {
        {"brevanv3", 4, 8, brevanv3_event(4, {62, 63, 0}, 8), brevanv3_event(2, {7, 8}, 8, 0xFFFF, 50)},
        {"tiskv3", 4, 2, tiskv3_event({{3, 5}, {1, 5}, {3, 6}, {1, 6}}, 2), tiskv3_event({{2, 9}}, 2, 7, 8, 9)},
        {"pelmv2", 4, 2, tiskv3_event({{0, 1}, {2, 1}}, 2, 1, 2, 0xFF), tiskv3_event({{0, 4}}, 2, 4, 5, 6)},
        {"pelmix_pelm", 4, 2, pelmix_two_chips, pelmix_one_chip},
        {"sarnelv1_evalr2", 4, 32, sarnel_three, sarnel_one},
        {"dovrel", 8, 3, dovrel_two, dovrel_one},
    };
    // Three bytes are rejected by every model in the list.
    const std::vector<std::uint8_t> broken{1, 2, 3};
    for (const auto &c : cases) {
        auto board = board_params_of(make_params(c.model, c.channels, 64, c.samples));
        ASSERT_TRUE(board.ok()) << c.model;
        DecodedEvent reused;
        ASSERT_TRUE(decode_event_into(c.first.bytes, *board, reused).ok()) << c.model;
        // The first pass decodes the smaller event straight after the larger one. The next two
        // passes each follow a failed decode, so they also show that a failure leaves nothing
        // behind that changes a later result.
        for (const auto *next : {&c.second, &c.first, &c.second}) {
            // A new object has no earlier contents, which makes its result the standard for the
            // reused one.
            auto fresh = velk::decode_event(next->bytes, *board);
            ASSERT_TRUE(fresh.ok()) << c.model;
            ASSERT_TRUE(decode_event_into(next->bytes, *board, reused).ok()) << c.model;
            EXPECT_EQ(reused.waves.data, fresh->waves.data) << c.model;
            EXPECT_EQ(reused.waves.window_labels, fresh->waves.window_labels) << c.model;
            EXPECT_EQ(reused.waves.time, fresh->waves.time) << c.model;
            EXPECT_EQ(reused.window_timing, fresh->window_timing) << c.model;
            EXPECT_EQ(reused.event_timing, fresh->event_timing) << c.model;
            EXPECT_FALSE(decode_event_into(broken, *board, reused).ok()) << c.model;
        }
    }
}
