#pragma once
// Typed board parameters: per model, the numbers its decoder reads, built once per acquisition from the
// model's fixed numbers and its further parameters given as plain values. Keys that are absent or not
// unsigned integers take the model's defaults.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velk {

// More channels than any board's channel field can address: such parameters are refused rather than
// allocating a list per channel.
constexpr std::uint64_t max_decoded_channels = 1u << 19;

// The three numbers every model has.
struct BoardGeometry {
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
};

// One further parameter as a plain value: its number when it reads as an unsigned integer, its text
// when it is a scalar.
struct ExtraValue {
    std::string key;
    std::optional<std::uint64_t> number;
    std::optional<std::string> text;
};
using ExtraValues = std::span<const ExtraValue>;

struct Brevanv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_channel_headers, n_event_headers, n_window_headers, n_footer_words;
    std::uint16_t chanmask, chan_shift, windmask, datamask, n_last_bits;
    static Brevanv3Params from(const BoardGeometry &geometry, ExtraValues extra);
};

// tiskv3 and pelmv2.
struct Tiskv3Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, n_last_bits;
    static Tiskv3Params from(const BoardGeometry &geometry, ExtraValues extra);
};

struct PelmixParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t num_chips, n_chip_headers, n_window_headers;
    std::uint16_t databitmask, chanmask, chan_shift, windmask, chip_stop_word;
    static PelmixParams from(const BoardGeometry &geometry, ExtraValues extra);
};

struct Sarnelv1Params {
    std::uint64_t channels, windows, samples;
    std::uint64_t package_len;
    std::uint16_t chanmask, abs_wind_mask, timing_mask, timing_shift, stop_word;
    static Sarnelv1Params from(const BoardGeometry &geometry, ExtraValues extra);
};

struct DovrelParams {
    std::uint64_t channels, windows, samples;
    std::uint64_t n_event_headers, n_window_headers, n_footer_words;
    static DovrelParams from(const BoardGeometry &geometry, ExtraValues extra);
};

using DecoderParams = std::variant<Brevanv3Params, Tiskv3Params, PelmixParams, Sarnelv1Params, DovrelParams>;

// Shifts are taken modulo the width of the value they shift.
constexpr std::uint16_t shift16(std::uint16_t value, std::uint16_t shift) {
    return static_cast<std::uint16_t>(value >> (shift % 16));
}

} // namespace velk
