// A board model is one file that defines its row: this file is such a model, "toy", written against
// model_row.hpp alone. Every path that takes a model's row (single decodes, the reused event, the
// stacked and flat batches with their slot decoder, the joiner) serves it as it serves the listed ones,
// and no shared header knows of it.
#include "acquisition/chunk_writer.hpp"
#include "acquisition/open_chunks.hpp"
#include "bulk/decoded_batch.hpp"
#include "event_builder.hpp"
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/words.hpp"
#include "temp_dir.hpp"
#include "chunk_access.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>

using namespace velk;

namespace {

// The toy layout: blocks of a channel word, a window label word, a timing word and `samples` sample
// words, each sample masked with `sample_mask`.
struct ToyParams {
    std::uint64_t channels, windows, samples;
    // Taken from the extra value "sample_mask"; 0x0FFF applies when the board gives none.
    std::uint16_t sample_mask;
    static ToyParams from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels, g.windows, g.samples, extra_u16(extra, "sample_mask", 0x0FFF)};
    }
};

// Walks the blocks in order and hands each to `use`, which returns false to stop. A false result
// means either a bad length or a refusal by `use`, so a caller that must tell them apart keeps its
// own flag. No words at all is a walk of zero blocks and gives true.
template <class Use> bool each_toy_block(Words words, const ToyParams &p, Use &&use) {
    const std::uint64_t block = 3 + p.samples;
    // Checked before the first block is handed out, so no read below can pass the end. With 4
    // samples a block is 7 words, and an event of 3 blocks has 21.
    if (words.size() % block != 0) return false;
    for (std::uint64_t at = 0; at < words.size(); at += block) {
        if (!use(words[at], words[at + 1], words[at + 2], words.subspan(at + 3, p.samples))) return false;
    }
    return true;
}

Result<void, ParsingError> parse_toy(RawEvent raw, const ToyParams &p, WindowTimed &event) {
    // An odd number of bytes cannot be whole words, and the channel count is bounded before the
    // event is sized by it.
    if (raw.size() % 2 != 0 || p.channels > max_decoded_channels) return fail(ParsingError::UnexpectedLength);
    // The event belongs to the caller and the blocks below only append to it, so it is reset
    // first.
    event.reset(p.channels);
    bool channels_known = true;
    const bool whole = each_toy_block(Words(raw), p, [&](std::uint16_t channel, std::uint16_t label, std::uint16_t timing, Words samples) {
        // The assignment records the reason and its value, false, also ends the walk.
        if (channel >= p.channels) return channels_known = false;
        append_samples(event.data[channel], samples, p.sample_mask);
        event.window_labels[channel].push_back(label);
        event.timing[channel].push_back(timing);
        return true;
    });
    // Tested before `whole`, which is false in this case too; the other order would report an
    // unknown channel as a wrong length.
    if (!channels_known) return fail(ParsingError::InvalidChannel);
    if (!whole) return fail(ParsingError::UnexpectedLength);
    // Comes last, once the window labels of all blocks have been gathered in the event.
    return set_time_axis(event, p.channels, p.windows, p.samples);
}

// The counterpart of parse_toy that writes into slots laid out beforehand. It answers only yes or
// no, with no error kind, and first checks that the shape agrees with the board: one window of 4
// samples needs 4 times per channel.
bool toy_slots(RawEvent raw, const ToyParams &p, const SlotShape &shape, const EventSlots &slots) {
    if (raw.size() % 2 != 0 || p.channels != shape.channels || shape.times != shape.windows * p.samples) return false;
    SlotFiller filler(shape, slots);
    const bool whole = each_toy_block(Words(raw), p, [&](std::uint16_t channel, std::uint16_t label, std::uint16_t timing, Words samples) {
        if (!filler.add(channel, label, samples, p.sample_mask)) return false;
        // Set only after add has accepted the block, so that the last window is the one this
        // timing belongs to.
        filler.last_window_timing(channel) = timing;
        return true;
    });
    if (!whole || !filler.complete(p.samples)) return false;
    for (std::uint64_t c = 0; c < shape.channels; ++c) {
        // Each channel has its own row of shape.times entries: with 4 times, channel 2 starts at
        // entry 8. The window count passed is the board's, not the number of windows in this
        // event.
        put_channel_times(filler.labels(c), p.windows, p.samples, slots.time + c * shape.times);
    }
    return true;
}

// Fragments join two by two.
class ToyJoiner final : public FragmentJoiner {
  public:
    std::optional<Bytes> add(ByteSlice fragment) override {
        // The bytes are copied, so a fragment need not outlive the call.
        held_.insert(held_.end(), fragment.bytes().begin(), fragment.bytes().end());
        if (++fragments_ < 2) return std::nullopt;
        return finish();
    }
    // Also gives out a lone first fragment when called between the two, and nothing when none is
    // held.
    std::optional<Bytes> finish() override {
        if (fragments_ == 0) return std::nullopt;
        fragments_ = 0;
        // The exchange leaves held_ empty, so the next pair starts afresh.
        return std::exchange(held_, {});
    }
    bool building() const override { return fragments_ > 0; }
    std::chrono::milliseconds quiet_period() const override { return std::chrono::milliseconds(10); }

  private:
    Bytes held_;
    // Counted apart from held_, so that a fragment of no bytes still counts as one.
    int fragments_ = 0;
};

// The size argument is part of the signature a row expects; this joiner has no use for it.
std::unique_ptr<FragmentJoiner> toy_joiner(std::size_t) { return std::make_unique<ToyJoiner>(); }

// The parser and the slot decoder are template arguments, the joiner's maker an ordinary one; the
// last two may be left out and are then null.
constexpr ModelRow toy_row = model_row<parse_toy, toy_slots>("toy", &toy_joiner);

// What the row says follows from its pieces, at compile time.
static_assert(toy_row.timing == EventTiming::PerWindow);
static_assert(toy_row.joiner == &toy_joiner);
static_assert(model_row<parse_toy>("toy").decode_slots == nullptr && model_row<parse_toy>("toy").joiner == nullptr);

// Event i: one window of each of 3 channels, its samples counting from i (with a bit above the mask).
EventBuilder toy_event(std::uint64_t i, std::uint64_t channels = 3) {
    // For i = 5, channel 2 gets label 5, timing 7 and samples 0x8005 to 0x8008, which the default
    // mask turns into 5 to 8. The modulo keeps labels below the 64 windows of the boards used
    // here.
    EventBuilder e;
    for (std::uint16_t c = 0; c < channels; ++c) {
        e.word(c).word(static_cast<std::uint16_t>(i % 64)).word(static_cast<std::uint16_t>(i + c));
        for (std::uint16_t s = 0; s < 4; ++s) e.word(static_cast<std::uint16_t>(0x8000 | ((i + s) & 0x0FFF)));
    }
    return e;
}

} // namespace

TEST(ToyModel, DecodesThroughItsRowWithItsDefaultsAndTiming) {
    const BoardParams board = board_params(toy_row, {3, 64, 4}, {});
    auto event = decode_event(toy_event(5).bytes, board);
    ASSERT_TRUE(event.ok()) << display(event.error());
    EXPECT_EQ(event->waves.data[2], (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(event->waves.time[2], (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(event->window_timing->at(2), (std::vector<std::uint32_t>{7}));
    EXPECT_FALSE(event->event_timing);

    const ExtraValue wide[] = {{"sample_mask", 0xFFFF, "0xFFFF"}};
    auto unmasked = decode_event(toy_event(5).bytes, board_params(toy_row, {3, 64, 4}, wide));
    ASSERT_TRUE(unmasked.ok());
    // With all 16 bits kept, the top bit that the default mask removes shows in the value.
    EXPECT_EQ(unmasked->waves.data[0][0], float(0x8005));
    // Four blocks are still a whole number of blocks, so the fault reported is channel 3 on a
    // board of 3, not the length.
    EXPECT_EQ(decode_event(toy_event(5, 4).bytes, board).error(), ParsingError::InvalidChannel);
    // Not listed in the table, the model is known only to whoever holds its row.
    EXPECT_EQ(find_model("toy"), nullptr);
}

TEST(ToyModel, BatchesStackedAndFlatGiveWhatSingleReadsGive) {
    TempDir dir;
    const std::uint64_t count = 3000;
    {
        auto writer = WriteChunkFileBuilder::new_builder().metadata(Bytes(16, 'm')).open(dir.path(), 0);
        ASSERT_TRUE(writer.ok());
        for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(write_event(*writer, toy_event(i).bytes).ok());
    }
    std::vector<std::uint64_t> indices(count);
    // Filled from the back, the indices run from 2999 down to 0, so a batch that ignored the order
    // asked for would not match.
    std::iota(indices.rbegin(), indices.rend(), 0);
    OpenChunks chunks(dir.path());
    auto located = chunks.locate(indices);
    ASSERT_TRUE(located.ok());
    const BoardParams board = board_params(toy_row, {3, 64, 4}, {});
    for (const auto layout : {BatchLayout::Stacked, BatchLayout::Flat}) {
        auto batch = decode_batch(*located, indices, board, nullptr, layout);
        ASSERT_TRUE(batch.ok());
        EXPECT_EQ(batch->uniform, layout == BatchLayout::Stacked);
        EXPECT_EQ(batch->timing, EventTiming::PerWindow);
        ASSERT_EQ(batch->data.size(), count * 3 * 4);
        ASSERT_EQ(batch->window_timing.size(), count * 3);
        for (std::uint64_t p = 0; p < count; ++p) {
            // The reference is decoded from bytes built anew, not read back from the chunk.
            auto single = decode_event(toy_event(indices[p]).bytes, board);
            ASSERT_TRUE(single.ok());
            for (std::uint64_t c = 0; c < 3; ++c) {
                // One window per channel makes one list per event and channel: position 1, channel
                // 2 is list 5, with samples 20 to 23, and belongs to event 2998.
                const std::uint64_t list = p * 3 + c;
                ASSERT_EQ(std::vector<float>(batch->data.begin() + list * 4, batch->data.begin() + list * 4 + 4),
                          single->waves.data[c]);
                ASSERT_EQ(batch->window_labels[list], single->waves.window_labels[c][0]);
                ASSERT_EQ(batch->window_timing[list], single->window_timing->at(c)[0]);
            }
        }
    }
}

TEST(ToyModel, ItsJoinerComesWithItsRow) {
    auto joiner = toy_row.joiner(1 << 16);
    const Bytes first{1, 2}, second{3};
    EXPECT_FALSE(joiner->add(ByteSlice(first)));
    EXPECT_TRUE(joiner->building());
    EXPECT_EQ(joiner->add(ByteSlice(second)), (Bytes{1, 2, 3}));
    // Giving out the pair ends the building state, so the joiner is ready for the next first
    // fragment.
    EXPECT_FALSE(joiner->building());
}
