#pragma once
// What every live stream sends, made once: the status event of each second and the waveform event of
// the latest stored event are serialised by whichever stream asks first, and the other streams send the
// same bytes. So a stream costs a write, not a status, a free-space call and a decode of its own.
#include "api/server_state.hpp"
#include "live/live_waveform.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velk {

struct LiveTick {
    std::uint64_t number = 0;                 // increases with every new event text
    std::shared_ptr<const std::string> data; // the event's JSON text
};

class LiveTicks {
  public:
    // The status of this second (made anew once the last is a second old).
    boost::asio::awaitable<LiveTick> status(const ServerState &state);
    // The waveform event of the latest stored event, or nothing when none decodes.
    boost::asio::awaitable<std::optional<LiveTick>> waveform(const ServerState &state);

  private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    LiveTick status_;
    Clock::time_point status_made_{};
    bool making_status_ = false;
    // The waveform of `waveform_index_` in `waveform_output_`.
    std::optional<LiveTick> waveform_;
    std::optional<std::uint64_t> waveform_index_;
    std::string waveform_output_;
    bool making_waveform_ = false;
    std::uint64_t numbers_ = 0;
    LiveWaveform decoder_; // used by one maker at a time
};

} // namespace velk
