#pragma once
// Exports a selection of an acquisition's events as CSV: the events decoded per board model, optionally
// pedestal-corrected, one row per sample with each channel's window label, value and time side by side,
// in files of `chunk_size` events named "<acquisition> (chunk k).csv". Pieces are written on every core,
// each to a file of its own that takes its final name only once it is whole and every piece before it is.
#include "acquisition/acquisition.hpp"
#include "calibration/pedestals.hpp"
#include "common/result.hpp"
#include "export/export_error.hpp"
#include "export/export_report.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace velk {

// Told (events done, events requested) after each file, in file order; returning false stops the export
// (`Stopped`).
using ExportProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Both run on the calling thread. `keep_going` is asked between files and every few milliseconds while
// they are written; returning false stops the export (`Stopped`) within one event per thread.
struct ExportHooks {
    ExportProgress progress;
    std::function<bool()> keep_going;
};

// Events that cannot be read, decoded or corrected, or lie past the end, are left out and counted in
// the report.
Result<ExportReport, ExportError> export_csv_from_acq(const Acquisition &acquisition,
                                                      std::span<const std::uint64_t> indices,
                                                      const std::filesystem::path &out_dir,
                                                      const Corrections &corrections, std::uint64_t chunk_size,
                                                      const ExportHooks &hooks = {});
// The same for a caller that has read the acquisition's parameters.
Result<ExportReport, ExportError> export_csv_from_acq(const Acquisition &acquisition, const Params &params,
                                                      std::span<const std::uint64_t> indices,
                                                      const std::filesystem::path &out_dir,
                                                      const Corrections &corrections, std::uint64_t chunk_size,
                                                      const ExportHooks &hooks = {});

} // namespace velk
