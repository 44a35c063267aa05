#pragma once
// Decoded events: per channel (0 to channels - 1) the samples, the label of every stored window and the
// time axis in sample units.
#include <cstdint>
#include <optional>
#include <vector>

namespace velk {

struct Waveforms {
    std::vector<std::vector<float>> data;
    std::vector<std::vector<std::uint16_t>> window_labels;
    std::vector<std::vector<std::uint16_t>> time;

    explicit Waveforms(std::size_t channels = 0) : data(channels), window_labels(channels), time(channels) {}
};

struct Brevanv3Event : Waveforms {
    using Waveforms::Waveforms;
    std::uint32_t timing = 0;
};

struct Tiskv3Event : Waveforms {
    using Waveforms::Waveforms;
    std::uint32_t timing = 0;
};

struct Pelmv2Event : Tiskv3Event {
    using Tiskv3Event::Tiskv3Event;
};

struct PelmixEvent : Waveforms {
    using Waveforms::Waveforms;
};

struct Sarnelv1Event : Waveforms {
    explicit Sarnelv1Event(std::size_t channels = 0) : Waveforms(channels), timing(channels) {}
    std::vector<std::vector<std::uint32_t>> timing; // one value per stored window
};

struct Dovrelv1Event : Waveforms {
    using Waveforms::Waveforms;
};

// Any model's event, as the export and the Python module use it: the waveforms, and the timing of the
// models that record it, per window or per event.
struct DecodedEvent {
    Waveforms waves;
    std::optional<std::vector<std::vector<std::uint32_t>>> window_timing;
    std::optional<std::uint32_t> event_timing;
};

} // namespace velk
