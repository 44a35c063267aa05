/*
 * Checks the decoders that turn one raw board event into samples, window labels, time axes and
 * timing per channel. Events are built word by word or by shared builders, parameters come from
 * make_params, and board_params_of turns these into the typed set each decoder takes. Some tests
 * call a model's parser directly; others go through decode_event, which picks the decoder from the
 * model name. Later tests cover the model table, defaults for extra parameters, random input, and
 * decoding into an event that already holds data.
 */
#include "event_builder.hpp"
#include "model_events.hpp"
#include "export/board_params_of.hpp"
#include "parsing/board_model.hpp"
#include "parsing/decoders.hpp"
#include "parsing/time_axis.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velk;

namespace {

// One event decoded by `parse` into an event of its own.
template <class Event, class Params>
Result<Event, ParsingError> decoded(Result<void, ParsingError> (*parse)(RawEvent, const Params &, Event &), RawEvent raw,
                                    const Params &params) {
    // The event type is deduced from the parser's last argument, so a call names only the parser.
    // On failure the partly filled event is dropped and only the error comes back.
    Event event;
    if (auto parsed = parse(raw, params, event); !parsed) return fail(parsed.error());
    return event;
}

// The typed parameters of `params`' model, as an acquisition's metadata would give them.
template <class Typed> Typed typed(const Params &params) { return std::get<Typed>(board_params_of(params)->decoder); }

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const Params &params) {
    // An unknown model name already fails here, before any byte of the event is looked at, and
    // that error is passed on unchanged.
    auto board = board_params_of(params);
    if (!board) return fail(board.error());
    return velk::decode_event(raw, *board);
}

std::vector<std::uint16_t> iota_u16(std::uint16_t from, std::size_t count) {
    std::vector<std::uint16_t> out(count);
    // The cast wraps past 65535, as a 16-bit time value does.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(from + i);
    return out;
}

} // namespace

TEST(Brevanv3, DecodesFourChannelsOfTwoWindows) {
    auto params = make_params("brevanv3", 4, 64, 64);
    auto raw = brevanv3_event(4, {10, 11}, 64);
    // 1052 bytes are 526 words: 4 channels x 2 windows x 64 samples make 512, and the other 14 are
    // not samples.
    ASSERT_EQ(raw.bytes.size(), 1052u);
    auto event = decoded(parse_brevanv3, raw.bytes, typed<Brevanv3Params>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    for (unsigned c = 0; c < 4; ++c) {
        ASSERT_EQ(event->data[c].size(), 128u);
        // The expected values are channel x 1000 plus the index within the window, so index 64
        // starts again at the base value and index 127 gives base + 63. The time axis does not
        // restart; it runs from 0 to 127 over both windows.
        EXPECT_EQ(event->data[c][0], float(c * 1000));
        EXPECT_EQ(event->data[c][64], float(c * 1000));
        EXPECT_EQ(event->data[c][127], float(c * 1000 + 63));
        EXPECT_EQ(event->window_labels[c], (std::vector<std::uint16_t>{10, 11}));
        EXPECT_EQ(event->time[c], iota_u16(0, 128));
    }
}

TEST(Brevanv3, LengthsAndParametersWithoutAMatchingGeometry) {
    auto params = make_params("brevanv3", 4, 64, 64);
    // One word less than the 1052 bytes of a full two-window event, so the length fits no whole
    // number of windows.
    std::vector<std::uint8_t> short_event(1050, 0);
    EXPECT_EQ(decoded(parse_brevanv3, short_event, typed<Brevanv3Params>(params)).error(), ParsingError::UnexpectedLength);
    // With a window count of 1 in the parameters, the one-window event is refused just like the
    // two-window one.
    auto one_window = make_params("brevanv3", 4, 1, 64);
    EXPECT_EQ(decoded(parse_brevanv3, brevanv3_event(4, {0, 1}, 64).bytes, typed<Brevanv3Params>(one_window)).error(), ParsingError::UnexpectedLength);
    EXPECT_EQ(decoded(parse_brevanv3, brevanv3_event(4, {0}, 64).bytes, typed<Brevanv3Params>(one_window)).error(), ParsingError::UnexpectedLength);
}

TEST(Brevanv3, FewerChannelsThanConfiguredLeaveTheOthersEmpty) {
    auto params = make_params("brevanv3", 4, 64, 8);
    // The event carries 2 of the 4 configured channels, with 3 windows of 8 samples, hence 24 time
    // values. Labels keep their order across the wrap from 63 to 0.
    auto event = decoded(parse_brevanv3, brevanv3_event(2, {63, 0, 1}, 8).bytes, typed<Brevanv3Params>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{63, 0, 1}));
    EXPECT_EQ(event->time[1], iota_u16(0, 24));
    EXPECT_TRUE(event->data[2].empty());
    EXPECT_TRUE(event->time[3].empty());
}

TEST(Brevanv3, ChannelFieldBeyondTheChannelCountIsRejected) {
    // Three mask bits leave room for channel values up to 7, so the field can name a channel that
    // the 4 configured ones do not have.
    auto params = make_params("brevanv3", 4, 64, 64, "  chanmask: 0x1C00\n");
    EXPECT_EQ(decoded(parse_brevanv3, brevanv3_event(4, {1, 2}, 64, 4).bytes, typed<Brevanv3Params>(params)).error(), ParsingError::InvalidChannel);
}

TEST(Decoders, EmptyAndOddLengthEvents) {
    struct Case {
        const char *model;
        ParsingError empty, three_bytes;
    };
    // Dovrel reports an empty event as a wrong length, where the other models in this table report
    // missing data.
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
    // Sarnelv1 stands apart from the table: an empty event simply holds no packages and decodes
    // without error, while an odd byte count still fails.
    auto sarnel = make_params("sarnelv1_evalr2", 4, 64, 4);
    EXPECT_TRUE(decode_event(empty, sarnel).ok());
    EXPECT_EQ(decode_event(three, sarnel).error(), ParsingError::UnexpectedLength);
}

TEST(Decoders, DispatchIsByExactModelName) {
    std::vector<std::uint8_t> raw(10, 0);
    // Wrong case, a trailing space, a name without its suffix and an empty name must each be
    // refused, so no trimming, case folding or prefix match may creep into the lookup.
    for (auto name : {"Brevanv3", "'brevanv3 '", "pelmix", "sarnelv1", "''"}) {
        EXPECT_EQ(decode_event(raw, make_params(name, 4, 64, 4)).error(), ParsingError::UnsupportedModel) << name;
    }
    // Both pelmix names lead to the same model; the bare "pelmix" above leads to none.
    EXPECT_EQ(board_model_from_name("pelmix_tisk"), BoardModel::Pelmix);
    EXPECT_EQ(display(ParsingError::UnsupportedModel), "data is from an unsupported board model");
}

TEST(TimeAxis, WrapOfTheWindowCounter) {
    Waveforms event(1);
    // Windows count from the first label modulo 64: label 0 is (0 - 62 + 64) % 64 = 2 windows
    // later, so its 4 samples take times 8 to 11.
    event.window_labels[0] = {62, 63, 0};
    ASSERT_TRUE(set_time_axis(event, 1, 64, 4).ok());
    EXPECT_EQ(event.time[0], iota_u16(0, 12));
    // Two channels are asked of an event that has room for one, which must be an error and not a
    // read past the end.
    Waveforms too_few(1);
    EXPECT_EQ(set_time_axis(too_few, 2, 64, 4).error(), ParsingError::MissingData);
}

TEST(Tiskv3, TimingFromTheFirstThreeBytes) {
    auto params = make_params("tiskv3", 4, 64, 2);
    // In the expected values the first byte lands at bit 16, the second at bit 4, and the third is
    // added as it is: 0x010000 + 0x20 + 3 = 0x010023. A third byte of 0xFF adds nothing, which
    // gives 0x010020.
    EXPECT_EQ(decoded(parse_tiskv3, tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0xFF).bytes, typed<Tiskv3Params>(params))->timing, 0x010020u);
    EXPECT_EQ(decoded(parse_tiskv3, tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0x03).bytes, typed<Tiskv3Params>(params))->timing, 0x010023u);
}

TEST(Tiskv3, RowsOfPresentChannelsAlternate) {
    auto params = make_params("tiskv3", 4, 64, 2);
    // The pelmv2 parser takes the same parameter type and the same event layout as tiskv3, so the
    // tiskv3 builder serves both.
    auto event = decoded(parse_pelmv2, tiskv3_event({{3, 5}, {1, 5}, {3, 6}, {1, 6}}, 2).bytes, typed<Tiskv3Params>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    // Sorted channels are 1 and 3: channel 1 owns rows 0 and 2, channel 3 rows 1 and 3.
    EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{5, 6}));
    // Sample values are channel x 100 + window x 10 + index, so they show which row they came
    // from: 350 marks the row {3, 5}, which is row 0. Samples are handed out by row position, not
    // by the channel written in the row.
    EXPECT_EQ(event->data[1], (std::vector<float>{350, 351, 360, 361}));
    EXPECT_EQ(event->data[3], (std::vector<float>{150, 151, 160, 161}));
    EXPECT_EQ(event->time[3], iota_u16(0, 4));
    EXPECT_TRUE(event->data[0].empty());
}

TEST(Tiskv3, LengthAndChannelChecks) {
    auto params = make_params("tiskv3", 4, 64, 2);
    // An even length, so it passes as whole words, but it is too short for the three timing bytes.
    std::vector<std::uint8_t> two{1, 2};
    EXPECT_EQ(decoded(parse_tiskv3, two, typed<Tiskv3Params>(params)).error(), ParsingError::UnexpectedLength);
    auto raw = tiskv3_event({{0, 1}}, 2).bytes;
    // One extra word leaves a remainder that fills no row.
    raw.push_back(0);
    raw.push_back(0);
    EXPECT_EQ(decoded(parse_tiskv3, raw, typed<Tiskv3Params>(params)).error(), ParsingError::UnexpectedLength);
    // The three-bit mask lets channel 4 through the field intact, so it is the check against the 4
    // configured channels that must refuse it.
    auto wide = make_params("tiskv3", 4, 64, 2, "  chanmask: 0x0E00\n");
    EXPECT_EQ(decoded(parse_tiskv3, tiskv3_event({{4, 1}}, 2).bytes, typed<Tiskv3Params>(wide)).error(), ParsingError::InvalidChannel);
}

TEST(Pelmix, ChipSegmentsMapToChannelsPerChip) {
    // 4 channels on 2 chips; 3 chip header words, window blocks of (header, 2 samples).
    auto params = make_params("pelmix_tisk", 4, 256, 2);
    EventBuilder e;
    e.word(0x0000).word(0).word(0);                  // chip 0
    e.word(0x0105).word(0x1ABC).word(0x0002);        // channel 1, window 5
    e.word(0xFFFF);
    e.word(0x1000).word(0).word(0);                  // chip 1
    e.word(0x0007).word(0x0003).word(0x0004);        // channel 0 of chip 1 = 2, window 7
    e.word(0x0008).word(0x0005).word(0x0006);        // window 8
    e.word(0xFFFF);                                  // last word, dropped
    auto event = decoded(parse_pelmix, e.bytes, typed<PelmixParams>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{5}));
    // Only the low 12 bits of a sample word are kept: 0x1ABC becomes 0xABC.
    EXPECT_EQ(event->data[1], (std::vector<float>{0xABC, 2}));
    EXPECT_EQ(event->window_labels[2], (std::vector<std::uint16_t>{7, 8}));
    EXPECT_EQ(event->data[2], (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(event->time[2], iota_u16(0, 4));
}

TEST(Pelmix, MalformedSegmentsAndParameters) {
    auto params = make_params("pelmix_pelm", 4, 256, 2);
    EventBuilder ragged;
    // After the three chip header words only two words are left, one short of a window block of
    // header and 2 samples.
    ragged.word(0).word(0).word(0).word(0x0001).word(1).word(0xFFFF);
    EXPECT_EQ(decoded(parse_pelmix, ragged.bytes, typed<PelmixParams>(params)).error(), ParsingError::UnexpectedLength);
    EventBuilder headers_only;
    // A chip segment without window blocks is valid and adds no data. The final 0 takes the place
    // of the last word, which the decoder drops.
    headers_only.word(0).word(0).word(0).word(0xFFFF).word(0);
    EXPECT_TRUE(decoded(parse_pelmix, headers_only.bytes, typed<PelmixParams>(params)).ok());
    // Channels per chip depend on the chip count, so a count of zero is refused even for bytes
    // that have just decoded.
    auto no_chips = make_params("pelmix_pelm", 4, 256, 2, "  num_chips: 0\n");
    EXPECT_EQ(decoded(parse_pelmix, headers_only.bytes, typed<PelmixParams>(no_chips)).error(), ParsingError::InvalidParameters);
}

TEST(Sarnelv1, PackagesChannelsTimingAndTimeAxis) {
    auto params = make_params("sarnelv1_evalr2", 4, 64, 32);
    EventBuilder e;
    // The arguments after the channel and window are two timing words and the first sample value.
    // The timing words join as high and low 12-bit parts: 0x001 and 0x002 give 0x001002.
    sarnel_package(e, 1, 63, 0x001, 0x002, 100);
    sarnel_package(e, 1, 0, 0x003, 0x004, 200);
    sarnel_package(e, 2, 62, 0x005, 0x006, 300);
    sarnel_package(e, 2, 7, 0, 0, 0);                // words 4 and 5 zero: skipped
    sarnel_package(e, 3, 5, 0, 0, 1, 36);            // a 36-word piece is no package
    auto event = decoded(parse_sarnelv1, e.bytes, typed<Sarnelv1Params>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{63, 0}));
    EXPECT_EQ(event->timing[1], (std::vector<std::uint32_t>{0x001002, 0x003004}));
    ASSERT_EQ(event->data[1].size(), 64u);
    EXPECT_EQ(event->data[1][0], 100.0f);
    EXPECT_EQ(event->data[1][32], 200.0f);
    // Label 7 is missing because the package with both timing words zero is left out entirely,
    // samples included.
    EXPECT_EQ(event->window_labels[2], (std::vector<std::uint16_t>{62}));
    EXPECT_TRUE(event->data[3].empty());
    // Reference window 62: channel 1 starts one window later and wraps to 2; channel 2 starts at 0.
    EXPECT_EQ(event->time[1], iota_u16(32, 64));
    EXPECT_EQ(event->time[2], iota_u16(0, 32));
}

TEST(Sarnelv1, PackageLengthMustHoldHeadersAndSamples) {
    EventBuilder e;
    sarnel_package(e, 1, 1, 1, 1, 1);
    sarnel_package(e, 1, 2, 1, 1, 1);
    // Zero words hold nothing, and 35 would leave only 3 beside the 32 samples, fewer than the
    // headers take.
    for (auto extra : {"  package_len: 0\n", "  package_len: 35\n"}) {
        EXPECT_EQ(decoded(parse_sarnelv1, e.bytes, typed<Sarnelv1Params>(make_params("sarnelv1_evalr2", 4, 64, 32, extra))).error(),
                  ParsingError::InvalidParameters);
    }
    // With another stop word the bytes contain no complete package. That is no error; the event
    // decodes with empty channels.
    auto custom_stop = make_params("sarnelv1_evalr2", 4, 64, 32, "  stop_word: ABCD\n");
    EXPECT_TRUE(decoded(parse_sarnelv1, e.bytes, typed<Sarnelv1Params>(custom_stop))->data[1].empty());
    // Text that is not hex falls back to the default stop word, so both packages are found again:
    // 2 x 32 = 64 samples.
    auto bad_stop = make_params("sarnelv1_evalr2", 4, 64, 32, "  stop_word: nothex\n");
    EXPECT_EQ(decoded(parse_sarnelv1, e.bytes, typed<Sarnelv1Params>(bad_stop))->data[1].size(), 64u);
}

TEST(Dovrel, ChipPackagesOfFourChannelBlocks) {
    const unsigned samples = 3;
    auto params = make_params("dovrel", 8, 64, samples);
    // A chip package is 7 header words, 4 channel blocks of 2 + 3 words, and 2 closing words: 29
    // words in all.
    EventBuilder e;
    for (std::uint16_t chip : {0, 1}) {
        e.word(chip).words(6, 0x1111);                       // 7 header words
        for (std::uint16_t ch = 0; ch < 4; ++ch) {
            e.word(static_cast<std::uint16_t>(10 + ch)).word(ch);  // window label, channel in chip
            for (unsigned s = 0; s < samples; ++s) e.word(static_cast<std::uint16_t>(chip * 100 + ch * 10 + s));
        }
        e.word(0x2222).word(0x3333);                         // footer and closing word
    }
    e.word(0).word(0);                                       // 4 trailing bytes, not read
    auto event = decoded(parse_dovrel, e.bytes, typed<DovrelParams>(params));
    ASSERT_TRUE(event.ok()) << display(event.error());
    // Channel 6 is chip 1 x 4 + channel 2 within the chip. Its label is 10 + 2 = 12 and its
    // samples are 100 + 20 + index.
    EXPECT_EQ(event->window_labels[6], (std::vector<std::uint16_t>{12}));
    EXPECT_EQ(event->data[6], (std::vector<float>{120, 121, 122}));
    EXPECT_EQ(event->time[6], iota_u16(0, 3));
    // With 4 channels configured only chip 0 fits; chip 1 would start at channel 4.
    auto four_channels = make_params("dovrel", 4, 64, samples);
    EXPECT_EQ(decoded(parse_dovrel, e.bytes, typed<DovrelParams>(four_channels)).error(), ParsingError::InvalidChannel);
}

TEST(Decoders, ArbitraryBytesNeverCrashAndKeepListsConsistent) {
    std::mt19937 random(7);
    const char *models[] = {"brevanv3", "tiskv3", "pelmv2", "pelmix_pelm", "sarnelv1_evalr2", "dovrel"};
    // These sets take away headers and footers, shrink the package length to 6 and set shifts of
    // 40 and 99, wider than a 32-bit integer, for which a plain C++ shift is undefined.
    const char *extras[] = {"", "  n_event_headers: 0\n  n_footer_words: 0\n  n_footers: 0\n",
                            "  n_window_headers: 0\n  n_chip_headers: 0\n  package_len: 6\n",
                            "  n_channel_headers: 0\n  chan_shift: 40\n  timing_shift: 99\n"};
    int decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::uint8_t> raw(random() % 600);
        // At least a quarter of the bytes are 0xFF, so the word 0xFFFF, which closes pelmix
        // segments, turns up often.
        for (auto &b : raw) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF : random());
        // Window counts run from 0 to 69 and sample counts from 0 to 8, so zero is covered for
        // both; channels run from 1 to 8.
        auto params = make_params(models[round % 6], 1 + random() % 8, random() % 70, random() % 9, extras[round % 4]);
        auto event = decode_event(raw, params);
        // Refusing random bytes is a correct result. Only events that do decode must keep the rule
        // below: one time value per sample of each labelled window.
        if (!event) continue;
        ++decoded;
        for (std::size_t c = 0; c < event->waves.data.size(); ++c) {
            EXPECT_EQ(event->waves.time[c].size(), event->waves.window_labels[c].size() * params.samples);
        }
    }
    // Without this the test would also pass if every event were refused and the rule were never
    // checked.
    EXPECT_GT(decoded, 0);
}

TEST(ModelTable, WhatEachModelDoes) {
    struct Case {
        const char *name;
        BoardModel model;
        bool joins_fragments;
        EventTiming timing;
    };
    const Case cases[] = {
        {"brevanv3", BoardModel::Brevanv3, false, EventTiming::None},
        {"tiskv3", BoardModel::Tiskv3, false, EventTiming::PerEvent},
        {"pelmv2", BoardModel::Pelmv2, false, EventTiming::PerEvent},
        {"pelmix_pelm", BoardModel::Pelmix, false, EventTiming::None},
        {"pelmix_tisk", BoardModel::Pelmix, false, EventTiming::None},
        {"sarnelv1_evalr2", BoardModel::Sarnelv1, true, EventTiming::PerWindow},
        {"dovrel", BoardModel::Dovrel, false, EventTiming::None},
    };
    for (const auto &c : cases) {
        // The lookup returns a null pointer for an unknown name, so a caller must test it before
        // reading the traits.
        const ModelTraits *traits = find_model(c.name);
        ASSERT_NE(traits, nullptr) << c.name;
        EXPECT_EQ(traits->model, c.model) << c.name;
        EXPECT_EQ(joins_fragments(c.name), c.joins_fragments) << c.name;
        EXPECT_EQ(traits->timing, c.timing) << c.name;
    }
    EXPECT_EQ(find_model("Sarnelv1_evalr2"), nullptr);
    // An unknown model counts as not joining fragments and raises no error here, unlike
    // board_params below.
    EXPECT_FALSE(joins_fragments("nosuchboard"));
    EXPECT_EQ(board_params("nosuchboard", {4, 64, 4}, {}).error(), ParsingError::UnsupportedModel);
}

TEST(BoardParams, ExtrasAsPlainValuesWithTheModelsDefaults) {
    // Each entry holds a name, a number if the value is one, and the text. The first chanmask
    // wins, giving 0x1C00; windmask has no number and keeps its default 0x03FE.
    const ExtraValue extra[] = {
        {"chanmask", 0x1C00, "0x1C00"},
        {"chanmask", 0x0400, "0x0400"},      // a later duplicate is not read
        {"windmask", std::nullopt, "wide"}, // not a number: the default
    };
    auto board = board_params("brevanv3", {4, 64, 8}, extra);
    ASSERT_TRUE(board.ok());
    const auto &p = std::get<Brevanv3Params>(board->decoder);
    EXPECT_EQ(p.chanmask, 0x1C00);
    EXPECT_EQ(p.windmask, 0x03FE);
    EXPECT_EQ(p.n_event_headers, 3u);
    EXPECT_EQ(p.samples, 8u);

    // The stop word is read from the text as hex digits, so it works without a number: "ABCD"
    // gives 0xABCD.
    const ExtraValue stop[] = {{"stop_word", std::nullopt, "ABCD"}};
    EXPECT_EQ(std::get<Sarnelv1Params>(board_params("sarnelv1_evalr2", {4, 64, 32}, stop)->decoder).stop_word, 0xABCD);
}

TEST(BoardParams, FromStoredMetadata) {
    auto params = make_params("sarnelv1_evalr2", 2, 64, 32,
                              "  stop_word: \"FA5B\"\n  package_len: \"40\"\n  chanmask: 0x7\n  ? [1, 2]\n  : 3\n");
    auto extra = extra_values_of(params);
    // Four entries are stored and three remain, in their stored order.
    ASSERT_EQ(extra.size(), 3u); // the sequence key is no parameter name
    EXPECT_EQ(extra[0].number, std::nullopt);
    EXPECT_EQ(extra[0].text, "FA5B");
    EXPECT_EQ(extra[1].number, std::nullopt); // quoted: text, not a number
    EXPECT_EQ(extra[2].number, 7u);
    const auto p = typed<Sarnelv1Params>(params);
    EXPECT_EQ(p.stop_word, 0xFA5B);
    // The quoted "40" is text, so package_len keeps its default of 37 and does not become 40.
    EXPECT_EQ(p.package_len, 37u);
    EXPECT_EQ(p.chanmask, 7);
}

TEST(Decoders, DecodedEventCarriesTheModelsTiming) {
    // Per-event timing fills event_timing and leaves window_timing unset. Brevanv3, which has no
    // timing, must leave both unset, so that a missing time cannot be mistaken for zero.
    auto tisk = decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0x03).bytes, make_params("tiskv3", 4, 64, 2));
    ASSERT_TRUE(tisk.ok());
    EXPECT_EQ(tisk->event_timing, 0x010023u);
    EXPECT_FALSE(tisk->window_timing);
    auto pelm = decode_event(tiskv3_event({{0, 1}}, 2, 0x01, 0x02, 0xFF).bytes, make_params("pelmv2", 4, 64, 2));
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
    // Only chip 1 is present, which fills channels 4 to 7. Channels 0 to 3, filled by the first
    // event, must come out empty.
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
    // Three bytes fail to decode for each model in the table.
    const std::vector<std::uint8_t> broken{1, 2, 3};
    for (const auto &c : cases) {
        auto board = board_params_of(make_params(c.model, c.channels, 64, c.samples));
        ASSERT_TRUE(board.ok()) << c.model;
        // Declared inside the loop, so what it keeps from one decode to the next comes from the
        // same model.
        DecodedEvent reused;
        ASSERT_TRUE(decode_event_into(c.first.bytes, *board, reused).ok()) << c.model;
        // The order makes the event shrink, grow and shrink again, and from the second step on
        // each decode follows a failed one. A fresh decode of the same bytes gives the expected
        // result, so no values need to be written out.
        for (const auto *next : {&c.second, &c.first, &c.second}) {
            auto fresh = velk::decode_event(next->bytes, *board);
            ASSERT_TRUE(fresh.ok()) << c.model;
            ASSERT_TRUE(decode_event_into(next->bytes, *board, reused).ok()) << c.model;
            EXPECT_EQ(reused.waves.data, fresh->waves.data) << c.model;
            EXPECT_EQ(reused.waves.window_labels, fresh->waves.window_labels) << c.model;
            EXPECT_EQ(reused.waves.time, fresh->waves.time) << c.model;
            EXPECT_EQ(reused.window_timing, fresh->window_timing) << c.model;
            EXPECT_EQ(reused.event_timing, fresh->event_timing) << c.model;
            // A failed decode may leave the event in any state; what matters is that the next
            // successful one replaces it completely.
            EXPECT_FALSE(decode_event_into(broken, *board, reused).ok()) << c.model;
        }
    }
}
