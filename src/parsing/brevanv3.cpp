// The brevanv3 model: per window block one channel block per channel present, each a header word (its
// channel and window) and the samples, one closing word per window block, no timing.
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/samples.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/vector_clones.hpp"
#include "parsing/words.hpp"

namespace velk {
namespace {

struct Brevanv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_channel_headers, n_event_headers, n_window_headers, n_footer_words;
    std::uint16_t chanmask, chan_shift, windmask, datamask, n_last_bits;

    // The model's defaults for every further parameter.
    static Brevanv3Params from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels,
                g.windows,
                g.samples,
                extra_unsigned(extra, "n_channel_headers", 1),
                extra_unsigned(extra, "n_event_headers", 3),
                extra_unsigned(extra, "n_window_headers", 1),
                extra_unsigned(extra, "n_footer_words", 2),
                extra_u16(extra, "chanmask", 0x0C00),
                extra_u16(extra, "chan_shift", 10),
                extra_u16(extra, "windmask", 0x03FE),
                extra_u16(extra, "datamask", 0x1FFF),
                extra_u16(extra, "n_last_bits", 1)};
    }
};

struct Geometry {
    std::uint64_t channels; // channel blocks per window block
    std::uint64_t windows;
};

// The event's channel and window counts from its byte length: every (n, w) with n from 1 to C and w from
// 1 to W - 1 such that 2 w (n H + 1) + 8 equals the length. Of several, the one with the most channels
// whose minimal length fits; a single match is taken as it is. Solved directly rather than by a table,
// so that large parameters cannot make it slow.
std::optional<Geometry> get_chan_winds(std::uint64_t byte_length, const Brevanv3Params &p, std::uint64_t block) {
    if (byte_length < 8 || (byte_length - 8) % 2 != 0 || p.windows < 2 || p.channels == 0) return std::nullopt;
    const std::uint64_t product = (byte_length - 8) / 2; // w (n H + 1)
    if (product == 0) return std::nullopt;
    const std::uint64_t most_channels = std::min(p.channels, (product - 1) / block);
    Geometry first{}, fitting{};
    bool fits = false;
    int matches = 0;
    for (std::uint64_t n = most_channels; n >= 1; --n) {
        const std::uint64_t per_window = n * block + 1;
        if (product % per_window != 0) continue;
        const std::uint64_t w = product / per_window;
        if (w < 1 || w > p.windows - 1) continue;
        if (++matches == 1) first = Geometry{n, w};
        const std::uint64_t minimal = 2 * (p.n_event_headers + n * block + p.n_window_headers);
        if (!fits && minimal <= byte_length) {
            fitting = Geometry{n, w};
            fits = true;
        }
    }
    if (matches == 1) return first;
    if (fits) return fitting;
    return std::nullopt;
}

// Whether `get_chan_winds` gives all C channels, with one division in the common case: C matches and
// its minimal length fits, which is then the answer whatever other counts match.
bool has_all_channels(std::uint64_t byte_length, const Brevanv3Params &p, std::uint64_t block) {
    if (byte_length < 8 || (byte_length - 8) % 2 != 0 || p.windows < 2 || p.channels == 0) return false;
    const std::uint64_t product = (byte_length - 8) / 2, per_window = p.channels * block + 1;
    const std::uint64_t minimal = 2 * (p.n_event_headers + p.channels * block + p.n_window_headers);
    const std::uint64_t windows = product / per_window;
    if (product % per_window == 0 && windows >= 1 && windows <= p.windows - 1 && minimal <= byte_length) return true;
    const auto geometry = get_chan_winds(byte_length, p, block);
    return geometry && geometry->channels == p.channels;
}

VELK_VECTOR_CLONES
Result<void, ParsingError> parse_brevanv3(RawEvent raw, const Brevanv3Params &p, Waveforms &event) {
    if (raw.empty()) return fail(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return fail(ParsingError::UnexpectedLength);
    if (p.channels > max_decoded_channels) return fail(ParsingError::InvalidParameters);
    if (p.samples > raw.size() || p.n_channel_headers > raw.size()) return fail(ParsingError::UnexpectedLength);
    const std::uint64_t block = p.n_channel_headers + p.samples; // H: words per channel block
    if (block == 0) return fail(ParsingError::InvalidParameters);

    auto geometry = get_chan_winds(raw.size(), p, block);
    if (!geometry) return fail(ParsingError::UnexpectedLength);
    const std::uint64_t n = geometry->channels;

    const Words words(raw);
    const std::uint64_t body_begin = p.n_event_headers;
    if (p.n_footer_words == 0 || body_begin + p.n_footer_words - 1 > words.size()) {
        return fail(ParsingError::UnexpectedLength);
    }
    const std::uint64_t body_end = words.size() - (p.n_footer_words - 1);
    const Words body = words.subspan(body_begin, body_end - body_begin);
    const std::uint64_t window_block = n * block + p.n_window_headers; // B

    if ((n - 1) * block >= body.size()) return fail(ParsingError::UnexpectedLength);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (shift16(body[i * block] & p.chanmask, p.chan_shift) >= p.channels) return fail(ParsingError::InvalidChannel);
    }

    event.reset(p.channels);
    const std::uint64_t window_blocks = body.size() / window_block;
    for (auto &data : event.data) data.reserve(p.samples * geometry->windows);
    for (auto &labels : event.window_labels) labels.reserve(geometry->windows);
    for (std::uint64_t wb = 0; wb < window_blocks; ++wb) {
        const auto window = body.subspan(wb * window_block, window_block);
        for (std::uint64_t cb = 0; (cb + 1) * block <= window.size() && cb < n; ++cb) {
            const auto channel_block = window.subspan(cb * block, block);
            const std::uint16_t header = channel_block[0];
            const std::uint16_t channel = shift16(header & p.chanmask, p.chan_shift);
            if (channel >= p.channels) return fail(ParsingError::InvalidChannel);
            append_samples(event.data[channel], channel_block.subspan(1), p.datamask, p.n_last_bits);
            event.window_labels[channel].push_back(shift16(header & p.windmask, p.n_last_bits));
        }
    }
    return set_time_axis(event, p.channels, p.windows, p.samples);
}

// Events whose every window block holds each of the C channels once, the common form, into their slots:
// the checks of `parse_brevanv3` that such an event passes, then its loops with the lists' places known.
VELK_VECTOR_CLONES
bool brevanv3_slots(RawEvent raw, const Brevanv3Params &p, const SlotShape &shape, const EventSlots &slots) {
    if (raw.empty() || raw.size() % 2 != 0 || p.channels > 64 || p.channels != shape.channels) return false;
    if (p.samples > raw.size() || p.n_channel_headers > raw.size()) return false;
    const std::uint64_t block = p.n_channel_headers + p.samples;
    if (block == 0 || !has_all_channels(raw.size(), p, block)) return false;
    const std::uint64_t n = p.channels, word_count = raw.size() / 2;
    if (p.n_footer_words == 0 || p.n_event_headers + p.n_footer_words - 1 > word_count) return false;
    const std::uint64_t body_end = word_count - (p.n_footer_words - 1);
    if (p.n_event_headers > body_end) return false;
    const std::uint64_t body_words = body_end - p.n_event_headers;
    const std::uint64_t window_block = n * block + p.n_window_headers;
    const std::uint64_t window_blocks = body_words / window_block;
    if ((n - 1) * block >= body_words || window_blocks != shape.windows || window_blocks * (block - 1) != shape.samples ||
        window_blocks * p.samples != shape.times) {
        return false;
    }
    const std::uint64_t all = n == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
    // Straight from the bytes by plain offsets, with the parameters in locals: a label's 16-bit store
    // might change them, as far as the compiler knows, and each would be read again.
    const std::uint8_t *body = raw.data() + 2 * p.n_event_headers;
    const std::uint64_t per_window = block - 1, samples = shape.samples, windows = shape.windows;
    const std::uint16_t chanmask = p.chanmask, chan_shift = p.chan_shift % 16, windmask = p.windmask,
                        datamask = p.datamask, last_bits = p.n_last_bits % 16;
    for (std::uint64_t wb = 0; wb < window_blocks; ++wb) {
        std::uint64_t seen = 0;
        for (std::uint64_t cb = 0; cb < n; ++cb) {
            const std::uint8_t *at = body + 2 * (wb * window_block + cb * block);
            const std::uint16_t header = big_endian_word(at);
            const auto channel = static_cast<std::uint16_t>((header & chanmask) >> chan_shift);
            if (channel >= n || (seen >> channel & 1)) return false;
            seen |= std::uint64_t(1) << channel;
            slots.window_labels[channel * windows + wb] = static_cast<std::uint16_t>((header & windmask) >> last_bits);
            put_samples_from(slots.data + channel * samples + wb * per_window, at + 2, per_window, datamask, last_bits);
        }
        if (seen != all) return false;
    }
    for (std::uint64_t c = 0; c < n; ++c) {
        put_channel_times(std::span(slots.window_labels + c * windows, windows), p.windows, p.samples,
                          slots.time + c * shape.times);
    }
    return true;
}

} // namespace

extern constexpr ModelRow brevanv3_row = model_row<parse_brevanv3, brevanv3_slots>("brevanv3");

} // namespace velk
