#include "parsing/decoders.hpp"
#include "parsing/board_params.hpp"
#include "parsing/time_axis.hpp"
#include "parsing/words.hpp"

namespace velk {

namespace {

// Calls `use(package)` for every package, stopping at the first it fails for: the event is cut after
// every stop word (which ends, and belongs to, its package), and only pieces of exactly `package_len`
// words are packages.
template <class Use>
Result<void, ParsingError> each_sarnelv1_package(Words words, std::uint16_t stop_word,
                                                 std::uint64_t package_len, Use &&use) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= words.size(); ++i) {
        const bool piece_ends = i == words.size() || words[i] == stop_word;
        if (!piece_ends) continue;
        const std::size_t end = i == words.size() ? i : i + 1;
        if (end - start == package_len) {
            if (auto used = use(words.subspan(start, end - start)); !used) return used;
        }
        start = end;
    }
    return {};
}

} // namespace

Result<void, ParsingError> parse_sarnelv1(RawEvent raw, const Sarnelv1Params &p, Sarnelv1Event &event) {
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
        auto &data = event.data[channel];
        for (std::uint64_t k = 0; k < p.samples; ++k) data.push_back(static_cast<float>(package[4 + k]));
        event.window_labels[channel].push_back(package[3] & p.abs_wind_mask);
        const std::uint32_t high = package[1] & p.timing_mask, low = package[2] & p.timing_mask;
        event.timing[channel].push_back(high << (p.timing_shift % 32) | low);
        return {};
    };
    auto packages = each_sarnelv1_package(Words(raw), p.stop_word, p.package_len, decode_package);
    if (!packages) return packages;
    set_sarnelv1_time_axis(event, p.windows, p.samples);
    return {};
}

} // namespace velk
