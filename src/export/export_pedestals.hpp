#pragma once
// The corrections an export applies. Pedestals that were asked for but are missing or do not read leave
// the export uncorrected rather than stopping it; the reason is kept for the export's report.
#include "acquisition/acquisition.hpp"
#include "calibration/pedestals.hpp"

#include <optional>
#include <string>

namespace velk {

struct ExportCorrections {
    Corrections corrections;
    std::optional<std::string> pedestals_not_applied;
};

ExportCorrections export_corrections(const Acquisition &acquisition, const BoardGeometry &geometry,
                                     bool pedestals_correction);

} // namespace velk
