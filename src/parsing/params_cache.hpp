#pragma once
// The values each decoder reads from the acquisition's parameters, with the model's defaults for keys
// that are absent or not unsigned integers.
#include "acquisition/metadata.hpp"
#include "parsing/parsing_error.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <string_view>

namespace velk {

// More channels than any board's channel field can address: such parameters are refused rather than
// allocating a list per channel.
constexpr std::uint64_t max_decoded_channels = 1u << 19;

std::uint64_t extra_unsigned(const Params &params, std::string_view key, std::uint64_t fallback);
// A mask or shift: only its low 16 bits count.
std::uint16_t extra_u16(const Params &params, std::string_view key, std::uint16_t fallback);
// Hexadecimal text such as "FA5A"; unparsable text gives the fallback.
std::uint16_t extra_hex_u16(const Params &params, std::string_view key, std::uint16_t fallback);

struct Brevanv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_channel_headers, n_event_headers, n_window_headers, n_footer_words;
    std::uint16_t chanmask, chan_shift, windmask, datamask, n_last_bits;
    static Brevanv3Params from(const Params &params);
};

struct Tiskv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, n_last_bits;
    static Tiskv3Params from(const Params &params);
};

struct PelmixParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t num_chips, n_chip_headers, n_window_headers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, chip_stop_word;
    static PelmixParams from(const Params &params);
};

struct Sarnelv1Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t package_len;
    std::uint16_t chanmask, abs_wind_mask, timing_mask, timing_shift, stop_word;
    static Sarnelv1Params from(const Params &params);
};

struct DovrelParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footer_words;
    static DovrelParams from(const Params &params);
};

// Shifts are taken modulo the width of the value they shift.
constexpr std::uint16_t shift16(std::uint16_t value, std::uint16_t shift) {
    return static_cast<std::uint16_t>(value >> (shift % 16));
}

} // namespace velk
