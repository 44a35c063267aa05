/*
 * Reads decoder parameters straight from the acquisition's Params, whose further parameters are
 * YAML nodes. The from functions copy the three geometry numbers and fetch the other fields by key
 * through the extra_ helpers, which replace a missing or unusable node with the default given at
 * the call. No error is reported for such a node, so a mistyped setting shows up only as default
 * behaviour in the decoder.
 */
#include "parsing/params_cache.hpp"

#include <charconv>

namespace velk {

std::uint64_t extra_unsigned(const Params &params, std::string_view key, std::uint64_t fallback) {
    const YAML::Node *node = params.find_extra(key);
    if (!node) return fallback;
    // A node that exists but does not read as an unsigned integer is treated like a missing one.
    return yaml_unsigned(*node).value_or(fallback);
}

std::uint16_t extra_u16(const Params &params, std::string_view key, std::uint16_t fallback) {
    // Higher bits are dropped without notice: 65536 becomes 0, not the fallback.
    return static_cast<std::uint16_t>(extra_unsigned(params, key, fallback));
}

std::uint16_t extra_hex_u16(const Params &params, std::string_view key, std::uint16_t fallback) {
    const YAML::Node *node = params.find_extra(key);
    // A list or map under the key has no single text to parse.
    if (!node || !node->IsScalar()) return fallback;
    std::string_view text = node->Scalar();
    // The length test keeps a lone "0x" from becoming empty text; it fails the full-length check
    // below instead.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Checking end as well as ec matters, because from_chars reports success on "FA5A rest" after
    // reading only the first four digits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

Brevanv3Params Brevanv3Params::from(const Params &p) {
    // The order is that of the struct's fields, not of the keys in the metadata. chanmask and
    // chan_shift belong together: 0x0C00 covers bits 10 and 11, so overriding one alone misplaces
    // the channel.
    return {p.channels,
            p.windows,
            p.samples,
            extra_unsigned(p, "n_channel_headers", 1),
            extra_unsigned(p, "n_event_headers", 3),
            extra_unsigned(p, "n_window_headers", 1),
            extra_unsigned(p, "n_footer_words", 2),
            extra_u16(p, "chanmask", 0x0C00),
            extra_u16(p, "chan_shift", 10),
            extra_u16(p, "windmask", 0x03FE),
            extra_u16(p, "datamask", 0x1FFF),
            extra_u16(p, "n_last_bits", 1)};
}

Tiskv3Params Tiskv3Params::from(const Params &p) {
    // The mask 0x0600 covers bits 9 and 10, which the shift of 9 brings down to 0 to 3.
    return {p.channels,
            p.windows,
            p.samples,
            extra_unsigned(p, "n_event_headers", 3),
            extra_unsigned(p, "n_window_headers", 1),
            extra_unsigned(p, "n_footers", 2),
            extra_u16(p, "databitmask", 0x1FFF),
            extra_u16(p, "chanmask", 0x0600),
            extra_u16(p, "chan_shift", 9),
            extra_u16(p, "windmask", 0x01FE),
            extra_u16(p, "n_last_bits", 1)};
}

PelmixParams PelmixParams::from(const Params &p) {
    // Here the channel bits are 8 and 9, directly above the eight bits of windmask.
    return {p.channels,
            p.windows,
            p.samples,
            extra_unsigned(p, "num_chips", 2),
            extra_unsigned(p, "n_chip_headers", 3),
            extra_unsigned(p, "n_window_headers", 1),
            extra_u16(p, "databitmask", 0x0FFF),
            extra_u16(p, "chanmask", 0x0300),
            extra_u16(p, "chan_shift", 8),
            extra_u16(p, "windmask", 0x00FF),
            extra_u16(p, "chip_stop_word", 0xFFFF)};
}

Sarnelv1Params Sarnelv1Params::from(const Params &p) {
    // The stop word alone is taken as hexadecimal text, so an unquoted 1234 gives 0x1234 (4660);
    // the masks go through yaml_unsigned.
    return {p.channels,
            p.windows,
            p.samples,
            extra_unsigned(p, "package_len", 37),
            extra_u16(p, "chanmask", 0x003F),
            extra_u16(p, "abs_wind_mask", 0x003F),
            extra_u16(p, "timing_mask", 0x0FFF),
            extra_u16(p, "timing_shift", 12),
            extra_hex_u16(p, "stop_word", 0xFA5A)};
}

DovrelParams DovrelParams::from(const Params &p) {
    // These are all word counts kept at 64 bits, so a huge value arrives uncut and the decoder can
    // refuse it against the event's length.
    return {p.channels,
            p.windows,
            p.samples,
            extra_unsigned(p, "n_event_headers", 7),
            extra_unsigned(p, "n_window_headers", 2),
            extra_unsigned(p, "n_footer_words", 1)};
}

} // namespace velk
