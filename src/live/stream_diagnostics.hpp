#pragma once
// What is wrong with the stream right now, judged a few times a second from the pipeline's counters and
// the live decode: bytes that never make an event, stored events that do not decode, a data format and an
// output of different models, a board gone quiet while recording. Each is a warning with its text, when
// it began and how often it was seen; it is logged once at WARN when it begins and once at INFO when it
// ends, so a stream that stays wrong for an hour logs two lines.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr std::array<std::string_view, 4> stream_warning_kinds{"no_events_cut", "events_do_not_decode",
                                                                       "model_mismatch", "no_data"};

struct StreamWarning {
    std::string kind; // one of `stream_warning_kinds`
    std::string text;
    std::chrono::system_clock::time_point since;
    // The checks that found the condition in this episode; for events that do not decode, the sampled
    // events that failed.
    std::uint64_t count = 0;
};

// One look at the stream.
struct StreamObservation {
    std::uint64_t bytes_received = 0;
    std::uint64_t packages_cut = 0;
    std::uint64_t bytes_awaiting_stop_word = 0;
    // The data format's model and event stop word (hexadecimal), when one is set.
    std::optional<std::string> format_model, event_stop_word;
    // The output acquisition and its metadata's model, when there is one.
    std::optional<std::string> output, output_model;
    // Stored events decoded since the last look, and why the last of those that failed did.
    std::uint64_t decoded = 0, undecoded = 0;
    std::string decode_failure;
};

class StreamDiagnostics {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t default_no_data_seconds = 10;
    static constexpr auto uncut_period = std::chrono::seconds(2);

    void check(const StreamObservation &seen, Clock::time_point now);
    std::vector<StreamWarning> warnings() const;
    // The kinds raised at any time since the last call: bit i for `stream_warning_kinds[i]`.
    std::uint8_t take_kinds();

    void set_no_data_seconds(std::uint32_t seconds);
    std::uint32_t no_data_seconds() const;

  private:
    void check_cutting(const StreamObservation &seen, Clock::time_point now);
    void check_data(const StreamObservation &seen, Clock::time_point now);
    void check_models(const StreamObservation &seen);
    void check_decoding(const StreamObservation &seen);
    // Raises `kind` or keeps it raised with a new text, `seen` more times.
    void raise(std::string_view kind, std::string text, std::uint64_t seen = 1);
    void clear(std::string_view kind);

    mutable std::mutex mutex_;
    std::vector<StreamWarning> raised_;
    std::uint8_t kinds_since_taken_ = 0;
    std::uint32_t no_data_seconds_ = default_no_data_seconds;
    bool first_ = true;
    StreamObservation last_;
    std::optional<Clock::time_point> last_bytes_at_; // when bytes last came
    std::optional<Clock::time_point> uncut_since_;   // bytes have come since then and nothing was cut
    std::optional<Clock::time_point> recording_since_;
};

} // namespace velk
