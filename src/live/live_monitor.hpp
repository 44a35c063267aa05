#pragma once
// What is computed from the recording while it runs: the spectra of a sample of the stored events, a
// second-by-second history, and the rates behind the metrics. One task does it all, a few times a
// second, taking the sample the storage loop hands on (never waiting on it) and decoding it on the
// pool; the routes read what it keeps.
#include "live/live_decoder.hpp"
#include "live/live_spectra.hpp"
#include "live/run_history.hpp"
#include "live/stream_diagnostics.hpp"
#include "workers/workers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk {

inline constexpr std::string_view spectra_file_name = "spectra.json";

class LiveMonitor {
  public:
    // How often the sample is taken and the stream is checked.
    static constexpr auto pass_period = std::chrono::milliseconds(250);
    // Stored events decoded for the spectra each second, at most: a small share of one core at any rate.
    static constexpr std::int64_t samples_per_second = 5'000;
    // What the copies waiting for a pass may hold: events of 64 KiB are sampled fewer at a time.
    static constexpr std::int64_t sample_bytes_waiting = 4 << 20;

    LiveMonitor(std::shared_ptr<Workers> workers, boost::asio::thread_pool &pool, std::filesystem::path root);

    // Until the workers stop; the spectra of the output then are saved with it.
    boost::asio::awaitable<void> run();

    boost::json::object spectra() const;
    // New settings empty every histogram; `reset` alone empties them under the settings in force.
    void set_spectra(const SpectraSettings &settings);
    void reset_spectra();
    SpectraSettings spectra_settings() const;
    std::vector<HistorySample> history(std::size_t seconds) const { return history_.last(seconds); }
    // Per channel: events above the threshold per second over the last second, estimated from the sample.
    std::vector<double> channel_rates() const;
    // What is wrong with the stream now.
    StreamDiagnostics &diagnostics() { return diagnostics_; }
    const StreamDiagnostics &diagnostics() const { return diagnostics_; }

  private:
    // Fills in what the sample's decode saw: the output's model, the events decoded and not.
    void take_samples(const std::optional<std::string> &output, std::uint64_t stored_now, StreamObservation &seen);
    StreamObservation observe(const std::optional<std::string> &output) const;
    void record_second(std::optional<std::uint64_t> free_bytes);
    void save_spectra(const std::string &output) const;

    std::shared_ptr<Workers> workers_;
    boost::asio::thread_pool &pool_;
    std::filesystem::path root_;
    RunHistory history_;
    StreamDiagnostics diagnostics_;
    LiveDecoder decoder_; // the loop's own, used on the pool one pass at a time
    mutable std::mutex mutex_;
    LiveSpectra spectra_;
    std::optional<std::string> output_;
    std::uint64_t stored_seen_ = 0;
    std::vector<std::uint64_t> above_before_;
    std::uint64_t histogrammed_before_ = 0;
    std::vector<double> channel_rates_;
    // The counters at the end of the last recorded second.
    HistorySample totals_;
};

} // namespace velk
