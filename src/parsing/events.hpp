#pragma once
// Decoded events: per channel (0 to channels - 1) the samples, the label of every stored window and the
// time axis in sample units. A decoder may fill the same event again and again: `reset` empties its lists
// but keeps their memory, so that decoding many events allocates only for the first.
#include <cstdint>
#include <optional>
#include <vector>

namespace velk {

// An event of a model whose events carry no timing.
struct Waveforms {
    std::vector<std::vector<float>> data;
    std::vector<std::vector<std::uint16_t>> window_labels;
    std::vector<std::vector<std::uint16_t>> time;

    explicit Waveforms(std::size_t channels = 0) : data(channels), window_labels(channels), time(channels) {}

    // `channels` empty lists each.
    void reset(std::size_t channels) {
        empty_lists(data, channels);
        empty_lists(window_labels, channels);
        empty_lists(time, channels);
    }

  protected:
    template <class T> static void empty_lists(std::vector<std::vector<T>> &lists, std::size_t channels) {
        lists.resize(channels);
        for (auto &list : lists) list.clear();
    }
};

// An event of a model that times each event with one value.
struct EventTimed : Waveforms {
    using Waveforms::Waveforms;
    std::uint32_t timing = 0;
    void reset(std::size_t channels) {
        Waveforms::reset(channels);
        timing = 0;
    }
};

// An event of a model that times each stored window, per channel.
struct WindowTimed : Waveforms {
    explicit WindowTimed(std::size_t channels = 0) : Waveforms(channels), timing(channels) {}
    std::vector<std::vector<std::uint32_t>> timing;
    void reset(std::size_t channels) {
        Waveforms::reset(channels);
        empty_lists(timing, channels);
    }
};

// Any model's event, as the export and the Python module use it: the waveforms, and the timing of the
// models that record it, per window or per event.
struct DecodedEvent {
    Waveforms waves;
    std::optional<std::vector<std::vector<std::uint32_t>>> window_timing;
    std::optional<std::uint32_t> event_timing;
};

} // namespace velk
