// The dovrel model: a run of chip packages, each of header words, one block per channel of the chip and
// a footer.
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/samples.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/vector_clones.hpp"
#include "parsing/words.hpp"

namespace velk {
namespace {

// Filled by position in `from`, so the order of these fields and of that list must change
// together.
struct DovrelParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footer_words;

    // The model's defaults for every further parameter.
    static DovrelParams from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels,
                g.windows,
                g.samples,
                extra_unsigned(extra, "n_event_headers", 7),
                extra_unsigned(extra, "n_window_headers", 2),
                extra_unsigned(extra, "n_footer_words", 1)};
    }
};

// The event is a run of chip packages of P words; each holds header words, then one block per channel
// of the chip (window label, channel within the chip, samples), then a footer. The last 4 bytes of the
// event are not read.
VELK_VECTOR_CLONES
Result<void, ParsingError> parse_dovrel(RawEvent raw, const DovrelParams &p, Waveforms &event) {
    if (p.channels > max_decoded_channels) return fail(ParsingError::InvalidParameters);
    const std::uint64_t limit = raw.size();
    // Bounding each count by the event's byte length keeps the sums and products below from
    // wrapping around, whatever the parameters say.
    if (p.samples > limit || p.n_window_headers > limit || p.n_event_headers > limit || p.n_footer_words > limit) {
        return fail(ParsingError::UnexpectedLength);
    }
    const std::uint64_t block = p.n_window_headers + p.samples; // B
    // With the default headers and footer and 1024 samples, B is 1026 and P is 1 + 4 × 1026 + 7 +
    // 1 = 4113 words, or 8226 bytes. The final 1 also keeps the loop's step above zero when every
    // count is zero.
    const std::uint64_t package = p.n_footer_words + 4 * block + p.n_event_headers + 1; // P
    const std::uint64_t piece_bytes = 2 * package;
    // The test against 4 is needed besides the one against the package, which can be as small as 2
    // bytes; without it the subtraction below could wrap.
    if (raw.size() % 2 != 0 || raw.size() < piece_bytes || raw.size() < 4) return fail(ParsingError::UnexpectedLength);

    event.reset(p.channels);
    const auto body = raw.first(raw.size() - 4);
    for (std::uint64_t at = 0; at < body.size(); at += piece_bytes) {
        const auto piece = body.subspan(at, std::min<std::uint64_t>(piece_bytes, body.size() - at));
        // The last package has lost up to 4 bytes to the cut above, so a piece may be that much
        // short; a longer remainder is refused.
        if (piece.size() + 4 < piece_bytes || piece.size() < 2) return fail(ParsingError::UnexpectedLength);
        if (piece_bytes < 4 + 2 * p.n_event_headers) return fail(ParsingError::UnexpectedLength);
        // Leaves out the package's last 4 bytes, so the span fits the shortened last piece too.
        // With the defaults and 1024 samples it is 8226 - 4 - 14 = 8208 bytes, exactly four blocks
        // of 2052.
        const std::uint64_t span_bytes = piece_bytes - 4 - 2 * p.n_event_headers;
        if (block == 0) return fail(ParsingError::InvalidParameters);
        if (span_bytes % (2 * block) != 0) return fail(ParsingError::UnexpectedLength);
        const Words words(piece.subspan(2 * p.n_event_headers, span_bytes));
        // The package's first word, high byte first, is the chip number, at four channels per
        // chip: chip 2 with channel 3 in its block gives channel 11.
        const std::uint64_t first_channel = 4 * std::uint64_t(std::uint16_t(piece[0] << 8 | piece[1]));
        for (std::uint64_t b = 0; b < words.size(); b += block) {
            // The label and channel words take two places, so fewer header words would let the
            // reads below run past the block.
            if (p.n_window_headers < 2) return fail(ParsingError::UnexpectedLength);
            const std::uint16_t label = words[b];
            const std::uint64_t channel = first_channel + words[b + 1];
            if (channel >= p.channels) return fail(ParsingError::InvalidChannel);
            append_samples(event.data[channel], words.subspan(b + 2, p.samples));
            event.window_labels[channel].push_back(label);
        }
    }
    return set_time_axis(event, p.channels, p.windows, p.samples);
}

// The checks and loops of `parse_dovrel`, each block's window going to its channel's next slot.
VELK_VECTOR_CLONES
bool dovrel_slots(RawEvent raw, const DovrelParams &p, const SlotShape &shape, const EventSlots &slots) {
    // The time lists must have one entry per sample of each window, as `put_channel_times` fills
    // them at the end.
    if (p.channels != shape.channels || shape.times != shape.windows * p.samples) return false;
    const std::uint64_t limit = raw.size();
    if (p.samples > limit || p.n_window_headers > limit || p.n_event_headers > limit || p.n_footer_words > limit) return false;
    const std::uint64_t block = p.n_window_headers + p.samples;
    const std::uint64_t piece_bytes = 2 * (p.n_footer_words + 4 * block + p.n_event_headers + 1);
    // These tests depend only on the parameters and the length, so they are made once here rather
    // than per package; the caller learns only that the event was declined.
    if (raw.size() % 2 != 0 || raw.size() < piece_bytes || raw.size() < 4 || block == 0 || p.n_window_headers < 2) return false;
    if (piece_bytes < 4 + 2 * p.n_event_headers) return false;
    const std::uint64_t span_bytes = piece_bytes - 4 - 2 * p.n_event_headers;
    if (span_bytes % (2 * block) != 0) return false;
    SlotFiller filler(shape, slots);
    const auto body = raw.first(raw.size() - 4);
    for (std::uint64_t at = 0; at < body.size(); at += piece_bytes) {
        const auto piece = body.subspan(at, std::min<std::uint64_t>(piece_bytes, body.size() - at));
        if (piece.size() + 4 < piece_bytes || piece.size() < 2) return false;
        const Words words(piece.subspan(2 * p.n_event_headers, span_bytes));
        const std::uint64_t first_channel = 4 * std::uint64_t(std::uint16_t(piece[0] << 8 | piece[1]));
        for (std::uint64_t b = 0; b < words.size(); b += block) {
            // A refusal here can come after earlier windows were written, so the slots hold usable
            // values only when the function returns true.
            if (!filler.add(first_channel + words[b + 1], words[b], words.subspan(b + 2, p.samples))) return false;
        }
    }
    // Windows are counted per channel, so a channel whose chip sent too few packages is caught
    // here, before its unfilled labels are read for the time axis. More than 64 channels also end
    // here.
    if (!filler.complete(p.samples)) return false;
    for (std::uint64_t c = 0; c < shape.channels; ++c) {
        put_channel_times(filler.labels(c), p.windows, p.samples, slots.time + c * shape.times);
    }
    return true;
}

} // namespace

// `extern` gives the constant external linkage, which a constexpr variable at namespace scope
// would otherwise lack. No joiner is passed, and the `Waveforms` event type makes the row's timing
// kind `None`.
extern constexpr ModelRow dovrel_row = model_row<parse_dovrel, dovrel_slots>("dovrel");

} // namespace velk
