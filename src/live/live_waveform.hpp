#pragma once
// The latest stored event decoded for display: per channel its samples and window labels, with the
// output acquisition's pedestals subtracted when it has a readable table. What decoding needs (the board
// parameters, the pedestals) is read once per output, not per event.
#include "calibration/pedestals.hpp"
#include "parsing/board_model.hpp"
#include "workers/pipeline_counters.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace velk {

class LiveWaveform {
  public:
    // The waveform event of `event`, stored in `root/output`; nothing when the event does not decode.
    // File and decode work: run it on the pool.
    std::optional<boost::json::object> decode(const std::filesystem::path &root, const std::string &output,
                                              const LatestEvent &event);

  private:
    void load(const std::filesystem::path &root, const std::string &output);

    std::optional<std::string> loaded_for_;
    std::optional<BoardParams> board_;
    std::optional<Corrections> corrections_;
};

} // namespace velk
