#pragma once
// Raw events of each board model, written word by word from the layout of the model's events, with the
// models' default parameters, independently of the decoders under test.
#include "event_builder.hpp"

#include <cstdint>
#include <utility>
#include <vector>

// A brevanv3 event: 3 header words, per window one block per channel (header word with channel and
// window, then the samples shifted left by one bit), one closing word per window, one trailing word.
// Sample s of channel c is base + 1000 c + s.
inline EventBuilder brevanv3_event(unsigned channels, const std::vector<std::uint16_t> &windows,
                                 unsigned samples, std::uint16_t channel_for_first = 0xFFFF,
                                 unsigned base = 0) {
    EventBuilder e;
    e.word(0xAAAA).word(0xBBBB).word(0xCCCC);
    for (std::uint16_t window : windows) {
        for (unsigned c = 0; c < channels; ++c) {
            std::uint16_t channel = (c == 0 && channel_for_first != 0xFFFF) ? channel_for_first : c;
            e.word(static_cast<std::uint16_t>(channel << 10 | window << 1));
            for (unsigned s = 0; s < samples; ++s) {
                e.word(static_cast<std::uint16_t>((base + c * 1000 + s) << 1));
            }
        }
        e.word(0xDDDD);
    }
    e.word(0xEEEE);
    return e;
}

// A tiskv3 event: three bytes of timing plus one header word, rows of (header, samples), and one trailing
// word. Rows of the channels present alternate.
inline EventBuilder tiskv3_event(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &rows,
                               unsigned samples, std::uint8_t b0 = 1, std::uint8_t b1 = 2,
                               std::uint8_t b2 = 3) {
    EventBuilder e;
    e.bytes = {b0, b1, b2, 0};
    e.word(0);
    for (auto [channel, window] : rows) {
        e.word(static_cast<std::uint16_t>(channel << 9 | window << 1));
        for (unsigned s = 0; s < samples; ++s) {
            e.word(static_cast<std::uint16_t>((channel * 100 + window * 10 + s) << 1));
        }
    }
    e.word(0xFFFF);
    return e;
}

// One sarnelv1 package of `len` words: channel, two timing words, window, then samples, then the stop word.
inline void sarnel_package(EventBuilder &e, std::uint16_t channel, std::uint16_t window, std::uint16_t t_high,
                           std::uint16_t t_low, std::uint16_t first_sample, unsigned len = 37) {
    e.word(channel).word(t_high).word(t_low).word(window);
    // A first sample of 0 makes an empty package: all its samples are 0.
    for (unsigned k = 0; k < len - 5; ++k) {
        e.word(first_sample == 0 ? 0 : static_cast<std::uint16_t>(first_sample + k));
    }
    e.word(0xFA5A);
}

// One pelmix chip segment: 3 header words (the chip number times 4096 first), one block per (channel of
// the chip, window) of a header word and `samples` words counting from `first`, then the stop word.
inline void pelmix_chip(EventBuilder &e, std::uint16_t chip,
                        const std::vector<std::pair<std::uint16_t, std::uint16_t>> &blocks, unsigned samples,
                        std::uint16_t first) {
    e.word(static_cast<std::uint16_t>(chip * 4096)).word(0).word(0);
    for (auto [channel, window] : blocks) {
        e.word(static_cast<std::uint16_t>(channel << 8 | window));
        for (unsigned s = 0; s < samples; ++s) e.word(static_cast<std::uint16_t>((first + s) & 0x0FFF));
    }
    e.word(0xFFFF);
}

// One dovrel chip package: the chip number and 6 more header words, one block per channel of the chip
// (window label, channel within the chip, `samples` words counting from `first`), a footer and a closing
// word. An event is such packages followed by 4 bytes that are not read.
inline void dovrel_chip(EventBuilder &e, std::uint16_t chip, std::uint16_t window, unsigned samples,
                        std::uint16_t first) {
    e.word(chip).words(6, 0x1111);
    for (std::uint16_t channel = 0; channel < 4; ++channel) {
        e.word(window).word(channel);
        for (unsigned s = 0; s < samples; ++s) e.word(static_cast<std::uint16_t>(first + channel * 10 + s));
    }
    e.word(0x2222).word(0x3333);
}
