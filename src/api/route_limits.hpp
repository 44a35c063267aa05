#pragma once
// The bounds the routes put on what a client may ask for and hold: one home each, which the API
// document's prose and the refusals are built from (the limits of the layers below have their own
// homes: HttpLimits, ChunkCut, LiveMonitor, StreamDiagnostics, RunHistory).
#include <chrono>
#include <cstdint>

namespace velk {

// Live event streams open at once: a stream costs a write a second (and a few a second with waveforms),
// and what it sends is made once for all of them (LiveTicks), so many may watch.
inline constexpr int max_live_streams = 64;
// How often a live stream sends the status.
inline constexpr auto live_status_period = std::chrono::seconds(1);
inline constexpr std::uint32_t max_waveforms_per_second = 20;
// The longest wait for the board's data before the warning `no_data` that may be set.
inline constexpr std::uint64_t max_no_data_seconds = 86400;
// How far back the history goes when the client does not say.
inline constexpr std::uint64_t default_history_seconds = 600;

} // namespace velk
