#pragma once
// The recording second by second: what was stored, what was lost by cause, the free space, the stream
// warnings raised; kept in a fixed ring for a day, so a history costs the same memory after a week as
// after an hour.
#include "live/stream_diagnostics.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velk {

enum class LossCause { BeforeDataFormat, MalformedDatagrams, OversizePackages, DroppedByStorage, KernelReceiveDrops };
inline constexpr std::size_t loss_causes = 5;
const char *loss_cause_name(LossCause cause);

struct HistorySample {
    std::int64_t time = 0; // seconds since the epoch, at the end of the second
    std::uint64_t events = 0, bytes = 0;
    std::array<std::uint64_t, loss_causes> lost{};
    std::optional<std::uint64_t> free_bytes;
    std::uint8_t warnings = 0; // the stream warnings raised during it: bit i for `stream_warning_kinds[i]`
};

class RunHistory {
  public:
    static constexpr std::size_t capacity = 24 * 3600;

    void record(const HistorySample &sample);
    // The samples of the last `seconds` seconds, oldest first.
    std::vector<HistorySample> last(std::size_t seconds) const;

  private:
    mutable std::mutex mutex_;
    std::vector<HistorySample> ring_;
    std::size_t next_ = 0;
};

boost::json::object history_json(const HistorySample &sample);

} // namespace velk
