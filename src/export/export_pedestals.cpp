/*
 * Reads an acquisition's pedestal table and puts it into a Corrections object. Both entry points
 * go through load_pedestals and differ in what they do with its error: bulk_corrections returns
 * it, export_corrections turns it into text beside corrections that hold no table.
 */
#include "export/export_pedestals.hpp"

#include "common/overloaded.hpp"

namespace velk {

Result<Pedestals, PedestalsLoadError> load_pedestals(const Acquisition &acquisition, const BoardGeometry &geometry) {
    auto misc = acquisition.misc_data(MiscDataKind::PedestalsCalibration);
    if (!misc) return fail(PedestalsLoadError(misc.error()));
    // The limits come from the geometry, so the bytes are read as a table for this board.
    auto table = Pedestals::from_bytes(misc->bytes(), CalibrationLimits::for_board(geometry));
    if (!table) return fail(PedestalsLoadError(table.error()));
    return std::move(table).value();
}

Result<std::optional<Corrections>, PedestalsLoadError> bulk_corrections(const Acquisition &acquisition,
                                                                         const BoardGeometry &geometry,
                                                                         bool pedestals_correction) {
    // An empty optional is a success, distinct from a failed load.
    if (!pedestals_correction) return std::optional<Corrections>();
    auto table = load_pedestals(acquisition, geometry);
    if (!table) return fail(table.error());
    std::optional<Corrections> corrections(std::in_place, geometry);
    corrections->pedestals(std::move(table).value());
    return corrections;
}

ExportCorrections export_corrections(const Acquisition &acquisition, const BoardGeometry &geometry,
                                     bool pedestals_correction) {
    // Starts out usable and uncorrected, so the early return needs no more work. An empty reason
    // means either applied or not asked for.
    ExportCorrections prepared{Corrections(geometry), std::nullopt};
    if (!pedestals_correction) return prepared;
    auto table = load_pedestals(acquisition, geometry);
    if (table) {
        prepared.corrections.pedestals(std::move(table).value());
        return prepared;
    }
    // std::visit needs one result type from both lambdas, hence the explicit std::string on the
    // one that also returns a literal.
    const auto reason = Overloaded{
        [](const AcquisitionError &error) -> std::string {
            if (error.kind == AcquisitionError::Kind::NoSuchMiscData) return "the acquisition has no pedestal table";
            return "the pedestal table could not be read: " +
                   (error.detail.empty() ? std::string(display(error)) : error.detail);
        },
        [](const PedestalsReadError &error) { return "the pedestal table does not read: " + error.detail; }};
    prepared.pedestals_not_applied = std::visit(reason, table.error());
    return prepared;
}

} // namespace velk
