// The pelmix models, one decoder for the two chip kinds a pelmix board may carry: segments of one chip
// each, ended by a stop word, of header words and then one block per (channel of the chip, window).
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/samples.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/vector_clones.hpp"
#include "parsing/words.hpp"

namespace velk {
namespace {

struct PelmixParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t num_chips, n_chip_headers, n_window_headers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, chip_stop_word;

    // The models' defaults for every further parameter.
    static PelmixParams from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels,
                g.windows,
                g.samples,
                extra_unsigned(extra, "num_chips", 2),
                extra_unsigned(extra, "n_chip_headers", 3),
                extra_unsigned(extra, "n_window_headers", 1),
                extra_u16(extra, "databitmask", 0x0FFF),
                extra_u16(extra, "chanmask", 0x0300),
                extra_u16(extra, "chan_shift", 8),
                extra_u16(extra, "windmask", 0x00FF),
                extra_u16(extra, "chip_stop_word", 0xFFFF)};
    }
};

// Calls `use(piece)` for every piece of the word stream, each ending before its stop word; a last piece
// without a stop word counts, but nothing after a final stop word does. Stops at the first piece for
// which `use` fails, and gives its failure.
template <class Use>
[[gnu::always_inline]] inline Result<void, ParsingError> each_chip_segment(Words words, std::uint16_t stop, Use &&use) {
    std::size_t start = 0;
    for (std::size_t i = words.find(stop); i < words.size(); i = words.find(stop, i + 1)) {
        if (auto used = use(words.subspan(start, i - start)); !used) return used;
        start = i + 1;
    }
    if (start < words.size()) return use(words.subspan(start));
    return {};
}

VELK_VECTOR_CLONES
Result<void, ParsingError> parse_pelmix(RawEvent raw, const PelmixParams &p, Waveforms &event) {
    if (raw.empty()) return fail(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return fail(ParsingError::UnexpectedLength);
    if (p.channels > max_decoded_channels || p.num_chips == 0) return fail(ParsingError::InvalidParameters);
    const std::uint64_t window_block = p.samples + p.n_window_headers; // R
    if (window_block == 0 || window_block < p.samples) return fail(ParsingError::InvalidParameters);
    const std::uint64_t channels_per_chip = p.channels / p.num_chips;

    const Words all(raw);
    const Words words = all.first(all.size() - 1); // the last word is not read
    event.reset(p.channels);
    const auto decode_segment = [&](Words segment) -> Result<void, ParsingError> {
        if (segment.size() < p.n_chip_headers || (segment.size() - p.n_chip_headers) % window_block != 0) {
            return fail(ParsingError::UnexpectedLength);
        }
        if (segment.size() - p.n_chip_headers < window_block) return {};
        const std::uint64_t chip = segment[0] / 4096;
        for (std::uint64_t at = p.n_chip_headers; at < segment.size(); at += window_block) {
            const auto block = segment.subspan(at, window_block);
            const std::uint16_t header = block[0];
            const std::uint64_t channel = channels_per_chip * chip + shift16(header & p.chanmask, p.chan_shift);
            if (channel >= p.channels) return fail(ParsingError::InvalidChannel);
            event.window_labels[channel].push_back(header & p.windmask);
            append_samples(event.data[channel], block.subspan(p.n_window_headers), p.databitmask);
        }
        return {};
    };
    auto segments = each_chip_segment(words, p.chip_stop_word, decode_segment);
    if (!segments) return segments;
    return set_time_axis(event, p.channels, p.windows, p.samples);
}

// The checks and loops of `parse_pelmix`, each block's window going to its channel's next slot.
VELK_VECTOR_CLONES
bool pelmix_slots(RawEvent raw, const PelmixParams &p, const SlotShape &shape, const EventSlots &slots) {
    if (raw.empty() || raw.size() % 2 != 0 || p.num_chips == 0 || p.channels != shape.channels) return false;
    const std::uint64_t window_block = p.samples + p.n_window_headers;
    if (window_block == 0 || window_block < p.samples || shape.times != shape.windows * p.samples) return false;
    const std::uint64_t channels_per_chip = p.channels / p.num_chips;
    const Words all(raw);
    SlotFiller filler(shape, slots);
    const auto fill_segment = [&](Words segment) -> Result<void, ParsingError> {
        const auto declined = fail(ParsingError::Unknown);
        if (segment.size() < p.n_chip_headers || (segment.size() - p.n_chip_headers) % window_block != 0) return declined;
        if (segment.size() - p.n_chip_headers < window_block) return {};
        const std::uint64_t chip = segment[0] / 4096;
        for (std::uint64_t at = p.n_chip_headers; at < segment.size(); at += window_block) {
            const auto block = segment.subspan(at, window_block);
            const std::uint16_t header = block[0];
            const std::uint64_t channel = channels_per_chip * chip + shift16(header & p.chanmask, p.chan_shift);
            if (!filler.add(channel, header & p.windmask, block.subspan(p.n_window_headers), p.databitmask)) return declined;
        }
        return {};
    };
    if (!each_chip_segment(all.first(all.size() - 1), p.chip_stop_word, fill_segment) || !filler.complete(p.samples)) {
        return false;
    }
    for (std::uint64_t c = 0; c < shape.channels; ++c) {
        put_channel_times(filler.labels(c), p.windows, p.samples, slots.time + c * shape.times);
    }
    return true;
}

} // namespace

extern constexpr ModelRow pelmix_pelm_row = model_row<parse_pelmix, pelmix_slots>("pelmix_pelm");
extern constexpr ModelRow pelmix_tisk_row = model_row<parse_pelmix, pelmix_slots>("pelmix_tisk");

} // namespace velk
