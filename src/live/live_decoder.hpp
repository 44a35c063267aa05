#pragma once
// Decodes stored events of the output acquisition for the live view: with the board parameters its
// metadata gives and, when it has a readable table, its pedestals subtracted. What decoding needs is
// read once per acquisition and read again when the output changes or its directory is made anew under
// the same name. Parameters an event cannot hold (more channels or samples than it has bytes) decode
// nothing, so hostile metadata cannot make a display event larger than the event.
#include "calibration/pedestals.hpp"
#include "parsing/board_model.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace velk {

struct LiveDecoded {
    DecodedEvent event;
    bool pedestals_corrected = false;
};

class LiveDecoder {
  public:
    // Loads what `root/output` needs when it is not loaded already. File work: run it on the pool.
    void prepare(const std::filesystem::path &root, const std::string &output);
    // `UnsupportedModel` when the output's metadata gives no decoding (see `board`).
    Result<LiveDecoded, ParsingError> decode(std::span<const std::uint8_t> bytes) const;
    // Why an event of `event_size` bytes did not decode, naming the model and geometry it was read as.
    std::string failure_text(ParsingError error, std::size_t event_size) const;

    // The parameters of the prepared output, if its metadata names a model a decoder knows.
    const std::optional<BoardParams> &board() const { return board_; }
    // The model the prepared output's metadata names, known to a decoder or not.
    const std::optional<std::string> &metadata_model() const { return metadata_model_; }
    // The sampling period in nanoseconds, when the metadata gives one.
    std::optional<double> sample_period_ns() const { return sample_period_ns_; }

  private:
    struct Identity {
        std::string output;
        std::filesystem::file_time_type written;
        std::uintmax_t size = 0;
        bool operator==(const Identity &) const = default;
    };
    std::optional<Identity> loaded_;
    std::optional<BoardParams> board_;
    std::optional<std::string> metadata_model_;
    std::optional<Corrections> corrections_;
    std::optional<double> sample_period_ns_;
};

} // namespace velk
