/*
 * Binds an acquisition to its metadata as read at one moment and exports from that pair: the
 * corrections are prepared for the geometry in the stored parameters, and the same parameters then
 * drive the writing of the CSV files.
 */
#include "export/acquisition_export.hpp"

#include "export/board_params_of.hpp"
#include "export/export_pedestals.hpp"

namespace velk {

Result<AcquisitionExport, MetadataError> AcquisitionExport::of(const Acquisition &acquisition) {
    auto metadata = acquisition.metadata();
    if (!metadata) return fail(metadata.error());
    return AcquisitionExport{acquisition, std::move(metadata).value()};
}

Result<ExportReport, ExportError> AcquisitionExport::run(std::span<const std::uint64_t> indices,
                                                         const std::filesystem::path &out_dir,
                                                         bool pedestals_correction, const ExportHooks &hooks) const {
    auto prepared = export_corrections(acquisition, board_geometry_of(metadata.params), pedestals_correction);
    auto exported = export_csv_from_acq(acquisition, metadata.params, indices, out_dir, prepared.corrections,
                                        export_piece_events, hooks);
    // A failed export returns its error alone, so the reason for leaving the pedestals out is
    // added just when there is a report.
    if (exported) exported->pedestals_not_applied = std::move(prepared.pedestals_not_applied);
    return exported;
}

} // namespace velk
