#pragma once
// The iterator of decoded batches that writers going once through many events use (export_hdf5): each
// batch is decoded while the caller writes the one before, with the interpreter free meanwhile.
#include "bindings/velkacq/py_acquisition.hpp"
#include "bulk/batch_stream.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace velk::py {

struct DecodedBatches {
    nanobind::object acquisition; // a PyAcquisition, kept alive by the iterator
    Result<std::optional<Corrections>, PedestalsLoadError> corrections;
    std::unique_ptr<BatchStream> stream;

    // Batches of `step` events of `selection` (a slice resolved against the length now), as
    // `parsed_events_arrays` decodes them.
    static DecodedBatches of(nanobind::handle acquisition, EventSelection selection, std::uint64_t step,
                             bool pedestals_correction, BatchLayout layout);
    // The next batch's arrays; nothing after the last. A batch that fails raises what
    // `parsed_events_arrays` raises for it, and ends the iteration.
    std::optional<nanobind::dict> next();
};

} // namespace velk::py
