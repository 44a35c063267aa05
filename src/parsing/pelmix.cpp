#include "parsing/decoders.hpp"
#include "parsing/board_params.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/words.hpp"

namespace velk {
namespace {

// Pieces of the word stream, each ending before its stop word; a last piece without a stop word counts,
// but nothing after a final stop word does.
std::vector<std::span<const std::uint16_t>> chip_segments(std::span<const std::uint16_t> words, std::uint16_t stop) {
    std::vector<std::span<const std::uint16_t>> segments;
    std::size_t start = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == stop) {
            segments.push_back(words.subspan(start, i - start));
            start = i + 1;
        }
    }
    if (start < words.size()) segments.push_back(words.subspan(start));
    return segments;
}

} // namespace

Result<PelmixEvent, ParsingError> parse_pelmix(RawEvent raw, const PelmixParams &p) {
    if (raw.empty()) return fail(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return fail(ParsingError::UnexpectedLength);
    if (p.channels > max_decoded_channels || p.num_chips == 0) return fail(ParsingError::InvalidParameters);
    const std::uint64_t window_block = p.samples + p.n_window_headers; // R
    if (window_block == 0 || window_block < p.samples) return fail(ParsingError::InvalidParameters);
    const std::uint64_t channels_per_chip = p.channels / p.num_chips;

    auto words = to_words(raw);
    words.pop_back();
    PelmixEvent event(p.channels);
    for (auto segment : chip_segments(words, p.chip_stop_word)) {
        if (segment.size() < p.n_chip_headers || (segment.size() - p.n_chip_headers) % window_block != 0) {
            return fail(ParsingError::UnexpectedLength);
        }
        if (segment.size() - p.n_chip_headers < window_block) continue;
        const std::uint64_t chip = segment[0] / 4096;
        for (std::uint64_t at = p.n_chip_headers; at < segment.size(); at += window_block) {
            const auto block = segment.subspan(at, window_block);
            const std::uint16_t header = block[0];
            const std::uint64_t channel = channels_per_chip * chip + shift16(header & p.chanmask, p.chan_shift);
            if (channel >= p.channels) return fail(ParsingError::InvalidChannel);
            event.window_labels[channel].push_back(header & p.windmask);
            auto &data = event.data[channel];
            for (std::uint16_t word : block.subspan(p.n_window_headers)) {
                data.push_back(static_cast<float>(word & p.databitmask));
            }
        }
    }
    if (auto timed = set_time_axis(event, p.channels, p.windows, p.samples); !timed) return fail(timed.error());
    return event;
}

} // namespace velk
