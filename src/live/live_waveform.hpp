#pragma once
// The latest stored event decoded for display: per channel that holds samples, its samples and window
// labels, with the output acquisition's pedestals subtracted when it has a readable table.
#include "live/live_decoder.hpp"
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
    LiveDecoder decoder_;
};

} // namespace velk
