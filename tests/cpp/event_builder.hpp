/*
 * Appends 16-bit words to a byte vector, high byte first, through calls that chain by returning
 * the builder itself. A separate helper formats a few settings as metadata text and parses it into
 * parameters.
 */
#pragma once
// Builds raw events word by word (big-endian), independently of the decoders under test.
#include "acquisition/metadata.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct EventBuilder {
    std::vector<std::uint8_t> bytes;
    EventBuilder &word(std::uint16_t w) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
        return *this;
    }
    EventBuilder &words(std::size_t count, std::uint16_t w) {
        for (std::size_t i = 0; i < count; ++i) word(w);
        return *this;
    }
};

inline velk::Params make_params(const std::string &model, unsigned channels, unsigned windows, unsigned samples,
                                const std::string &extra = "") {
    // The extra text lands inside the params block, so it must bring its own two-space indent and
    // end with a newline.
    std::string text = "params:\n  model: " + model + "\n  channels: " + std::to_string(channels) +
                       "\n  windows: " + std::to_string(windows) + "\n  samples: " + std::to_string(samples) +
                       "\n" + extra + "registers: {}\n";
    return velk::Metadata::try_from(text).value().params;
}
