#pragma once
// A CSV export of an acquisition as its readers ask for it: the metadata read once, as it is when the
// export is made; files of `export_piece_events` events; the pedestal table applied when asked for and
// readable, the export going on uncorrected otherwise and its report saying why.
#include "acquisition/acquisition.hpp"
#include "acquisition/metadata.hpp"
#include "common/result.hpp"
#include "export/csv_export.hpp"
#include "export/export_error.hpp"
#include "export/export_report.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace velk {

inline constexpr std::uint64_t export_piece_events = 1000;

struct AcquisitionExport {
    Acquisition acquisition;
    Metadata metadata;

    // `MetadataError` when the metadata cannot be read or parsed.
    static Result<AcquisitionExport, MetadataError> of(const Acquisition &acquisition);

    Result<ExportReport, ExportError> run(std::span<const std::uint64_t> indices, const std::filesystem::path &out_dir,
                                          bool pedestals_correction, const ExportHooks &hooks) const;
};

} // namespace velk
