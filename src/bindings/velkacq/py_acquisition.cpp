/*
 * Implements the Python view of an acquisition: opening, indexing, iteration, bulk reads and CSV
 * export. Opening turns the metadata text into a Python object and into the parameters for
 * decoding, and stores a decoding set-up failure until an event is to be decoded. Single reads
 * fetch bytes from the shared chunks and decode them with the interpreter lock held. Bulk reads
 * and the export release the lock for the file work, carry failures out as values and raise after
 * taking it back. The iterators use the same methods and move their index on after a success.
 */
#include "bindings/velkacq/py_acquisition.hpp"

#include "bindings/velkacq/arguments.hpp"
#include "bindings/velkacq/event_objects.hpp"
#include "bindings/velkacq/misc_data_loader.hpp"
#include "bindings/velkacq/python_errors.hpp"

#include <nanobind/stl/string.h>
#include "bindings/velkacq/python_libs.hpp"
#include "export/acquisition_export.hpp"
#include "export/board_params_of.hpp"
#include "export/export_pedestals.hpp"

#include <cstdio>
#include <iterator>

namespace nb = nanobind;

namespace velk::py {
namespace {

template <class T> T value_or_raise(Result<T, AcquisitionError> result) {
    if (!result) raise_acquisition_error(result.error());
    return std::move(result).value();
}

// Decodes into fresh memory, for a caller whose arrays take over the vectors; parsed_event reuses
// its memory instead.
DecodedEvent decode(const PyAcquisition &acq, const Bytes &raw) {
    if (!acq.board) raise_parsing_error(acq.board.error(), acq.params);
    auto decoded = decode_event(raw, *acq.board);
    if (!decoded) raise_parsing_error(decoded.error(), acq.params, raw.size());
    return std::move(decoded).value();
}

// Runs on the exporting thread, which released the interpreter lock and takes it back for each report.
ExportProgress progress_callback(nb::handle progress) {
    // An empty ExportProgress means no reports. The tests are by identity, so 1 and 0 are not
    // taken for True and False: they reach the callable check and raise TypeError.
    if (progress.is_none() || progress.ptr() == Py_False) return {};
    if (progress.ptr() == Py_True) {
        return [](std::uint64_t done, std::uint64_t total) {
            nb::gil_scoped_acquire locked;
            PySys_WriteStderr("\rexported %llu/%llu events%s", static_cast<unsigned long long>(done),
                              static_cast<unsigned long long>(total), done == total ? "\n" : "");
            return true;
        };
    }
    if (!PyCallable_Check(progress.ptr())) {
        raise(PyExc_TypeError, std::string("export_csv() argument 'progress' must be callable or a bool, not ") +
                                   Py_TYPE(progress.ptr())->tp_name);
    }
    // Captures the bare pointer: copying or destroying an owning object could change reference
    // counts while the lock is released. The caller's reference must therefore last until the
    // export ends.
    return [function = progress.ptr()](std::uint64_t done, std::uint64_t total) {
        nb::gil_scoped_acquire locked;
        PyObject *result = PyObject_CallFunction(function, "KK", static_cast<unsigned long long>(done),
                                                 static_cast<unsigned long long>(total));
        // An exception stops the export; the returned value is dropped, so a callable returning
        // False does not.
        if (!result) return false;
        Py_DECREF(result);
        return true;
    };
}

// A Ctrl-C (or any signal whose handler raises) stops the export; the exception stays set for the caller.
bool no_pending_signal() {
    nb::gil_scoped_acquire locked;
    // Python signal handlers run on the main thread alone: on another thread this returns 0 and
    // the export goes on.
    return PyErr_CheckSignals() == 0;
}

std::string size_text(std::uint64_t bytes) {
    const char *units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    double size = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Units are steps of 1000 and plain bytes show no decimals: 999 gives "999 B", while 1234567
    // is divided twice to 1.234567 and gives "1.2 MB". Sizes past the last unit stay in PB.
    for (; size >= 1000 && unit + 1 < std::size(units); ++unit) size /= 1000;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", size, units[unit]);
    return text;
}

} // namespace

PyAcquisition PyAcquisition::open(const std::filesystem::path &path) {
    auto handle = value_or_raise(Acquisition::open(path));
    const std::string text = value_or_raise(handle.metadata_str());
    // yaml.safe_load expands aliases and merge keys without bound: the text reaches it only once the
    // library's own reader has found it one document of bounded expansion, or could not read it at all
    // (then yaml.safe_load reports why).
    if (auto bounded = check_metadata_yaml_bounds(text); !bounded) raise_metadata_error(bounded.error());
    nb::object metadata = yaml_safe_load(text);
    // The same text gives the parameters: a document the YAML loader accepts but that lacks a required
    // parameter fails here.
    auto parsed = Metadata::try_from(text);
    if (!parsed) raise_metadata_error(parsed.error());
    // A model without a decoder does not fail the open: the error stays in `board`, so metadata
    // and raw events remain readable and decoding raises it.
    auto board = board_params_of(parsed->params);
    auto chunks = std::make_shared<OpenChunks>(handle.path());
    return PyAcquisition{std::move(handle), std::move(metadata), std::move(parsed->params), std::move(board),
                         std::move(chunks)};
}

nb::object PyAcquisition::params_item() const {
    if (!PyDict_Check(metadata.ptr())) raise(PyExc_TypeError, "the metadata is not a dict");
    // PyDict_GetItemString returns a borrowed reference and sets no exception for a missing key,
    // hence the KeyError made by hand and the nb::borrow that takes a reference of its own.
    PyObject *item = PyDict_GetItemString(metadata.ptr(), "params");
    if (!item) {
        PyErr_SetObject(PyExc_KeyError, nb::str("params").ptr());
        throw nb::python_error();
    }
    return nb::borrow(item);
}

nb::object PyAcquisition::misc_data(MiscDataKind kind) const {
    auto misc = handle.misc_data(kind);
    if (!misc) {
        if (misc.error().kind == AcquisitionError::Kind::NoSuchMiscData) return nb::none();
        raise_acquisition_error(misc.error());
    }
    return load_misc_data(misc->bytes(), CalibrationLimits::for_board(board_geometry_of(params)).decompressed_bytes);
}

nb::str PyAcquisition::name() const {
    auto name = handle.name();
    if (!name) raise(PyExc_ValueError, "the acquisition path has no final component");
    return nb::str(name->data(), name->size());
}

// Asked of the chunks on each call, so two calls may differ while the acquisition grows. Code that
// needs one consistent length calls it once, as get_item does for a slice.
std::uint64_t PyAcquisition::len() const { return value_or_raise(chunks->len()); }

std::uint64_t PyAcquisition::total_size() const { return value_or_raise(handle.total_size()); }

nb::dict PyAcquisition::raw_event(std::uint64_t index) const {
    return raw_event_dict(value_or_raise(chunks->get(index)), index);
}

nb::dict PyAcquisition::parsed_event(std::uint64_t index) const {
    // Fetched before the board is checked, so an index past the end raises its own error even for
    // a model with no decoder.
    const Bytes raw = value_or_raise(chunks->get(index));
    if (!board) raise_parsing_error(board.error(), params);
    // This thread's event, its lists keeping their memory from call to call. Taken out while in use: the
    // collector may run Python code (a finaliser that reads an event) while the dict is built.
    thread_local DecodedEvent kept;
    // A nested call on this thread finds `kept` moved from and works with its own memory. If
    // decoding raises, `event` is dropped and the next call starts with fresh lists.
    DecodedEvent event = std::move(kept);
    if (auto decoded = decode_event_into(raw, *board, event); !decoded) {
        raise_parsing_error(decoded.error(), params, raw.size());
    }
    nb::dict dict = decoded_event_dict(event);
    kept = std::move(event);
    return dict;
}

nb::dict PyAcquisition::parsed_event_arrays(std::uint64_t index) const {
    return decoded_event_arrays(decode(*this, value_or_raise(chunks->get(index))));
}

nb::object PyAcquisition::get_item(nb::handle key) const {
    if (PySlice_Check(key.ptr())) {
        const std::uint64_t count = len();
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
        const auto length = static_cast<Py_ssize_t>(std::min<std::uint64_t>(count, PY_SSIZE_T_MAX));
        // Clamps as Python does: with 10 events, [-3:] becomes 7 to 10 and [5:99] becomes 5 to 10.
        PySlice_AdjustIndices(length, &start, &stop, step);
        // With a positive step the clamped bounds cannot be negative, so this rejects negative
        // steps: [::-1] over 10 events gives start 9, stop -1, step -1.
        if (start < 0 || stop < 0 || step < 0) raise(PyExc_IndexError, "index out of bounds");
        nb::list events;
        for (Py_ssize_t i = start; i < stop; i += step) events.append(parsed_event(static_cast<std::uint64_t>(i)));
        return events;
    }
    long long index = -1;
    bool converted = false;
    if (PyIndex_Check(key.ptr())) {
        nb::object number = nb::steal(PyNumber_Index(key.ptr()));
        int overflow = 0;
        if (number.is_valid()) index = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // The conversion returns -1 both for the value -1 and on failure, so PyErr_Occurred tells
        // them apart. An integer beyond long long sets `overflow` and ends in the TypeError below,
        // as does a key whose __index__ raises.
        converted = number.is_valid() && overflow == 0 && !PyErr_Occurred();
    }
    if (!converted) {
        PyErr_Clear();
        raise(PyExc_TypeError, "index must be an int or a slice");
    }
    // Unlike negative slice bounds, a negative integer does not count from the end.
    if (index < 0) raise(PyExc_IndexError, "index out of bounds");
    return parsed_event(static_cast<std::uint64_t>(index));
}

std::vector<std::uint64_t> PyAcquisition::selected(EventSelection selection) const {
    auto indices = indices_within(std::move(selection), len());
    if (!indices) raise_event_error(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds), indices.error());
    return std::move(indices).value();
}

nb::tuple PyAcquisition::raw_events(EventSelection selection) const {
    const auto indices = selected(std::move(selection));
    Result<EventPlaces, EventReadError> located = fail(EventReadError{});
    LargeBuffer<std::uint8_t> bytes;
    std::vector<std::uint64_t> offsets(indices.size() + 1, 0);
    Result<void, EventReadError> read;
    {
        nb::gil_scoped_release unlocked;
        located = chunks->locate(indices);
        if (located) {
            // Running sum of the event lengths: 10, 20 and 5 give offsets 0, 10, 30 and 35, so
            // event p lies from offsets[p] up to offsets[p + 1], and the extra last entry is the
            // end.
            for (std::size_t p = 0; p < indices.size(); ++p) offsets[p + 1] = offsets[p] + located->places[p].extent.length;
            bytes.resize(located->total_bytes);
            read = located->read_all(indices, bytes, offsets);
        }
    }
    if (!located) raise_event_error(located.error().error, located.error().index);
    if (!read) raise_event_error(read.error().error, read.error().index);
    return raw_events_arrays(std::move(bytes), std::move(offsets));
}

Result<std::optional<Corrections>, PedestalsLoadError> PyAcquisition::bulk_corrections(bool pedestals_correction) const {
    // A missing board counts as success without a table. The error slot then stands for pedestals
    // alone, and raise_selection_failure can report the board's own error.
    if (!board) return std::optional<Corrections>();
    return velk::bulk_corrections(handle, board->geometry, pedestals_correction);
}

void PyAcquisition::raise_selection_failure(const SelectionFailure &failure,
                                            const Result<std::optional<Corrections>, PedestalsLoadError> &corrections) const {
    if (const auto *length = std::get_if<AcquisitionError>(&failure)) raise_acquisition_error(*length);
    if (const auto *past = std::get_if<PastEnd>(&failure)) {
        raise_event_error(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds), past->index);
    }
    if (const auto *unread = std::get_if<EventReadError>(&failure)) raise_event_error(unread->error, unread->index);
    if (std::holds_alternative<NotDecodable>(failure)) {
        // The board comes first: without one, bulk_corrections succeeded and there is no error to
        // read from it. With one, the decoding was withheld because the table failed to load.
        if (!board) raise_parsing_error(board.error(), params);
        raise_pedestals_error(corrections.error());
    }
    const auto &batch = std::get<BatchError>(failure);
    // The length of the event that did not decode, read again for the message.
    std::optional<std::uint64_t> size;
    if (batch.kind == BatchErrorKind::DecodeFailed) {
        // A failed reread leaves `size` empty, so the decoding error is still the one raised.
        if (auto raw = chunks->get(batch.index)) size = raw->size();
    }
    raise_batch_error(batch, params, size);
}

nb::dict PyAcquisition::parsed_events_arrays(EventSelection selection, bool pedestals_correction,
                                             BatchLayout layout, PageRelease pages) const {
    const auto corrections = bulk_corrections(pedestals_correction);
    // The board is passed only if the corrections did not fail; otherwise events would be decoded
    // without the correction asked for. Both pointers refer to this object and the local
    // `corrections`, which must outlive the unlocked decode.
    const BatchDecoding decoding{board && corrections ? &*board : nullptr,
                                 corrections && *corrections ? &**corrections : nullptr, layout};
    Result<DecodedBatch, SelectionFailure> batch = fail(NotDecodable{});
    {
        nb::gil_scoped_release unlocked;
        batch = decode_selection(*chunks, std::move(selection), decoding, pages);
    }
    if (!batch) raise_selection_failure(batch.error(), corrections);
    return decoded_batch_arrays(std::move(batch).value());
}

std::string PyAcquisition::repr() const {
    const auto known = [](auto result) { return result ? std::to_string(*result) : std::string("?"); };
    const auto size = handle.total_size();
    return "Acquisition(" + nb::cast<std::string>(nb::repr(path_to_str(handle.path()))) + ", model=" +
           nb::cast<std::string>(nb::repr(nb::str(params.model.c_str(), params.model.size()))) +
           ", channels=" + std::to_string(params.channels) + ", windows=" + std::to_string(params.windows) +
           ", samples=" + std::to_string(params.samples) + ", events=" + known(chunks->len()) +
           ", chunks=" + std::to_string(chunks->chunk_count()) + ", size=" + (size ? size_text(*size) : "?") + ")";
}

std::optional<nb::tuple> IterBatches::next() {
    const auto &acq = nb::cast<const PyAcquisition &>(acquisition);
    const auto batch = next_batch(next_index, step, stop, acq.len());
    if (!batch) return std::nullopt;
    // The progression holds first index, stride and count: a batch from 200 to 250 becomes 50
    // events starting at 200.
    nb::dict arrays = acq.parsed_events_arrays(EventProgression{batch->first, 1, batch->last - batch->first},
                                               pedestals_correction, layout, PageRelease::WithinPassBound);
    // Advanced only after the decode: a batch that raises leaves the index in place, and the next
    // call tries the same batch again.
    next_index = batch->last;
    return nb::make_tuple(batch->first, arrays);
}

std::optional<nb::dict> IterEvents::next() {
    const auto &acq = nb::cast<const PyAcquisition &>(acquisition);
    try {
        auto event = nb::cast<nb::dict>(acq.get_item(nb::int_(next_index)));
        ++next_index;
        return event;
    } catch (const nb::python_error &) {
        return std::nullopt;
    }
}

nb::list list_acquisitions(const std::filesystem::path &root) {
    nb::list found;
    for (const auto &acquisition : velk::list_acquisitions(root)) {
        try {
            // An acquisition whose model has no decoder is still listed, since open does not raise
            // for it.
            found.append(nb::cast(PyAcquisition::open(acquisition.path())));
        } catch (const nb::python_error &) {
            // An acquisition whose metadata cannot be read or parsed is left out.
        }
    }
    return found;
}

void export_csv(const PyAcquisition &acq, const std::vector<std::uint64_t> &indices,
                const std::filesystem::path &out_dir, bool pedestals_correction, nb::handle progress) {
    auto job = AcquisitionExport::of(acq.handle);
    if (!job) raise_metadata_error(job.error());
    const ExportHooks hooks{progress_callback(progress), no_pending_signal};
    Result<ExportReport, ExportError> exported = fail(ExportError(ExportError::Kind::Unknown));
    {
        // The export only reads files and writes its own: other Python threads may run meanwhile.
        nb::gil_scoped_release unlocked;
        exported = job->run(indices, out_dir, pedestals_correction, hooks);
    }
    // A callable that raised, or a signal handler that did (KeyboardInterrupt), left its exception set on
    // this thread: it propagates as it is.
    if (!exported && exported.error().kind == ExportError::Kind::Stopped && PyErr_Occurred()) throw nb::python_error();
    if (!exported) raise_export_error(exported.error());
    if (const std::string told = describe(*exported); !told.empty()) {
        // The export has already finished here. When warnings are set to raise, PyErr_WarnEx
        // returns nonzero and the warning propagates as an exception, with the files already
        // written.
        if (PyErr_WarnEx(PyExc_UserWarning, ("export_csv: " + told).c_str(), 1) != 0) throw nb::python_error();
    }
}

} // namespace velk::py
