/*
 * Turns a board's three geometry numbers and its list of keyed extras into the typed parameters a
 * decoder takes. Channels, windows and samples are copied unchanged; the remaining fields are
 * looked up by key through the helpers, with the default written beside the key. A missing or
 * misspelt key therefore yields the default silently. Nothing is range-checked here, so a zero
 * count or a mask that disagrees with its shift reaches the decoder as given.
 */
#include "parsing/board_params.hpp"

#include <charconv>

namespace velk {
namespace {

// The first value stored under `key`.
const ExtraValue *find(ExtraValues extra, std::string_view key) {
    for (const auto &value : extra) {
        if (value.key == key) return &value;
    }
    return nullptr;
}

std::uint64_t extra_unsigned(ExtraValues extra, std::string_view key, std::uint64_t fallback) {
    const ExtraValue *value = find(extra, key);
    // Presence decides, not value, so a stored 0 is kept. If the first entry under the key has no
    // number, the fallback applies even when a later duplicate has one.
    return value && value->number ? *value->number : fallback;
}

// A mask or shift: only its low 16 bits count.
std::uint16_t extra_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback) {
    // An oversized number is cut, not refused: 0x10C00 becomes 0x0C00.
    return static_cast<std::uint16_t>(extra_unsigned(extra, key, fallback));
}

// Hexadecimal text such as "FA5A"; unparsable text gives the fallback.
std::uint16_t extra_hex_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback) {
    const ExtraValue *found = find(extra, key);
    if (!found || !found->text) return fallback;
    std::string_view text = *found->text;
    // std::from_chars accepts no 0x prefix in base 16. A bare "0x" is left whole, so parsing stops
    // at the x and the fallback is returned.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must parse and fit 16 bits: "FA5AZ" and "1FA5A" both give the fallback.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

} // namespace

Brevanv3Params Brevanv3Params::from(const BoardGeometry &g, ExtraValues extra) {
    // Values fill the fields by position, so this order must match the struct's declaration;
    // swapping two neighbours of the same type still compiles. With these defaults the header
    // 0x0805 decodes to channel 2 (0x0800 >> 10) and window label 2 (0x0004 >> 1).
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

Tiskv3Params Tiskv3Params::from(const BoardGeometry &g, ExtraValues extra) {
    // The keys differ from brevanv3's: n_footers and databitmask, where that model has
    // n_footer_words and datamask.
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

PelmixParams PelmixParams::from(const BoardGeometry &g, ExtraValues extra) {
    // chip_stop_word is read as a number, so an entry holding only text leaves the default.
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

Sarnelv1Params Sarnelv1Params::from(const BoardGeometry &g, ExtraValues extra) {
    // stop_word is read from the entry's text as hexadecimal, so "1234" means 0x1234, not decimal
    // 1234.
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

DovrelParams DovrelParams::from(const BoardGeometry &g, ExtraValues extra) {
    // parse_dovrel needs n_window_headers to be at least 2, since it reads a label and a channel
    // word from each block.
    return {g.channels,
            g.windows,
            g.samples,
            extra_unsigned(extra, "n_event_headers", 7),
            extra_unsigned(extra, "n_window_headers", 2),
            extra_unsigned(extra, "n_footer_words", 1)};
}

} // namespace velk
