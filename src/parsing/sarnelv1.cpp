// The sarnelv1 model: an event is packages of a fixed length, each ended by a stop word, of one window
// of one channel with its timing; the board sends an event in numbered fragments, which its joiner joins.
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/samples.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/vector_clones.hpp"
#include "parsing/words.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>
#include <utility>

namespace velk {
namespace {

struct Sarnelv1Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t package_len;
    std::uint16_t chanmask, abs_wind_mask, timing_mask, timing_shift, stop_word;

    // The model's defaults for every further parameter.
    static Sarnelv1Params from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels,
                g.windows,
                g.samples,
                extra_unsigned(extra, "package_len", 37),
                extra_u16(extra, "chanmask", 0x003F),
                extra_u16(extra, "abs_wind_mask", 0x003F),
                extra_u16(extra, "timing_mask", 0x0FFF),
                extra_u16(extra, "timing_shift", 12),
                extra_hex_u16(extra, "stop_word", 0xFA5A)};
    }
};

// One channel's time axis: labels are relative to `reference`, the smallest first label over all
// channels, and each descent within a channel adds `windows` to it and all later labels.
inline void put_unwrapped_times(std::span<const std::uint16_t> labels, std::int32_t reference, std::uint64_t windows,
                                std::uint64_t samples, std::uint16_t *out) {
    const auto wrap = static_cast<std::uint32_t>(windows);
    std::uint32_t unwrap = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0 && labels[i] < labels[i - 1]) unwrap += wrap;
        auto relative = static_cast<std::uint32_t>(std::int32_t(labels[i]) - reference) + unwrap;
        put_window_times(out + i * samples, relative, samples);
    }
}

// Every channel's time axis, in place of any it had.
[[gnu::always_inline]] inline void set_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples) {
    std::int32_t reference = std::numeric_limits<std::int32_t>::max();
    bool any = false;
    for (const auto &labels : event.window_labels) {
        if (labels.empty()) continue;
        reference = std::min<std::int32_t>(reference, labels.front());
        any = true;
    }
    if (!any) return;
    for (std::size_t c = 0; c < event.window_labels.size(); ++c) {
        const auto &labels = event.window_labels[c];
        auto &times = event.time[c];
        times.resize(labels.size() * samples);
        put_unwrapped_times(labels, reference, windows, samples, times.data());
    }
}

// Calls `use(package)` for every package, stopping at the first it fails for: the event is cut after
// every stop word (which ends, and belongs to, its package), and only pieces of exactly `package_len`
// words are packages.
template <class Use>
[[gnu::always_inline]] inline Result<void, ParsingError> each_sarnelv1_package(Words words, std::uint16_t stop_word,
                                                                         std::uint64_t package_len, Use &&use) {
    std::size_t start = 0;
    while (start < words.size()) {
        const std::size_t stop = words.find(stop_word, start);
        const std::size_t end = stop == words.size() ? stop : stop + 1;
        if (end - start == package_len) {
            if (auto used = use(words.subspan(start, end - start)); !used) return used;
        }
        start = end;
    }
    return {};
}

// Whether the event is packages of `package_len` words back to back, each holding the stop word as its
// last word and nowhere else: the cutting then finds exactly these, which one count of the stop words
// over the whole event (a loop on whole vectors) tells without looking for each.
[[gnu::always_inline]] inline bool back_to_back_packages(Words words, std::uint16_t stop_word, std::uint64_t package_len) {
    if (package_len == 0 || words.size() % package_len != 0 || words.size() > UINT32_MAX) return false;
    const std::size_t packages = words.size() / package_len;
    std::uint32_t stops = 0; // in 32-bit lanes, for the words' count fits them
    for (std::size_t i = 0; i < words.size(); ++i) stops += words[i] == stop_word;
    if (stops != packages) return false;
    for (std::size_t k = 0; k < packages; ++k) {
        if (words[(k + 1) * package_len - 1] != stop_word) return false;
    }
    return true;
}

VELK_VECTOR_CLONES
Result<void, ParsingError> parse_sarnelv1(RawEvent raw, const Sarnelv1Params &p, WindowTimed &event) {
    if (raw.size() % 2 != 0) return fail(ParsingError::UnexpectedLength);
    if (p.channels > max_decoded_channels) return fail(ParsingError::InvalidParameters);
    // A package holds four header words, then `samples` words (words 4 and 5 flag an empty one).
    if (p.samples > UINT64_MAX - 4 || p.package_len < std::max<std::uint64_t>(p.samples + 4, 6)) {
        return fail(ParsingError::InvalidParameters);
    }
    event.reset(p.channels);
    const auto decode_package = [&](Words package) -> Result<void, ParsingError> {
        if ((std::uint32_t(package[4]) << 16 | package[5]) == 0) return {};
        const std::uint16_t channel = package[0] & p.chanmask;
        if (channel >= p.channels) return fail(ParsingError::InvalidChannel);
        append_samples(event.data[channel], package.subspan(4, p.samples));
        event.window_labels[channel].push_back(package[3] & p.abs_wind_mask);
        const std::uint32_t high = package[1] & p.timing_mask, low = package[2] & p.timing_mask;
        event.timing[channel].push_back(high << (p.timing_shift % 32) | low);
        return {};
    };
    auto packages = each_sarnelv1_package(Words(raw), p.stop_word, p.package_len, decode_package);
    if (!packages) return packages;
    set_time_axis(event, p.windows, p.samples);
    return {};
}

// The checks and loops of `parse_sarnelv1`, each package's window going to its channel's next slot.
VELK_VECTOR_CLONES
bool sarnelv1_slots(RawEvent raw, const Sarnelv1Params &p, const SlotShape &shape, const EventSlots &slots) {
    if (raw.size() % 2 != 0 || p.channels != shape.channels || shape.windows == 0 || !slots.window_timing) return false;
    if (p.samples > UINT64_MAX - 4 || p.package_len < std::max<std::uint64_t>(p.samples + 4, 6)) return false;
    if (shape.times != shape.windows * p.samples) return false;
    SlotFiller filler(shape, slots);
    const auto fill_package = [&](Words package) -> Result<void, ParsingError> {
        if ((std::uint32_t(package[4]) << 16 | package[5]) == 0) return {};
        const std::uint16_t channel = package[0] & p.chanmask;
        if (!filler.add(channel, package[3] & p.abs_wind_mask, package.subspan(4, p.samples))) {
            return fail(ParsingError::Unknown);
        }
        const std::uint32_t high = package[1] & p.timing_mask, low = package[2] & p.timing_mask;
        filler.last_window_timing(channel) = high << (p.timing_shift % 32) | low;
        return {};
    };
    const Words words(raw);
    if (back_to_back_packages(words, p.stop_word, p.package_len)) {
        for (std::size_t at = 0; at < words.size(); at += p.package_len) {
            if (!fill_package(words.subspan(at, p.package_len))) return false;
        }
    } else if (!each_sarnelv1_package(words, p.stop_word, p.package_len, fill_package)) {
        return false;
    }
    if (!filler.complete(p.samples)) return false;
    std::int32_t reference = std::numeric_limits<std::int32_t>::max();
    for (std::uint64_t c = 0; c < shape.channels; ++c) reference = std::min<std::int32_t>(reference, filler.labels(c).front());
    for (std::uint64_t c = 0; c < shape.channels; ++c) {
        put_unwrapped_times(filler.labels(c), reference, p.windows, p.samples, slots.time + c * shape.times);
    }
    return true;
}

// The board sends an event as packages numbered in one counter; the packages whose numbers lie within
// this distance of the event's first one belong to it.
constexpr int fragment_window = 1500;
constexpr std::chrono::milliseconds joining_quiet_period{50};

// Fragment number of a package: bits 15-12 from byte 3, 11-8 from byte 4, 7-0 byte 5.
std::uint16_t fragment_number(std::span<const std::uint8_t> package) {
    return static_cast<std::uint16_t>((package[3] & 0x0F) << 12 | (package[4] & 0x0F) << 8 | package[5]);
}

// The fragments of the event under construction are kept as they came and joined once, into a buffer
// of exactly the event's size, when it is finished: each byte is copied once, and no growing buffer
// holds more memory than the event's bytes.
class Sarnelv1Joiner final : public FragmentJoiner {
  public:
    explicit Sarnelv1Joiner(std::size_t max_event_size) : max_event_size_(max_event_size) {}

    std::optional<Bytes> add(ByteSlice fragment) override {
        if (fragment.size() <= 5) return std::nullopt; // too short to carry its number
        const std::uint16_t number = fragment_number(fragment.bytes());
        if (!reference_) reference_ = number;
        std::optional<Bytes> finished;
        if (std::abs(int(number) - int(*reference_)) > fragment_window || size_ + fragment.size() > max_event_size_) {
            reference_ = number;
            finished = join();
        }
        size_ += fragment.size();
        fragments_.push_back(std::move(fragment));
        return finished;
    }

    std::optional<Bytes> finish() override {
        reference_.reset();
        return join();
    }

    bool building() const override { return !fragments_.empty(); }
    std::chrono::milliseconds quiet_period() const override { return joining_quiet_period; }

  private:
    std::optional<Bytes> join() {
        if (fragments_.empty()) return std::nullopt;
        Bytes event;
        event.reserve(size_);
        for (const auto &fragment : fragments_) event.insert(event.end(), fragment.bytes().begin(), fragment.bytes().end());
        fragments_.clear();
        size_ = 0;
        return event;
    }

    std::size_t max_event_size_;
    std::vector<ByteSlice> fragments_;
    std::size_t size_ = 0; // bytes of the fragments
    std::optional<std::uint16_t> reference_;
};

std::unique_ptr<FragmentJoiner> make_joiner(std::size_t max_event_size) {
    return std::make_unique<Sarnelv1Joiner>(max_event_size);
}

} // namespace

extern constexpr ModelRow sarnelv1_row = model_row<parse_sarnelv1, sarnelv1_slots>("sarnelv1_evalr2", &make_joiner);

} // namespace velk
