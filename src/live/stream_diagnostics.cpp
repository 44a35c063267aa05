/*
 * Compares each look at the stream with the one before and keeps the list of warnings that hold
 * now. `check` takes the lock once and runs four judgements, each of which ends in `raise`, in
 * `clear` or in leaving its warning as it was; these helpers rely on that lock and must not take
 * it again. Readers get copies of the list, and `take_kinds` gathers what was raised between two
 * calls. Times come from the caller's steady clock, except a warning's start, which is wall-clock
 * time.
 */
#include "live/stream_diagnostics.hpp"

#include "common/log_span.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velk {
namespace {

const LogSpan &diagnostics_span() {
    static const LogSpan span(server_logger(), "stream");
    return span;
}

std::string seconds_text(StreamDiagnostics::Clock::duration duration) {
    return fmt::format("{:.0f} s", std::chrono::duration<double>(duration).count());
}

// `kind` must be one of `stream_warning_kinds`; "model_mismatch", at index 2, gives 4.
std::uint8_t kind_bit(std::string_view kind) {
    const auto at = std::find(stream_warning_kinds.begin(), stream_warning_kinds.end(), kind);
    return static_cast<std::uint8_t>(1u << (at - stream_warning_kinds.begin()));
}

} // namespace

void StreamDiagnostics::check(const StreamObservation &seen, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (first_) {
        // The counters count since the server started: only what grows from now on is news.
        last_ = seen;
        first_ = false;
    }
    // Goes before `check_data`, which reads the `last_bytes_at_` updated here. `last_` is replaced
    // only after all four, since they compare against the previous look.
    check_cutting(seen, now);
    check_data(seen, now);
    check_models(seen);
    check_decoding(seen);
    last_ = seen;
}

void StreamDiagnostics::check_cutting(const StreamObservation &seen, Clock::time_point now) {
    const bool bytes_came = seen.bytes_received > last_.bytes_received;
    if (bytes_came) last_bytes_at_ = now;
    // A package cut since the last look, or no data format to cut by, ends the uncut stretch; a
    // new one starts only when bytes arrive.
    if (seen.packages_cut != last_.packages_cut || !seen.format_model) {
        uncut_since_.reset();
    } else if (bytes_came && !uncut_since_) {
        uncut_since_ = now;
    }
    // Bytes may come in bursts, so a pause shorter than `uncut_period` does not end the stretch,
    // while a longer one does: a silent board is the concern of `check_data`.
    const bool still_coming = last_bytes_at_ && now - *last_bytes_at_ < uncut_period;
    if (!still_coming) uncut_since_.reset();
    if (!uncut_since_ || now - *uncut_since_ < uncut_period) {
        clear("no_events_cut");
        return;
    }
    // An observation with a `format_model` must carry the `event_stop_word` too, as it is
    // dereferenced here.
    raise("no_events_cut",
          fmt::format("Bytes arrive from the board but no event was cut for {}: the event stop word {} was not "
                      "found, and {} bytes wait for it. Check the event stop word of the data format against "
                      "what the board sends.",
                      seconds_text(now - *uncut_since_), *seen.event_stop_word, seen.bytes_awaiting_stop_word));
}

void StreamDiagnostics::check_data(const StreamObservation &seen, Clock::time_point now) {
    if (!seen.output) {
        recording_since_.reset();
        clear("no_data");
        return;
    }
    // Switching to another output restarts the wait, even if recording never paused.
    if (!recording_since_ || seen.output != last_.output) recording_since_ = now;
    // Quiet counts from the later of the recording's start and the last bytes. With a limit of 10
    // s, recording from second 100 and last bytes at 95, the warning comes at 110; bytes at 104
    // move it to 114.
    const auto quiet_since = std::max(*recording_since_, last_bytes_at_.value_or(*recording_since_));
    if (now - quiet_since < std::chrono::seconds(no_data_seconds_)) {
        clear("no_data");
        return;
    }
    raise("no_data", fmt::format("No data from the board for {} while recording into {}. Check that the board is "
                                 "on, linked and sending to this server's receiver.",
                                 seconds_text(now - quiet_since), *seen.output));
}

void StreamDiagnostics::check_models(const StreamObservation &seen) {
    // With either model unknown there is nothing to compare, so the warning ends.
    if (!seen.format_model || !seen.output_model || *seen.format_model == *seen.output_model) {
        clear("model_mismatch");
        return;
    }
    raise("model_mismatch",
          fmt::format("The data format's model is {} but the metadata of the output {} names {}: events are cut "
                      "as {} and read as {}. Set both to the board's model.",
                      *seen.format_model, *seen.output, *seen.output_model, *seen.format_model, *seen.output_model));
}

void StreamDiagnostics::check_decoding(const StreamObservation &seen) {
    // One failure is enough to raise the warning, even among events that decoded. A look with no
    // decoded or failed events proves nothing and leaves the warning as it was.
    if (!seen.output) {
        clear("events_do_not_decode");
    } else if (seen.undecoded > 0) {
        raise("events_do_not_decode", "Stored events do not decode: " + seen.decode_failure, seen.undecoded);
    } else if (seen.decoded > 0) {
        clear("events_do_not_decode");
    }
}

void StreamDiagnostics::raise(std::string_view kind, std::string text, std::uint64_t seen) {
    const auto found = std::find_if(raised_.begin(), raised_.end(), [&](const auto &w) { return w.kind == kind; });
    // An episode already under way keeps its start time and is not logged again; only its text and
    // count move on.
    if (found != raised_.end()) {
        found->text = std::move(text);
        found->count += seen;
        return;
    }
    diagnostics_span().warn("{}: {}", kind, text);
    // Remembered apart from `raised_`, so a warning that begins and ends between two calls of
    // `take_kinds` is still reported.
    kinds_since_taken_ |= kind_bit(kind);
    raised_.push_back({std::string(kind), std::move(text), std::chrono::system_clock::now(), seen});
}

void StreamDiagnostics::clear(std::string_view kind) {
    const auto found = std::find_if(raised_.begin(), raised_.end(), [&](const auto &w) { return w.kind == kind; });
    if (found == raised_.end()) return;
    diagnostics_span().info("{}: ended (seen {} times)", kind, found->count);
    raised_.erase(found);
}

std::vector<StreamWarning> StreamDiagnostics::warnings() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

std::uint8_t StreamDiagnostics::take_kinds() {
    std::lock_guard lock(mutex_);
    std::uint8_t now = 0;
    for (const auto &warning : raised_) now |= kind_bit(warning.kind);
    // Leaves the kinds still raised as the start of the next interval, so a warning that ends just
    // after this call counts there too.
    return std::exchange(kinds_since_taken_, now) | now;
}

void StreamDiagnostics::set_no_data_seconds(std::uint32_t seconds) {
    std::lock_guard lock(mutex_);
    no_data_seconds_ = seconds;
}

std::uint32_t StreamDiagnostics::no_data_seconds() const {
    std::lock_guard lock(mutex_);
    return no_data_seconds_;
}

} // namespace velk
