/*
 * Records small two-chunk acquisitions on disk and reads them back through BatchStream, which cuts
 * a selection of events into batches of a given step. Recorded writes the events, opens the chunks
 * and hands out streams over them. Batches are checked against decode_selection run over the same
 * selection in one go. Errors must come out as a batch that holds the error, after which the
 * stream gives nothing more.
 */
#include "acquisition/chunk_writer.hpp"
#include "bulk/batch_stream.hpp"
#include "chunk_access.hpp"
#include "event_builder.hpp"
#include "export/board_params_of.hpp"
#include "model_events.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

using namespace velk;

namespace {

// Used for both the board parameters and the events written, which have to agree for the events to
// decode.
constexpr unsigned samples = 2;

// A tiskv3 acquisition of two chunks of `per_chunk` events; event i holds every channel in window i % 64.
struct Recorded {
    // Declared before the chunks, so the directory outlives what is opened from it.
    TempDir dir;
    std::shared_ptr<OpenChunks> chunks;
    BoardParams board;

    explicit Recorded(std::uint64_t per_chunk)
        : board(board_params_of(make_params("tiskv3", 4, 64, samples)).value()) {
        Bytes header{'m'};
        for (std::uint64_t n = 0; n < 2; ++n) {
            auto writer = WriteChunkFileBuilder::new_builder().metadata(header).open(dir.path(), n);
            // Event numbers run on across the chunks: with 1250 per chunk, the first holds 0 to
            // 1249 and the second 1250 to 2499.
            for (std::uint64_t i = n * per_chunk; i < (n + 1) * per_chunk; ++i) {
                const auto w = static_cast<std::uint16_t>(i % 64);
                EXPECT_TRUE(write_event(*writer, tiskv3_event({{0, w}, {1, w}, {2, w}, {3, w}}, samples,
                                                       static_cast<std::uint8_t>(i)).bytes)
                                .ok());
            }
        }
        // Opened only after both writers have gone out of scope.
        chunks = std::make_shared<OpenChunks>(dir.path());
    }
    BatchStream stream(EventSelection selection, std::uint64_t step) const {
        return BatchStream(chunks, std::move(selection), step, board, std::nullopt, BatchLayout::Stacked);
    }
};

} // namespace

TEST(BatchStream, TheBatchesCutTheSelectionInOrder) {
    Recorded acq(1250);
    std::vector<std::uint64_t> scrambled(777);
    // 389 shares no factor with 2500, so the 777 indices are all different while jumping back and
    // forth: position 6 gives 2334 and position 7 gives 223.
    for (std::uint64_t p = 0; p < scrambled.size(); ++p) scrambled[p] = p * 389 % 2500;
    struct Case {
        const char *name;
        EventSelection selection;
        std::uint64_t step;
        std::vector<std::uint64_t> sizes; // of the batches
    };
    // The backwards case ends at 2499 - 3 * 799 = 102, still inside the acquisition. The one-batch
    // case takes events 1240 to 1259 and so crosses the chunk border at 1250.
    const Case cases[] = {
        {"a range", EventProgression{0, 1, 2500}, 1000, {1000, 1000, 500}},
        {"backwards by 3", EventProgression{2499, -3, 800}, 300, {300, 300, 200}},
        {"a list", scrambled, 100, {100, 100, 100, 100, 100, 100, 100, 77}},
        {"one batch", EventProgression{1240, 1, 20}, 1000, {20}},
        {"nothing", std::vector<std::uint64_t>{}, 10, {}},
    };
    for (const auto &c : cases) {
        // Batch k holds the events the whole selection gives at its positions.
        auto whole = decode_selection(*acq.chunks, c.selection, {&acq.board, nullptr, BatchLayout::Stacked});
        ASSERT_TRUE(whole.ok()) << c.name;
        const std::uint64_t per_event = whole->channels * whole->samples_per_channel;
        auto stream = acq.stream(c.selection, c.step);
        std::vector<std::uint64_t> sizes;
        std::uint64_t at = 0;
        // An empty optional ends the loop; a failure would arrive as a batch that is not ok.
        while (auto batch = stream.next()) {
            ASSERT_TRUE(batch->ok()) << c.name;
            const auto &data = (*batch)->data;
            sizes.push_back((*batch)->events);
            // Here `at` counts the events of earlier batches, so the second batch of the range
            // starts 1000 * per_event values into the whole. It must advance only after this
            // comparison.
            ASSERT_TRUE(std::equal(data.begin(), data.end(), whole->data.begin() + at * per_event)) << c.name;
            at += (*batch)->events;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // A stream that has ended stays ended when asked again.
        EXPECT_FALSE(stream.next().has_value()) << c.name;
    }
}

TEST(BatchStream, AFailedBatchIsTheLast) {
    Recorded acq(100);
    std::vector<std::uint64_t> indices(250);
    std::iota(indices.begin(), indices.end(), 0);
    // Only 200 events exist. Position 130 falls into the second batch, so the first one still
    // succeeds and the error names index 9000.
    indices[130] = 9000;
    auto stream = acq.stream(indices, 100);
    auto first = stream.next();
    ASSERT_TRUE(first && first->ok());
    auto second = stream.next();
    ASSERT_TRUE(second && !second->ok());
    ASSERT_TRUE(std::holds_alternative<PastEnd>(second->error()));
    EXPECT_EQ(std::get<PastEnd>(second->error()).index, 9000u);
    EXPECT_FALSE(stream.next().has_value());

    // Without a decoding the events are still looked for first.
    BatchStream undecodable(acq.chunks, EventProgression{0, 1, 200}, 50, std::nullopt, std::nullopt, BatchLayout::Stacked);
    auto refused = undecodable.next();
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_TRUE(std::holds_alternative<NotDecodable>(refused->error()));
    EXPECT_FALSE(undecodable.next().has_value());
    // Events 150 to 249 run past the last event, 199, and there is no decoding either; the missing
    // event is the error reported.
    BatchStream past(acq.chunks, EventProgression{150, 1, 100}, 100, std::nullopt, std::nullopt, BatchLayout::Stacked);
    EXPECT_TRUE(std::holds_alternative<PastEnd>(past.next()->error()));
}

TEST(BatchStream, PagesLetGoOfAreReadAgainAlike) {
    Recorded acq(3000);
    const BatchDecoding decoding{&acq.board, nullptr, BatchLayout::Stacked};
    auto kept = decode_selection(*acq.chunks, EventProgression{0, 1, 6000}, decoding);
    // The second round reads pages the first has already let go of; both are compared with a
    // decoding made without releasing any.
    for (int round = 0; round < 2; ++round) {
        auto again = decode_selection(*acq.chunks, EventProgression{0, 1, 6000}, decoding, PageRelease::LetGo);
        ASSERT_TRUE(kept.ok() && again.ok());
        EXPECT_TRUE(std::equal(kept->data.begin(), kept->data.end(), again->data.begin(), again->data.end()));
        EXPECT_TRUE(std::equal(kept->window_labels.begin(), kept->window_labels.end(), again->window_labels.begin(),
                               again->window_labels.end()));
    }
}
