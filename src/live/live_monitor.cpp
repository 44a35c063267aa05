/*
 * Samples stored events while the workers run and turns them into spectra, channel rates, a
 * history entry about once a second and input for the diagnostics. In run, a pass observes the
 * counters, has take_samples decode and fill on the pool, then checks the diagnostics and, when a
 * second is due, calls record_second. The spectra and rates are shared with callers of the public
 * methods and guarded by mutex_, which is not held during decoding or file work. Spectra are saved
 * when the output changes and when the loop ends.
 */
#include "live/live_monitor.hpp"

#include "common/hex.hpp"
#include "common/log_span.hpp"
#include "common/run_blocking.hpp"
#include "live/free_space.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace velk {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Multiplies before dividing because these are integers: 100 a second over 50 ms gives 5000 / 1000
// = 5, while 50 / 1000 first would give 0.
constexpr std::int64_t samples_per_pass = LiveMonitor::samples_per_second * LiveMonitor::pass_period.count() / 1000;

// A counter since the output was set starts again at 0 with the next one.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

// Each counter is loaded on its own, so the totals are not a snapshot of one instant. The order of
// the losses must stay fixed, as record_second subtracts them by position.
HistorySample totals_of(const PipelineCounters &counters) {
    HistorySample totals;
    totals.events = counters.events_stored.load(std::memory_order_relaxed);
    totals.bytes = counters.bytes_stored.load(std::memory_order_relaxed);
    totals.lost = {counters.bytes_before_format.load(std::memory_order_relaxed),
                   counters.malformed_datagrams.load(std::memory_order_relaxed),
                   counters.oversize_packages.load(std::memory_order_relaxed),
                   counters.events_dropped_by_storage.load(std::memory_order_relaxed),
                   counters.kernel_receive_drops.load(std::memory_order_relaxed)};
    return totals;
}

// Written whole under a temporary name and renamed: a reader finds the old file or the new one.
void write_file_atomically(const std::filesystem::path &path, const std::string &text) {
    // In the same directory as the target, because a rename replaces a file in one step only
    // within one file system.
    auto temporary = path;
    temporary += ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    std::size_t written = 0;
    // A write may take only part of the text: if 4096 of 10000 bytes went out, the next one starts
    // at 4096.
    while (written < text.size()) {
        const auto n = ::write(descriptor, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that the final name is not given to data that has yet to reach
    // the disk.
    const bool whole = written == text.size() && ::fsync(descriptor) == 0;
    ::close(descriptor);
    std::error_code error;
    if (whole) {
        std::filesystem::rename(temporary, path, error);
    } else {
        std::filesystem::remove(temporary, error);
    }
}

} // namespace

LiveMonitor::LiveMonitor(std::shared_ptr<Workers> workers, asio::thread_pool &pool, std::filesystem::path root)
    : workers_(std::move(workers)), pool_(pool), root_(std::move(root)) {}

asio::awaitable<void> LiveMonitor::run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The starting point for the first record_second, which then counts only what came after the
    // monitor started.
    totals_ = totals_of(workers_->counters());
    (void)workers_->counters().samples.take(samples_per_pass, sample_bytes_waiting);
    auto next_second = Clock::now() + std::chrono::seconds(1);
    while (!workers_->stopping()) {
        timer.expires_after(pass_period);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Asked again after the wait, since the workers may have begun to stop during it.
        if (workers_->stopping()) break;
        // The output and its stored count are read here and handed to the pool job, so that the
        // whole pass works with one pair of values.
        const auto output = workers_->storage_worker().current_output();
        const auto stored = workers_->counters().events_stored.load(std::memory_order_relaxed);
        auto seen = observe(output);
        (void)co_await run_blocking(pool_, [&] {
            take_samples(output, stored, seen);
            return true;
        });
        // Comes after the pool job, which adds the decoded and undecoded counts to seen.
        diagnostics_.check(seen, Clock::now());
        if (Clock::now() >= next_second) {
            // Keeps to the second without drift: due at 10.0 and handled at 10.1, the next is due
            // at 11.0. After a stall until 12.3 it is due at 12.3, so one entry follows closely
            // instead of one for each missed second.
            next_second = std::max(next_second + std::chrono::seconds(1), Clock::now());
            const auto free_bytes = co_await run_blocking(pool_, [&] { return free_space(root_); });
            record_second(free_bytes);
        }
    }
    workers_->counters().samples.close();
    if (output_) {
        (void)co_await run_blocking(pool_, [&] {
            save_spectra(*output_);
            return true;
        });
    }
}

// Fills in what the counters and the format give; take_samples adds the output's model and the
// decoding results. Without a data format the format fields keep their defaults.
StreamObservation LiveMonitor::observe(const std::optional<std::string> &output) const {
    const auto &counters = workers_->counters();
    StreamObservation seen;
    seen.bytes_received = counters.bytes_received.load(std::memory_order_relaxed);
    seen.packages_cut = counters.packages_cut.load(std::memory_order_relaxed);
    seen.bytes_awaiting_stop_word = counters.bytes_awaiting_stop_word.load(std::memory_order_relaxed);
    if (const auto format = workers_->data_format()) {
        seen.format_model = format->model;
        seen.event_stop_word = "0x" + encode_hex(format->event_stop_word);
    }
    seen.output = output;
    return seen;
}

void LiveMonitor::take_samples(const std::optional<std::string> &output, std::uint64_t stored_now,
                               StreamObservation &seen) {
    auto &samples = workers_->counters().samples;
    // The old spectra are saved before start_output begins the new output, and before the lock is
    // taken, because save_spectra locks mutex_ itself.
    if (output != output_) {
        if (output_) save_spectra(*output_);
        std::lock_guard lock(mutex_);
        spectra_.start_output(output);
        output_ = output;
        // The stored count belongs to one output, so the growth for the new one is measured from
        // 0.
        stored_seen_ = 0;
        above_before_.clear();
    }
    // Room stays granted between runs, so that the first events of the next one are sampled too.
    auto taken = samples.take(samples_per_pass, sample_bytes_waiting);
    std::vector<std::vector<ChannelPulse>> pulses;
    if (output) {
        decoder_.prepare(root_, *output);
        // A copy taken once, so that all events of this pass use the same windows and decoding
        // runs without the lock.
        const auto windows = spectra_settings().windows;
        pulses.reserve(taken.size());
        seen.output_model = decoder_.metadata_model();
        for (const auto &event : taken) {
            auto decoded = decoder_.decode(event.bytes);
            if (decoded) {
                pulses.push_back(channel_pulses(decoded->event.waves, windows));
                ++seen.decoded;
            } else if (decoder_.board()) {
                // Without a decoding for the output there is nothing the events could be checked against.
                ++seen.undecoded;
                // Overwritten by each failure, so the last one of the pass is reported.
                seen.decode_failure = decoder_.failure_text(decoded.error(), event.bytes.size());
            }
        }
    }
    std::lock_guard lock(mutex_);
    // A stored count of 950 after 900 adds 50; one that has restarted and reads 30 adds 30.
    // Counting and filling share one lock, so a reader sees both or neither.
    spectra_.count_stored(grown(stored_now, stored_seen_));
    stored_seen_ = stored_now;
    for (const auto &event : pulses) spectra_.fill(event);
}

void LiveMonitor::record_second(std::optional<std::uint64_t> free_bytes) {
    const auto totals = totals_of(workers_->counters());
    HistorySample sample;
    sample.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sample.events = grown(totals.events, totals_.events);
    sample.bytes = grown(totals.bytes, totals_.bytes);
    for (std::size_t cause = 0; cause < loss_causes; ++cause) sample.lost[cause] = grown(totals.lost[cause], totals_.lost[cause]);
    sample.free_bytes = free_bytes;
    sample.warnings = diagnostics_.take_kinds();
    // Takes the values read above rather than loading the counters again, so that what arrives in
    // between counts towards the next second.
    totals_ = totals;
    history_.record(sample);

    std::lock_guard lock(mutex_);
    const auto above = spectra_.above_threshold();
    const auto histogrammed = spectra_.histogrammed();
    // The sample stands for every stored event: its counts are scaled by how many it saw of them.
    const double seen = static_cast<double>(grown(histogrammed, histogrammed_before_));
    // With 10000 events stored and 200 histogrammed, the scale is 50, and a channel above
    // threshold in 30 of them gets a rate of 1500. If none were histogrammed, the rates are 0.
    const double scale = seen > 0 ? static_cast<double>(sample.events) / seen : 0.0;
    channel_rates_.assign(above.size(), 0.0);
    for (std::size_t c = 0; c < above.size(); ++c) {
        // A channel with no earlier count, as after a reset or a change of output, is measured
        // from 0.
        const auto before = c < above_before_.size() ? above_before_[c] : 0;
        channel_rates_[c] = static_cast<double>(grown(above[c], before)) * scale;
    }
    above_before_ = above;
    histogrammed_before_ = histogrammed;
}

// Only the serializing holds the lock; the slower file work comes after it. With nothing
// histogrammed it returns, and a file saved earlier stays as it is.
void LiveMonitor::save_spectra(const std::string &output) const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (spectra_.histogrammed() == 0) return;
        text = boost::json::serialize(spectra_.json());
    }
    write_file_atomically(root_ / output / spectra_file_name, text);
}

// The rates are those of the last record_second, added under the same lock as the spectra. The
// saved file does not carry them.
boost::json::object LiveMonitor::spectra() const {
    std::lock_guard lock(mutex_);
    auto json = spectra_.json();
    boost::json::array rates;
    for (const auto rate : channel_rates_) rates.emplace_back(rate);
    json["channel_rates"] = std::move(rates);
    return json;
}

// The baselines go with the counts they were taken from. channel_rates_ keeps its values until the
// next record_second.
void LiveMonitor::set_spectra(const SpectraSettings &settings) {
    std::lock_guard lock(mutex_);
    spectra_.reset(settings);
    above_before_.clear();
    histogrammed_before_ = 0;
}

// The argument is evaluated first, so its lock is released before set_spectra takes the same
// mutex.
void LiveMonitor::reset_spectra() { set_spectra(spectra_settings()); }

SpectraSettings LiveMonitor::spectra_settings() const {
    std::lock_guard lock(mutex_);
    return spectra_.settings();
}

std::vector<double> LiveMonitor::channel_rates() const {
    std::lock_guard lock(mutex_);
    return channel_rates_;
}

} // namespace velk
