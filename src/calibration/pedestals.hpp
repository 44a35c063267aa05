#pragma once
// Pedestals: the fixed offset of every sample, per channel, window label and position in the window,
// stored in an acquisition as a gzip-compressed pickle and subtracted from decoded events on request.
#include "calibration/calibration_limits.hpp"
#include "common/error.hpp"
#include "common/result.hpp"
#include "parsing/board_params.hpp"
#include "parsing/events.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk {

// A pedestal file that cannot be used: the detail tells what is wrong with it.
enum class PedestalsErrorKind { Unreadable };
constexpr std::string_view display(PedestalsErrorKind) { return "pedestals cannot be read"; }
constexpr std::string_view debug_name(PedestalsErrorKind) { return "Unreadable"; }
using PedestalsReadError = Error<PedestalsErrorKind>;

// An event the pedestal table does not cover.
enum class CorrectionErrorKind { NotCovered };
constexpr std::string_view display(CorrectionErrorKind) { return "the pedestal table does not cover the event"; }
constexpr std::string_view debug_name(CorrectionErrorKind) { return "NotCovered"; }
using CorrectionFailed = Error<CorrectionErrorKind>;

struct Pedestals {
    // channel -> window label -> sample position -> offset
    std::vector<std::vector<std::vector<float>>> data;

    // Refuses a file that decompresses, unpickles or expands (through shared lists) past `limits`.
    static Result<Pedestals, PedestalsReadError> from_bytes(std::span<const std::uint8_t> bytes,
                                                            const CalibrationLimits &limits);

    // Subtracts the table from the event's samples in place. On failure some samples may already be
    // corrected: the event must then be discarded.
    Result<void, CorrectionFailed> correct(Waveforms &event, const BoardGeometry &board) const;
};

struct Corrections {
    BoardGeometry board;
    std::optional<Pedestals> pedestals_table;

    explicit Corrections(const BoardGeometry &geometry) : board(geometry) {}
    Corrections &pedestals(std::optional<Pedestals> table) {
        pedestals_table = std::move(table);
        return *this;
    }
    Result<void, CorrectionFailed> apply(Waveforms &event) const {
        if (!pedestals_table) return {};
        return pedestals_table->correct(event, board);
    }
};

// Applies corrections to a stream of decoded events. `Source::next()` gives std::optional<Event>; each
// step yields the corrected event, or the failure in place of an event that could not be corrected.
template <class Source> class Corrected {
  public:
    using Event = typename decltype(std::declval<Source &>().next())::value_type;
    Corrected(Source inner, const Corrections &corrections) : inner_(std::move(inner)), corrections_(corrections) {}

    std::optional<Result<Event, CorrectionFailed>> next() {
        auto event = inner_.next();
        if (!event) return std::nullopt;
        if (auto corrected = corrections_.apply(waves_of(*event)); !corrected) return Result<Event, CorrectionFailed>(fail(CorrectionFailed(CorrectionErrorKind::NotCovered)));
        return Result<Event, CorrectionFailed>(std::move(*event));
    }

  private:
    static Waveforms &waves_of(Waveforms &event) { return event; }
    static Waveforms &waves_of(DecodedEvent &event) { return event.waves; }
    Source inner_;
    const Corrections &corrections_;
};

} // namespace velk
