// The tiskv3 and pelmv2 models, which share their layout: three bytes of timing, then a table of rows, each
// a header word (channel and window) and the samples of one window.
#include "parsing/extra_values.hpp"
#include "parsing/model_row.hpp"
#include "parsing/samples.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/vector_clones.hpp"
#include "parsing/words.hpp"

#include <algorithm>
#include <vector>

namespace velk {
namespace {

struct Tiskv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, n_last_bits;

    // The models' defaults for every further parameter.
    static Tiskv3Params from(const BoardGeometry &g, ExtraValues extra) {
        return {g.channels,
                g.windows,
                g.samples,
                extra_unsigned(extra, "n_event_headers", 3),
                extra_unsigned(extra, "n_window_headers", 1),
                extra_unsigned(extra, "n_footers", 2),
                extra_u16(extra, "databitmask", 0x1FFF),
                extra_u16(extra, "chanmask", 0x0600),
                extra_u16(extra, "chan_shift", 9),
                extra_u16(extra, "windmask", 0x01FE),
                extra_u16(extra, "n_last_bits", 1)};
    }
};

// The body is a table of rows, each a header word then the samples of one window; the rows of the
// channels present take turns, so channel k of the M present owns rows k, k + M, k + 2M, ...
VELK_VECTOR_CLONES
Result<void, ParsingError> parse_row_table(RawEvent raw, const Tiskv3Params &p, EventTimed &event) {
    if (raw.empty()) return fail(ParsingError::MissingData);
    if (raw.size() % 2 != 0 || raw.size() <= 2) return fail(ParsingError::UnexpectedLength);
    if (p.channels > max_decoded_channels) return fail(ParsingError::InvalidParameters);
    const std::uint64_t word_count = raw.size() / 2;
    if (p.samples == UINT64_MAX) return fail(ParsingError::InvalidParameters);
    if (p.n_event_headers >= word_count) return fail(ParsingError::UnexpectedLength);
    if ((word_count - p.n_event_headers - 1) % (p.samples + 1) != 0) return fail(ParsingError::UnexpectedLength);

    event.reset(p.channels);
    const std::uint8_t timing_low = raw[2] == 0xFF ? 0 : raw[2];
    event.timing = std::uint32_t(raw[0]) << 16 | ((std::uint32_t(raw[1]) << 4) + timing_low);

    const Words words(raw);
    if (p.n_footers == 0 || p.n_event_headers + p.n_footers - 1 > word_count) {
        return fail(ParsingError::UnexpectedLength);
    }
    const std::uint64_t body_end = word_count - (p.n_footers - 1);
    const Words body = words.subspan(p.n_event_headers, body_end - p.n_event_headers);
    const std::uint64_t row_length = p.n_window_headers + p.samples;
    if (row_length == 0 || row_length < p.samples) return fail(ParsingError::InvalidParameters);
    if (body.size() % row_length != 0) return fail(ParsingError::UnexpectedLength);
    const std::uint64_t rows = body.size() / row_length;

    // The channels present, in increasing order, in a list each thread keeps from event to event.
    thread_local std::vector<std::uint16_t> present;
    present.resize(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        present[r] = shift16(body[r * row_length] & p.chanmask, p.chan_shift);
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    if (!present.empty() && present.back() >= p.channels) return fail(ParsingError::InvalidChannel);
    const std::uint64_t present_count = present.size();
    for (std::uint64_t k = 0; k < present_count; ++k) {
        auto &data = event.data[present[k]];
        auto &labels = event.window_labels[present[k]];
        for (std::uint64_t r = k; r < rows; r += present_count) {
            const auto row = body.subspan(r * row_length, row_length);
            labels.push_back(shift16(row[0] & p.windmask, p.n_last_bits));
            append_samples(data, row.subspan(1), p.databitmask, p.n_last_bits);
        }
    }
    return set_time_axis(event, p.channels, p.windows, p.samples);
}

// The checks and loops of `parse_row_table` for an event whose rows hold all C channels: channel k of
// the channels present is then channel k itself, and owns rows k, k + C, ...
VELK_VECTOR_CLONES
bool row_table_slots(RawEvent raw, const Tiskv3Params &p, const SlotShape &shape, const EventSlots &slots) {
    if (raw.size() % 2 != 0 || raw.size() <= 2 || p.channels == 0 || p.channels > 64 || p.channels != shape.channels) return false;
    const std::uint64_t word_count = raw.size() / 2;
    if (p.samples == UINT64_MAX || p.n_event_headers >= word_count || !slots.event_timing) return false;
    if ((word_count - p.n_event_headers - 1) % (p.samples + 1) != 0) return false;
    if (p.n_footers == 0 || p.n_event_headers + p.n_footers - 1 > word_count) return false;
    const Words words(raw);
    const std::uint64_t body_end = word_count - (p.n_footers - 1);
    const Words body = words.subspan(p.n_event_headers, body_end - p.n_event_headers);
    const std::uint64_t row_length = p.n_window_headers + p.samples;
    if (row_length == 0 || row_length < p.samples || body.size() % row_length != 0) return false;
    const std::uint64_t rows = body.size() / row_length, windows = rows / p.channels;
    if (rows % p.channels != 0 || windows != shape.windows || windows * (row_length - 1) != shape.samples ||
        windows * p.samples != shape.times) {
        return false;
    }
    std::uint64_t present = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint16_t channel = shift16(body[r * row_length] & p.chanmask, p.chan_shift);
        if (channel >= p.channels) return false;
        present |= std::uint64_t(1) << channel;
    }
    if (present != (p.channels == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << p.channels) - 1)) return false;
    // Straight from the bytes by plain offsets, with the parameters in locals: a label's 16-bit store
    // might change them, as far as the compiler knows, and each would be read again.
    const std::uint8_t *rows_at = raw.data() + 2 * p.n_event_headers;
    const std::uint64_t channels = p.channels, per_row = row_length - 1, samples = shape.samples, windows_per = shape.windows;
    const std::uint16_t windmask = p.windmask, datamask = p.databitmask, last_bits = p.n_last_bits % 16;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t *row = rows_at + 2 * r * row_length;
        const std::uint64_t channel = r % channels, window = r / channels;
        slots.window_labels[channel * windows_per + window] = static_cast<std::uint16_t>((big_endian_word(row) & windmask) >> last_bits);
        put_samples_from(slots.data + channel * samples + window * per_row, row + 2, per_row, datamask, last_bits);
    }
    for (std::uint64_t c = 0; c < channels; ++c) {
        put_channel_times(std::span(slots.window_labels + c * windows_per, windows_per), p.windows, p.samples,
                          slots.time + c * shape.times);
    }
    const std::uint8_t timing_low = raw[2] == 0xFF ? 0 : raw[2];
    *slots.event_timing = std::uint32_t(raw[0]) << 16 | ((std::uint32_t(raw[1]) << 4) + timing_low);
    return true;
}

} // namespace

extern constexpr ModelRow tiskv3_row = model_row<parse_row_table, row_table_slots>("tiskv3");
extern constexpr ModelRow pelmv2_row = model_row<parse_row_table, row_table_slots>("pelmv2");

} // namespace velk
