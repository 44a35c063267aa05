// The stream warnings' conditions, looked at every 250 ms on a clock the test moves.
#include "live/stream_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk {
namespace {

using namespace std::chrono_literals;

// Checks when StreamDiagnostics raises, counts and clears its warnings, by feeding it made-up
// observations instead of a live stream. A test edits `seen`, calls `run` to advance the clock and
// the running totals together, then asks `raised` for a warning by kind. Observations persist
// between runs, so a field set once holds in later looks until the test changes it. Timing
// expectations depend on the number of looks, as a warning can only change at a look.
struct Stream {
    StreamDiagnostics diagnostics;
    StreamObservation seen;
    StreamDiagnostics::Clock::time_point now{};

    Stream() {
        seen.format_model = "brevanv3";
        seen.event_stop_word = "0xfaceface";
        // A first look at zero bytes sets the baseline; what a first look already finds counted is
        // not taken as arriving.
        diagnostics.check(seen, now);
    }
    // Looks every 250 ms for `duration`, the board sending `bytes` and the packager cutting `cuts` per look.
    void run(std::chrono::milliseconds duration, std::uint64_t bytes, std::uint64_t cuts = 0) {
        // A duration that is no multiple of 250 ms rounds up: 300 ms gives two looks.
        for (auto left = duration; left > 0ms; left -= 250ms) {
            now += 250ms;
            seen.bytes_received += bytes;
            seen.packages_cut += cuts;
            // Grows even when packages are cut and is never lowered here, so it equals all bytes
            // sent.
            seen.bytes_awaiting_stop_word += bytes;
            diagnostics.check(seen, now);
        }
    }
    const StreamWarning *raised(std::string_view kind) const {
        // Static so that the returned pointer outlives the call; the next call on the same thread,
        // for whichever Stream, refills the vector and invalidates it.
        static thread_local std::vector<StreamWarning> warnings;
        warnings = diagnostics.warnings();
        const auto found = std::find_if(warnings.begin(), warnings.end(), [&](const auto &w) { return w.kind == kind; });
        return found == warnings.end() ? nullptr : &*found;
    }
};

TEST(StreamDiagnostics, BytesThatMakeNoPackageForTwoSecondsAreRaisedUntilAPackageIsCut) {
    Stream stream;
    // Counted from the first look that sees bytes.
    stream.run(2000ms, 1000);
    EXPECT_EQ(stream.raised("no_events_cut"), nullptr);
    // Bytes were first seen at 250 ms, so the look at 2000 ms is only 1750 ms later; this ninth
    // look, at 2250 ms, completes the two seconds with 9 * 1000 bytes waiting.
    stream.run(250ms, 1000);
    const auto *warning = stream.raised("no_events_cut");
    ASSERT_NE(warning, nullptr);
    EXPECT_NE(warning->text.find("event stop word 0xfaceface"), std::string::npos) << warning->text;
    EXPECT_NE(warning->text.find("9000 bytes wait"), std::string::npos) << warning->text;
    stream.run(500ms, 1000);
    // Raised at one look and still true at two more: the count rises per look.
    EXPECT_EQ(stream.raised("no_events_cut")->count, 3u);
    stream.run(250ms, 1000, 1);
    EXPECT_EQ(stream.raised("no_events_cut"), nullptr);
}

TEST(StreamDiagnostics, NoEventsCutIsNotRaisedForACuttingStreamAQuietOneOrOneWithoutADataFormat) {
    Stream cutting;
    cutting.run(5s, 1000, 1);
    EXPECT_EQ(cutting.raised("no_events_cut"), nullptr);
    // Bytes counted before the first look are not news.
    StreamDiagnostics late;
    StreamObservation seen;
    seen.format_model = "brevanv3";
    seen.event_stop_word = "0xfaceface";
    seen.bytes_received = 1 << 20;
    for (int i = 0; i < 20; ++i) late.check(seen, StreamDiagnostics::Clock::time_point{} + i * 250ms);
    EXPECT_TRUE(late.warnings().empty());
    Stream unformatted;
    unformatted.seen.format_model.reset();
    unformatted.run(5s, 1000);
    EXPECT_EQ(unformatted.raised("no_events_cut"), nullptr);
    // The board stops: bytes no longer arrive, so the warning goes within the period.
    Stream stopped;
    stopped.run(3s, 1000);
    ASSERT_NE(stopped.raised("no_events_cut"), nullptr);
    // The 12000 waiting bytes stay in the observation, so only the lack of new ones can clear the
    // warning.
    stopped.run(2s, 0);
    EXPECT_EQ(stopped.raised("no_events_cut"), nullptr);
}

TEST(StreamDiagnostics, NoDataIsRaisedOnlyWhileRecordingAfterTheSecondsSet) {
    Stream stream;
    stream.diagnostics.set_no_data_seconds(2);
    stream.run(5s, 0);
    EXPECT_EQ(stream.raised("no_data"), nullptr) << "not recording";
    stream.seen.output = "run1";
    stream.run(2000ms, 0);
    EXPECT_EQ(stream.raised("no_data"), nullptr) << "counted from the first look at the recording";
    stream.run(250ms, 0);
    ASSERT_NE(stream.raised("no_data"), nullptr);
    EXPECT_NE(stream.raised("no_data")->text.find("run1"), std::string::npos);
    stream.run(250ms, 100, 1);
    EXPECT_EQ(stream.raised("no_data"), nullptr);
    // Silence now counts from the look that saw data, so eight looks make the full 2 s, where a
    // new recording needed nine.
    stream.run(2s, 0);
    EXPECT_NE(stream.raised("no_data"), nullptr);
    stream.seen.output.reset();
    stream.run(250ms, 0);
    EXPECT_EQ(stream.raised("no_data"), nullptr);
}

TEST(StreamDiagnostics, ModelsAndDecodingAreJudgedFromWhatTheOutputShows) {
    Stream stream;
    stream.seen.output = "run1";
    stream.seen.output_model = "tiskv3";
    stream.run(250ms, 10, 1);
    ASSERT_NE(stream.raised("model_mismatch"), nullptr);
    stream.seen.output_model = "brevanv3";
    stream.seen.undecoded = 3;
    stream.seen.decode_failure = "unexpected length of data";
    stream.run(250ms, 10, 1);
    EXPECT_EQ(stream.raised("model_mismatch"), nullptr);
    ASSERT_NE(stream.raised("events_do_not_decode"), nullptr);
    // One look gives a count of 3: here the count is of undecoded samples, not looks.
    EXPECT_EQ(stream.raised("events_do_not_decode")->count, 3u);
    stream.seen.undecoded = 0;
    stream.run(250ms, 10, 1); // a look without samples judges nothing
    EXPECT_NE(stream.raised("events_do_not_decode"), nullptr);
    // `decode_failure` keeps its old text; decoded samples with none undecoded end the warning.
    stream.seen.decoded = 5;
    stream.run(250ms, 10, 1);
    EXPECT_EQ(stream.raised("events_do_not_decode"), nullptr);
}

TEST(StreamDiagnostics, TheKindsTakenIncludeAnEpisodeThatEndedBeforeTheTaking) {
    Stream stream;
    stream.seen.output = "run1";
    stream.seen.output_model = "tiskv3";
    stream.run(250ms, 10, 1);
    stream.seen.output_model = "brevanv3";
    stream.run(250ms, 10, 1);
    const auto bit = 1u << 2; // model_mismatch
    EXPECT_EQ(stream.diagnostics.take_kinds(), bit);
    // Taking empties the set, so an ended episode is reported once.
    EXPECT_EQ(stream.diagnostics.take_kinds(), 0u);
}

} // namespace
} // namespace velk
