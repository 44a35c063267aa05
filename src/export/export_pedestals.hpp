#pragma once
// The pedestal table of an acquisition as each kind of reader applies it. A bulk read asked to correct
// needs the table and fails without it; an export (and a live view) goes on uncorrected rather than
// stopping, keeping the reason for its report.
#include "acquisition/acquisition.hpp"
#include "calibration/pedestals.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <variant>

namespace velk {

// Why the table cannot be had: its file could not be read (`NoSuchMiscData` when there is none), or it
// does not read as a table for the acquisition's geometry.
using PedestalsLoadError = std::variant<AcquisitionError, PedestalsReadError>;

Result<Pedestals, PedestalsLoadError> load_pedestals(const Acquisition &acquisition, const BoardGeometry &geometry);

// The corrections of a bulk read: none without pedestal correction, the acquisition's table with it.
Result<std::optional<Corrections>, PedestalsLoadError> bulk_corrections(const Acquisition &acquisition,
                                                                         const BoardGeometry &geometry,
                                                                         bool pedestals_correction);

struct ExportCorrections {
    Corrections corrections;
    std::optional<std::string> pedestals_not_applied;
};

ExportCorrections export_corrections(const Acquisition &acquisition, const BoardGeometry &geometry,
                                     bool pedestals_correction);

} // namespace velk
