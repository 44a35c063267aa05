/*
 * Checks that decoding many events in one batch gives, list for list, what decoding each event
 * alone gives, and that a refused batch names the right event. Events are built per model, written
 * as an acquisition of two chunks in a temporary directory, located by index and handed to
 * decode_batch, while the raw bytes kept in memory go through decode_event for the expected
 * values. The places and the indices given to decode_batch have to come from the same request,
 * because position p of the batch stands for event indices[p]. The tests of refused batches expect
 * the offending event that comes first in request order, which need not be the first in the files.
 */
#include "acquisition/chunk_writer.hpp"
#include "acquisition/open_chunks.hpp"
#include "bulk/decoded_batch.hpp"
#include "event_builder.hpp"
#include "export/board_params_of.hpp"
#include "model_events.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

using namespace velk;

namespace {

// Enough events for the batch to be spread over two threads where the machine has two cores.
constexpr std::uint64_t many = 5000;

struct ModelCase {
    const char *name;
    const char *model;
    unsigned channels, windows, samples;
    std::function<EventBuilder(std::uint64_t)> event; // event i of the acquisition
    // When false, the tests expect the stacked layout to be refused with ShapeDiffers and the flat
    // one to succeed, so this has to agree with what `event` builds over the whole range of i.
    bool uniform;                                   // whether the batch stacks into blocks
};

std::vector<ModelCase> model_cases() {
    // The event functions capture this by copy, since they are called after model_cases has
    // returned and a reference to it would dangle.
    const auto window = [](std::uint64_t i) { return static_cast<std::uint16_t>(i % 64); };
    return {
        {"brevanv3, two windows", "brevanv3", 4, 64, 4,
         [=](std::uint64_t i) {
             return brevanv3_event(4, {window(i), window(i + 1)}, 4, 0xFFFF, static_cast<unsigned>(i % 900));
         },
         true},
        {"brevanv3, one to three windows", "brevanv3", 4, 64, 4,
         [=](std::uint64_t i) {
             std::vector<std::uint16_t> windows;
             // The bound is inclusive, so event i gets i % 3 + 1 windows: event 0 has one, event 1
             // two, event 2 three, event 3 one again.
             for (std::uint64_t w = 0; w <= i % 3; ++w) windows.push_back(window(i + w));
             return brevanv3_event(4, windows, 4, 0xFFFF, static_cast<unsigned>(i % 900));
         },
         false},
        {"tiskv3, every channel", "tiskv3", 4, 64, 2,
         [=](std::uint64_t i) {
             return tiskv3_event({{0, window(i)}, {1, window(i)}, {2, window(i)}, {3, window(i)}}, 2,
                                 static_cast<std::uint8_t>(i), 2, 3);
         },
         true},
        {"pelmv2, channels coming and going", "pelmv2", 4, 64, 2,
         [=](std::uint64_t i) {
             // Only channel i % 4 has data, so event 5 fills channel 1 and leaves the lists of the
             // other three empty. The number of samples per event stays the same; it is their
             // spread over the channels that keeps the batch from stacking.
             return tiskv3_event({{static_cast<std::uint16_t>(i % 4), window(i)}}, 2, 1,
                                 static_cast<std::uint8_t>(i), 0xFF);
         },
         false},
        {"pelmix_pelm, every channel of two chips", "pelmix_pelm", 4, 64, 3,
         [=](std::uint64_t i) {
             EventBuilder e;
             for (std::uint16_t chip = 0; chip < 2; ++chip) {
                 pelmix_chip(e, chip, {{0, window(i)}, {1, window(i)}}, 3, static_cast<std::uint16_t>(i));
             }
             return e;
         },
         true},
        {"pelmix_tisk, one chip after the other", "pelmix_tisk", 4, 64, 3,
         [=](std::uint64_t i) {
             EventBuilder e;
             // Even events carry chip 0 and odd ones chip 1, so neighbouring events fill different
             // channels although they are equally long.
             pelmix_chip(e, static_cast<std::uint16_t>(i % 2), {{0, window(i)}, {1, window(i + 1)}}, 3,
                         static_cast<std::uint16_t>(i));
             return e;
         },
         false},
        {"sarnelv1, every channel timed per window", "sarnelv1_evalr2", 4, 64, 32,
         [=](std::uint64_t i) {
             EventBuilder e;
             for (std::uint16_t channel = 0; channel < 4; ++channel) {
                 sarnel_package(e, channel, window(i + channel), 0x001,
                                static_cast<std::uint16_t>((i + channel) % 4096),
                                static_cast<std::uint16_t>(1 + i));
             }
             return e;
         },
         true},
        {"sarnelv1, windows per channel varying", "sarnelv1_evalr2", 4, 64, 32,
         [=](std::uint64_t i) {
             EventBuilder e;
             // Channel 1 gets one package in even events and two in odd ones, channel 3 gets one,
             // and channels 0 and 2 get none. The flat layout thus has empty, single and double
             // lists side by side.
             for (std::uint64_t k = 0; k <= i % 2; ++k) {
                 sarnel_package(e, 1, window(i + k), 0x001, 0x002, 100);
             }
             sarnel_package(e, 3, window(i), 0x005, static_cast<std::uint16_t>(i % 4096), 7);
             return e;
         },
         false},
        {"dovrel, two chips", "dovrel", 8, 64, 3,
         [=](std::uint64_t i) {
             EventBuilder e;
             dovrel_chip(e, 0, window(i), 3, static_cast<std::uint16_t>(i));
             dovrel_chip(e, 1, window(i + 1), 3, 500);
             e.word(0).word(0);
             return e;
         },
         true},
        {"dovrel, one chip then two", "dovrel", 8, 64, 3,
         [=](std::uint64_t i) {
             EventBuilder e;
             // Events below many / 2 = 2500 hold chip 0 only, the rest both chips.
             // write_acquisition starts its second chunk at the same event, so within one chunk
             // the events look alike and the shape changes only from one chunk to the other.
             for (std::uint16_t chip = 0; chip <= (i >= many / 2 ? 1 : 0); ++chip) {
                 dovrel_chip(e, chip, window(i), 3, static_cast<std::uint16_t>(i));
             }
             e.word(0).word(0);
             return e;
         },
         false},
    };
}

// An acquisition of `count` events of the case in two chunks; the raw events as written.
std::vector<Bytes> write_acquisition(const std::filesystem::path &dir, const ModelCase &c,
                                     std::uint64_t count) {
    std::vector<Bytes> events;
    // Each event is built once and kept, so the bytes compared against later are the very ones
    // written.
    for (std::uint64_t i = 0; i < count; ++i) events.push_back(c.event(i).bytes);
    const Bytes metadata(16, 'm');
    for (std::uint64_t n = 0; n < 2; ++n) {
        auto writer = WriteChunkFileBuilder::new_builder().metadata(metadata).open(dir, n);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void; the early return takes its place.
        EXPECT_TRUE(writer.ok()) << c.name;
        if (!writer) return {};
        // The bounds are multiplied before they are divided, so the chunks meet without gap or
        // overlap for an odd count too: 5 events split into 0 to 1 and 2 to 4, 5000 into 0 to 2499
        // and 2500 to 4999.
        for (std::uint64_t i = n * count / 2; i < (n + 1) * count / 2; ++i) {
            EXPECT_TRUE(write_event(*writer, events[i]).ok());
        }
    }
    return events;
}

// Every index once, last first, then a few again.
std::vector<std::uint64_t> scrambled(std::uint64_t count) {
    std::vector<std::uint64_t> indices(count);
    // Filling from the back puts 0 in the last place and count - 1 in the first. With the three
    // repeats added below, a count of 5000 makes 5003 requests, in which event 3 appears three
    // times and event 2500 twice.
    std::iota(indices.rbegin(), indices.rend(), 0);
    for (std::uint64_t i : {std::uint64_t(3), count / 2, std::uint64_t(3)}) indices.push_back(i);
    return indices;
}

// List (event e, channel c) of one kind of the batch, whichever its layout.
template <class T>
std::vector<T> list_of(const DecodedBatch &batch, const LargeBuffer<T> &values,
                       const std::vector<std::uint64_t> &offsets, std::uint64_t per_channel, std::uint64_t e,
                       std::uint64_t c) {
    // Lists are numbered event by event and, within an event, channel by channel. With 4 channels,
    // channel 1 of event 2 is list 9; in a uniform batch of 8 values per channel it covers values
    // 72 to 79. In a flat batch offsets[9] and offsets[10] bound it, so the offsets need one entry
    // more than there are lists.
    const std::uint64_t list = e * batch.channels + c;
    const std::uint64_t begin = batch.uniform ? list * per_channel : offsets.at(list);
    const std::uint64_t end = batch.uniform ? begin + per_channel : offsets.at(list + 1);
    // Bounds outside the values give an empty list instead of a read past the end, and the
    // comparison then fails wherever the expected list has values.
    if (end > values.size() || begin > end) return {};
    return std::vector<T>(values.begin() + begin, values.begin() + end);
}

// Event p of the batch is event indices[p] decoded on its own (and corrected), lists and timing alike.
void expect_single_reads(const DecodedBatch &batch, const std::vector<Bytes> &events,
                         const std::vector<std::uint64_t> &indices, const BoardParams &board,
                         const Corrections *corrections, const std::string &name) {
    // Fatal, because the loops below index by these counts. A fatal assertion leaves this function
    // only, not the test that called it.
    ASSERT_EQ(batch.events, indices.size()) << name;
    ASSERT_EQ(batch.channels, board.geometry.channels) << name;
    EXPECT_EQ(batch.timing, board.model->timing) << name;
    for (std::uint64_t p = 0; p < indices.size(); ++p) {
        // Goes back to the raw bytes for each position, so an index requested twice is checked at
        // both of its places in the batch.
        auto single = decode_event(events[indices[p]], board);
        ASSERT_TRUE(single.ok()) << name;
        if (corrections) {
            // Corrects the single event in place with the same corrections the batch was given, so
            // both sides have to agree exactly, without a tolerance.
            ASSERT_TRUE(corrections->apply(single->waves).ok()) << name;
        }
        for (std::uint64_t c = 0; c < batch.channels; ++c) {
            const auto &w = single->waves;
            ASSERT_EQ(list_of(batch, batch.data, batch.data_offsets, batch.samples_per_channel, p, c),
                      w.data[c])
                << name << ", event " << p << ", channel " << c;
            ASSERT_EQ(list_of(batch, batch.time, batch.time_offsets, batch.times_per_channel, p, c),
                      w.time[c])
                << name << ", event " << p << ", channel " << c;
            ASSERT_EQ(
                list_of(batch, batch.window_labels, batch.window_offsets, batch.windows_per_channel, p, c),
                w.window_labels[c])
                << name << ", event " << p << ", channel " << c;
            if (batch.timing == EventTiming::PerWindow) {
                // The timing of each window shares the offsets and the count per channel of the
                // window labels, so entry k of one list belongs to entry k of the other.
                ASSERT_EQ(list_of(batch, batch.window_timing, batch.window_offsets, batch.windows_per_channel,
                                  p, c),
                          single->window_timing.value().at(c))
                    << name << ", event " << p << ", channel " << c;
            }
        }
        if (batch.timing == EventTiming::PerEvent) {
            ASSERT_EQ(batch.event_timing.at(p), single->event_timing.value()) << name << ", event " << p;
        }
    }
}

// A pedestal for every channel, window and position, each a different number.
Pedestals distinct_pedestals(const BoardGeometry &geometry) {
    Pedestals table;
    table.data.resize(geometry.channels);
    for (std::uint64_t c = 0; c < geometry.channels; ++c) {
        for (std::uint64_t w = 0; w < geometry.windows; ++w) {
            table.data[c].emplace_back();
            for (std::uint64_t s = 0; s < geometry.samples; ++s) {
                // Channel 1, window 2, position 3 gives 0.5 + 2 + 0.75 = 3.25. Multiples of 0.25
                // this small are held exactly by a float.
                table.data[c][w].push_back(float(c * 0.5 + w + s * 0.25));
            }
        }
    }
    return table;
}

// What a test keeps from prepare: the files, their raw events, the request and the places found
// for it. The directory is declared first and so destroyed last, after the places that were
// located in it.
struct Decoded {
    TempDir dir;
    std::vector<Bytes> events;
    std::vector<std::uint64_t> indices;
    std::optional<BoardParams> board;
    std::optional<EventPlaces> located;
};

// Fills d in the order the steps depend on each other: the chunks have to be written before they
// are opened, and the request made before it is located. A fatal failure here returns to the
// caller with `board` or `located` still empty, so callers check HasFatalFailure before using
// them.
void prepare(Decoded &d, const ModelCase &c, std::uint64_t count) {
    d.events = write_acquisition(d.dir.path(), c, count);
    d.indices = scrambled(count);
    auto board = board_params_of(make_params(c.model, c.channels, c.windows, c.samples));
    ASSERT_TRUE(board.ok()) << c.name;
    d.board = *board;
    // Local to this function, while the places it finds are decoded after it is gone; they have to
    // stay usable without it.
    OpenChunks chunks(d.dir.path());
    auto located = chunks.locate(d.indices);
    ASSERT_TRUE(located.ok()) << c.name;
    d.located = std::move(located).value();
}

} // namespace

// Runs each model case in both layouts, without and with corrections. One request and one set of
// places serve all of these decodes, so a decode must not use them up.
TEST(DecodeBatch, EveryModelGivesWhatSingleReadsGive) {
    for (const auto &c : model_cases()) {
        Decoded d;
        prepare(d, c, many);
        if (HasFatalFailure()) return;
        // Models whose events stack are read both ways; the others only flat, and refused stacked.
        for (const auto layout : {BatchLayout::Stacked, BatchLayout::Flat}) {
            const std::string name = std::string(c.name) + (layout == BatchLayout::Flat ? ", flat" : ", stacked");
            auto batch = decode_batch(*d.located, d.indices, *d.board, nullptr, layout);
            if (layout == BatchLayout::Stacked && !c.uniform) {
                ASSERT_FALSE(batch.ok()) << name;
                EXPECT_EQ(batch.error().kind, BatchErrorKind::ShapeDiffers) << name;
                continue;
            }
            ASSERT_TRUE(batch.ok()) << name;
            EXPECT_EQ(batch->uniform, layout == BatchLayout::Stacked) << name;
            // Guards against a hollow pass: with no values at all, empty lists would compare equal
            // to empty lists.
            EXPECT_FALSE(batch->data.empty()) << name;
            expect_single_reads(*batch, d.events, d.indices, *d.board, nullptr, name);

            Corrections corrections(d.board->geometry);
            corrections.pedestals(distinct_pedestals(d.board->geometry));
            auto corrected = decode_batch(*d.located, d.indices, *d.board, &corrections, layout);
            ASSERT_TRUE(corrected.ok()) << name;
            expect_single_reads(*corrected, d.events, d.indices, *d.board, &corrections, name + ", corrected");
        }
    }
}

// Batches of tens of megabytes, as analyses read them: in file order (many events following each other
// in a data file), on several threads, the arrays larger than the caches. In the middle, events of a
// form the fast paths do not take, which decode the same all the same.
TEST(DecodeBatch, LargeBatchesInFileOrderGiveWhatSingleReadsGive) {
    // Ten events, 3000 to 3009, take the odd form. They lie well inside the first chunk, which
    // ends at event 11999, with ordinary events on both sides.
    constexpr std::uint64_t count = 24000, odd_from = 3000, odd_to = 3010;
    const auto window = [](std::uint64_t i) { return static_cast<std::uint16_t>(i % 64); };
    const auto odd = [](std::uint64_t i) { return i >= odd_from && i < odd_to; };
    const ModelCase cases[] = {
        {"brevanv3, channels in turn", "brevanv3", 4, 64, 64,
         [=](std::uint64_t i) {
             return brevanv3_event(4, {window(i), window(i + 1)}, 64, 0xFFFF, static_cast<unsigned>(i % 900));
         },
         true},
        {"sarnelv1, a piece to pass over now and then", "sarnelv1_evalr2", 4, 64, 32,
         [=](std::uint64_t i) {
             EventBuilder e;
             // The extra words come before the packages and add nothing to any channel, so the
             // event keeps the shape of its neighbours and the batch still has to stack.
             if (odd(i)) e.word(1).word(2).word(0xFA5A); // a piece of 3 words: not a package
             // Windows are the outer loop, so the packages of one channel are not adjacent and its
             // list has to be gathered from four places. Channel 2 of event 0 gets windows 2, 3, 4
             // and 5.
             for (std::uint16_t w = 0; w < 4; ++w) {
                 for (std::uint16_t channel = 0; channel < 4; ++channel) {
                     sarnel_package(e, channel, window(i + w + channel), 0x001, static_cast<std::uint16_t>((i + w) % 4096),
                                    static_cast<std::uint16_t>(1 + i % 1000 + channel));
                 }
             }
             return e;
         },
         true},
        {"tiskv3, every channel", "tiskv3", 4, 64, 64,
         [=](std::uint64_t i) {
             const auto next = window(i + 1);
             return tiskv3_event({{0, window(i)}, {1, window(i)}, {2, window(i)}, {3, window(i)}, {0, next}, {1, next},
                                  {2, next}, {3, next}},
                                 64, static_cast<std::uint8_t>(i), 2, 3);
         },
         true},
        {"pelmix_pelm, chips in turn", "pelmix_pelm", 4, 64, 64,
         [=](std::uint64_t i) {
             EventBuilder e;
             for (std::uint16_t k = 0; k < 2; ++k) {
                 // Odd events write chip 1 before chip 0. The chip number decides where the
                 // samples go, so the order within the event must not change the shape.
                 const auto chip = static_cast<std::uint16_t>(odd(i) ? 1 - k : k);
                 pelmix_chip(e, chip, {{0, window(i)}, {1, window(i)}, {0, window(i + 1)}, {1, window(i + 1)}}, 64,
                             static_cast<std::uint16_t>(i));
             }
             return e;
         },
         true},
        {"dovrel, chips in turn", "dovrel", 8, 64, 64,
         [=](std::uint64_t i) {
             EventBuilder e;
             // In odd events the chips swap places, and with them their windows: chip 1 then takes
             // window(i) and chip 0 window(i + 1). Each chip still has one window, so the shape
             // holds.
             dovrel_chip(e, odd(i) ? 1 : 0, window(i), 64, static_cast<std::uint16_t>(i));
             dovrel_chip(e, odd(i) ? 0 : 1, window(i + 1), 64, 500);
             e.word(0).word(0);
             return e;
         },
         true},
    };
    std::vector<std::uint64_t> in_order(count);
    std::iota(in_order.begin(), in_order.end(), 0);
    for (const auto &c : cases) {
        TempDir dir;
        const auto events = write_acquisition(dir.path(), c, count);
        auto board = board_params_of(make_params(c.model, c.channels, c.windows, c.samples));
        ASSERT_TRUE(board.ok()) << c.name;
        OpenChunks chunks(dir.path());
        auto located = chunks.locate(in_order);
        ASSERT_TRUE(located.ok()) << c.name;
        // No layout is named here; events that all share one shape are expected to come out
        // stacked, as the check of `uniform` below requires.
        auto batch = decode_batch(*located, in_order, *board, nullptr);
        ASSERT_TRUE(batch.ok()) << c.name;
        ASSERT_TRUE(batch->uniform) << c.name;
        // Past 64 MiB, from which the arrays are written past the caches.
        EXPECT_GT(batch->data.size() * sizeof(float) + batch->time.size() * 2, std::size_t(64) << 20) << c.name;
        expect_single_reads(*batch, events, in_order, *board, nullptr, c.name);
    }
}

// Events given one window instead of two break the common shape. The first event requested sets
// the shape, and the error has to name the first one after it that differs, whichever part of the
// batch is decoded first. Requested backwards, event 4999 sets the shape and 4997 is named,
// although 3000 differs too.
TEST(DecodeBatch, StackedNamesTheFirstEventOfAnotherShapeInRequestOrder) {
    // A copy, because the vector returned by model_cases is gone at the end of this statement.
    const ModelCase brevan = model_cases().front();
    struct Case {
        const char *name;
        std::vector<std::uint64_t> one_window; // events of one window where the others have two
        std::vector<std::uint64_t> indices;
        std::uint64_t named, shape_of;
    };
    std::vector<std::uint64_t> forwards(many);
    std::iota(forwards.begin(), forwards.end(), 0);
    std::vector<std::uint64_t> backwards(forwards.rbegin(), forwards.rend());
    const Case cases[] = {
        {"a later piece differs too", {3000, many - 3}, forwards, 3000, 0},
        {"backwards", {3000, many - 3}, backwards, many - 3, many - 1},
        {"the first event sets the shape", {0}, forwards, 1, 0},
        {"an event asked for twice", {7}, {9, 7, 8, 7}, 7, 9},
    };
    for (const auto &k : cases) {
        ModelCase c = brevan;
        c.event = [&](std::uint64_t i) {
            const auto window = static_cast<std::uint16_t>(i % 64);
            // Calls the event function of `brevan`, not of `c`, whose own function this replaces;
            // calling that one would recurse without end.
            if (std::find(k.one_window.begin(), k.one_window.end(), i) == k.one_window.end()) return brevan.event(i);
            return brevanv3_event(4, {window}, 4, 0xFFFF, static_cast<unsigned>(i % 900));
        };
        TempDir dir;
        write_acquisition(dir.path(), c, many);
        auto board = board_params_of(make_params(c.model, c.channels, c.windows, c.samples));
        OpenChunks chunks(dir.path());
        auto located = chunks.locate(k.indices);
        ASSERT_TRUE(located.ok()) << k.name;
        auto batch = decode_batch(*located, k.indices, *board, nullptr, BatchLayout::Stacked);
        ASSERT_FALSE(batch.ok()) << k.name;
        EXPECT_EQ(batch.error().kind, BatchErrorKind::ShapeDiffers) << k.name;
        EXPECT_EQ(batch.error().index, k.named) << k.name;
        EXPECT_EQ(batch.error().shape_of, k.shape_of) << k.name;
        // The same places and indices decode in the flat layout, which shows that the refusal was
        // about the shape and not about the events themselves.
        EXPECT_TRUE(decode_batch(*located, k.indices, *board, nullptr, BatchLayout::Flat).ok()) << k.name;
    }
}

// With several broken events in one batch, the error has to be that of the earliest in the
// request, not of whichever is met first while decoding. Requested backwards, event 4990 comes
// before event 100 and is named; requested forwards, it is 100.
TEST(DecodeBatch, TheFirstFailingEventInRequestOrderIsNamed) {
    // Held in a variable because `brevan` refers into it, and the event functions below call
    // through that reference.
    const auto cases = model_cases();
    const ModelCase &brevan = cases.front();
    struct Case {
        const char *name;
        std::vector<std::uint64_t> broken; // events cut short by two bytes
        std::vector<std::uint64_t> indices;
        std::uint64_t named;
    };
    std::vector<std::uint64_t> backwards(many);
    std::iota(backwards.rbegin(), backwards.rend(), 0);
    std::vector<std::uint64_t> forwards(backwards.rbegin(), backwards.rend());
    const Case failures[] = {
        {"later events fail first when asked for first", {100, many - 10}, backwards, many - 10},
        {"in file order", {100, many - 10}, forwards, 100},
        {"the first event", {0}, forwards, 0},
        {"an event asked for twice", {7}, {9, 7, 8, 7}, 7},
    };
    for (const auto &f : failures) {
        ModelCase c = brevan;
        c.event = [&](std::uint64_t i) {
            EventBuilder e = brevan.event(i);
            if (std::find(f.broken.begin(), f.broken.end(), i) != f.broken.end()) {
                // The shortened event is written as an event in its own right, so it can still be
                // located; the missing two bytes only show when its content is decoded.
                e.bytes.erase(e.bytes.end() - 2, e.bytes.end());
            }
            return e;
        };
        TempDir dir;
        write_acquisition(dir.path(), c, many);
        auto board = board_params_of(make_params(c.model, c.channels, c.windows, c.samples));
        OpenChunks chunks(dir.path());
        auto located = chunks.locate(f.indices);
        ASSERT_TRUE(located.ok()) << f.name;
        auto batch = decode_batch(*located, f.indices, *board, nullptr);
        ASSERT_FALSE(batch.ok()) << f.name;
        EXPECT_EQ(batch.error().kind, BatchErrorKind::DecodeFailed) << f.name;
        EXPECT_EQ(batch.error().decode, ParsingError::UnexpectedLength) << f.name;
        EXPECT_EQ(batch.error().index, f.named) << f.name;
    }
}

TEST(DecodeBatch, AnEventThePedestalsDoNotCoverIsNamed) {
    const ModelCase c = model_cases().front();
    Decoded d;
    prepare(d, c, many);
    if (HasFatalFailure()) return;
    // Windows from 0 to 31 only: event 31 is the first, in request order, to reach window 32.
    Corrections corrections(d.board->geometry);
    // The table covers 32 windows while the geometry of the corrections has 64. Event i holds
    // windows i and i + 1, so event 30 still fits with 30 and 31, and event 31 fails on its second
    // window. Later events fail as well, which makes the order of reporting matter.
    corrections.pedestals(distinct_pedestals({c.channels, 32, c.samples}));
    std::vector<std::uint64_t> indices(64);
    std::iota(indices.begin(), indices.end(), 0);
    // The places in `d` belong to the scrambled request, so this shorter one, events 0 to 63 in
    // order, has to be located anew.
    OpenChunks chunks(d.dir.path());
    auto located = chunks.locate(indices);
    ASSERT_TRUE(located.ok());
    auto batch = decode_batch(*located, indices, *d.board, &corrections);
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().kind, BatchErrorKind::CorrectionFailed);
    EXPECT_EQ(batch.error().index, 31u);
}
