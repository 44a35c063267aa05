/*
 * Reads a pedestal table from its stored form and subtracts it from decoded events. Reading goes
 * from gzip to pickle to nested vectors, each stage bounded by the limits, and any failure becomes
 * an Unreadable error with its own message. Correcting uses an event's window labels to pick the
 * row of offsets for each stretch of samples.
 */
#include "calibration/pedestals.hpp"

#include "calibration/gzip.hpp"
#include "calibration/pickle_reader.hpp"

#include <algorithm>

namespace velk {
namespace {

using Kind = PickleValue::Kind;

Failure<PedestalsReadError> read_error(std::string message) { return fail(PedestalsReadError(PedestalsErrorKind::Unreadable, std::move(message))); }

// Lists shared in the stream are copied wherever they appear, so every channel, window and sample built
// is taken from `budget`: a few kilobytes of shared references cannot expand into gigabytes.
bool take_from(std::uint64_t &budget, std::uint64_t values) {
    if (values > budget) return false;
    budget -= values;
    return true;
}

constexpr const char *too_many_values = "pedestals: more values than the acquisition's parameters allow";

Result<std::vector<float>, PedestalsReadError> read_samples(const PickleValue &value, std::uint64_t &budget) {
    if (!value.is_sequence()) return read_error("pedestals: a window must be a list of numbers");
    // The whole window is charged before the reserve, so a refused list allocates nothing here.
    if (!take_from(budget, value.container->items.size())) return read_error(too_many_values);
    std::vector<float> samples;
    samples.reserve(value.container->items.size());
    for (const auto &item : value.container->items) {
        if (!item.is_number()) return read_error("pedestals: a sample must be a number");
        samples.push_back(static_cast<float>(item.as_double()));
    }
    return samples;
}

// The budget arrives by value and starts afresh for the table: what the pickle reader spent does
// not count. read_samples takes it by reference, so all windows draw on the same amount.
Result<Pedestals, PedestalsReadError> read_table(const PickleValue &value, std::uint64_t budget) {
    if (!value.is_sequence()) return read_error("pedestals: \"data\" must be a list of channels");
    Pedestals pedestals;
    for (const auto &channel : value.container->items) {
        if (!channel.is_sequence()) return read_error("pedestals: a channel must be a list of windows");
        // The 1 pays for the channel itself, so that empty channels are not free. A channel of 2
        // windows with 3 samples each costs 1 + 2 + 3 + 3 = 9.
        if (!take_from(budget, 1 + channel.container->items.size())) return read_error(too_many_values);
        auto &windows = pedestals.data.emplace_back();
        for (const auto &window : channel.container->items) {
            auto samples = read_samples(window, budget);
            if (!samples) return fail(samples.error());
            windows.push_back(std::move(samples).value());
        }
    }
    return pedestals;
}

} // namespace

Result<Pedestals, PedestalsReadError> Pedestals::from_bytes(std::span<const std::uint8_t> bytes,
                                                            const CalibrationLimits &limits) {
    auto decompressed = gunzip_first_member(bytes, limits.decompressed_bytes);
    if (!decompressed) return read_error(decompressed.error());
    auto root = pickle_loads(*decompressed, limits.values);
    if (!root) return read_error(root.error());

    if (root->kind == Kind::Dict) {
        const PickleValue *table = nullptr;
        // The pickle reader keeps repeated keys as separate entries, so the scan goes on after a
        // match to refuse a second table instead of choosing one. Other keys are ignored.
        for (const auto &[key, value] : root->container->entries) {
            if (key.kind != Kind::Text || key.text != "data") continue;
            if (table) return read_error("pedestals: duplicate field `data`");
            table = &value;
        }
        if (!table) return read_error("pedestals: missing field `data`");
        return read_table(*table, limits.values);
    }
    if (root->is_sequence()) {
        const auto &items = root->container->items;
        if (items.size() != 1) return read_error("pedestals: expected a sequence holding the table alone");
        return read_table(items.front(), limits.values);
    }
    return read_error("pedestals: expected a mapping with the key \"data\"");
}

// Covers the first board.channels channels; more channels in the event stay as they are. A channel
// with an empty label or sample list is skipped, but one whose list is absent altogether fails.
Result<void, CorrectionFailed> Pedestals::correct(Waveforms &event, const BoardGeometry &board) const {
    const std::uint64_t channels = board.channels;
    const std::uint64_t samples_per_window = board.samples;
    for (std::uint64_t i = 0; i < channels; ++i) {
        if (event.window_labels.size() < i + 1) return fail(CorrectionFailed(CorrectionErrorKind::NotCovered));
        const auto &labels = event.window_labels[i];
        if (labels.empty()) continue;
        if (event.data.size() < i + 1) return fail(CorrectionFailed(CorrectionErrorKind::NotCovered));
        auto &samples = event.data[i];
        if (samples.empty()) continue;
        // A window length of 0 would keep the loop below from ever advancing.
        if (data.size() < i + 1 || samples_per_window == 0) return fail(CorrectionFailed(CorrectionErrorKind::NotCovered));
        const auto &windows = data[i];
        // Window by window: sample j lies in window j / samples_per_window, at j % samples_per_window.
        std::size_t position = 0;
        for (std::size_t start = 0; start < samples.size(); start += samples_per_window, ++position) {
            if (position >= labels.size()) return fail(CorrectionFailed(CorrectionErrorKind::NotCovered));
            const std::uint16_t label = labels[position];
            // The last window may be partial: 100 samples in windows of 64 give counts of 64 and
            // 36.
            const std::size_t count = std::min<std::uint64_t>(samples_per_window, samples.size() - start);
            // The label picks the table row, while position only finds the label. With labels 5
            // and 6, the first window uses row 5. A row may be longer than the count, not shorter.
            if (label >= windows.size() || count > windows[label].size()) {
                return fail(CorrectionFailed(CorrectionErrorKind::NotCovered));
            }
            const float *offsets = windows[label].data();
            float *window = samples.data() + start;
            for (std::size_t s = 0; s < count; ++s) window[s] -= offsets[s];
        }
    }
    return {};
}

} // namespace velk
