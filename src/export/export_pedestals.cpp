#include "export/export_pedestals.hpp"

namespace velk {

ExportCorrections export_corrections(const Acquisition &acquisition, const BoardGeometry &geometry,
                                     bool pedestals_correction) {
    ExportCorrections prepared{Corrections(geometry), std::nullopt};
    if (!pedestals_correction) return prepared;
    auto misc = acquisition.misc_data(MiscDataKind::PedestalsCalibration);
    if (!misc) {
        prepared.pedestals_not_applied = misc.error().kind == AcquisitionError::Kind::NoSuchMiscData
                                             ? "the acquisition has no pedestal table"
                                             : "the pedestal table could not be read: " +
                                                   (misc.error().detail.empty() ? std::string(display(misc.error()))
                                                                                : misc.error().detail);
        return prepared;
    }
    auto table = Pedestals::from_bytes(misc->bytes(), CalibrationLimits::for_board(geometry));
    if (!table) {
        prepared.pedestals_not_applied = "the pedestal table does not read: " + table.error().detail;
        return prepared;
    }
    prepared.corrections.pedestals(std::move(table).value());
    return prepared;
}

} // namespace velk
