// The native part of the `velkacq` Python package: read access to recorded acquisitions. This file only
// registers the module's members and converts arguments; the work is done by the core library.
#include "bindings/velkacq/arguments.hpp"
#include "bindings/velkacq/decoded_batches.hpp"
#include "bindings/velkacq/py_acquisition.hpp"
#include "bindings/velkacq/python_errors.hpp"
#include "bindings/text_signature.hpp"
#include "common/version.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using velk::MiscDataKind;
using velk::py::IterBatches;
using velk::py::IterEvents;
using velk::py::PyAcquisition;
using velk::py::with_text_signature;

namespace {

// The cast gives another reference to the module's own list rather than a copy, so the append is
// visible in __all__.
void add_to_all(nb::module_ &m, const char *name) { nb::cast<nb::list>(m.attr("__all__")).append(name); }

// The kind is a template parameter so that each property gets a plain function pointer of its own,
// without a lambda for each calibration.
template <MiscDataKind kind> nb::object misc_data(const PyAcquisition &acq) { return acq.misc_data(kind); }

} // namespace

// Runs once, at import. The name must match the extension's file name, because Python looks for an
// init function derived from it. An exception thrown anywhere in the body makes the import fail.
NB_MODULE(_velkacq, m) {
    m.doc() = "Read acquisitions recorded by the velkdaq hardware server.";
    // Must come before the first add_to_all, which looks this attribute up.
    m.attr("__all__") = nb::list();
    m.attr("__version__") = velk::VELKDAQ_VERSION;

    // Registered for its methods only: programs meet it as the iterator of an Acquisition.
    nb::class_<IterEvents>(m, "IterEvents", "Iterator over events in an acquisition")
        .def("__iter__", [](nb::handle self) { return self; })
        .def("__next__", [](IterEvents &it) {
            auto event = it.next();
            // An empty result marks the end. nanobind turns this throw into Python's
            // StopIteration, which ends a for loop quietly.
            if (!event) throw nb::stop_iteration();
            return *event;
        });
    // The type lives on, held here for the life of the process, without being a module attribute.
    nb::object(m.attr("IterEvents")).release();
    // The extra reference has to be taken first, since after the deletion the attribute can no
    // longer be looked up.
    nb::delattr(m, "IterEvents");
    nb::class_<IterBatches>(m, "IterBatches", "Iterator over batches of events in an acquisition")
        .def("__iter__", [](nb::handle self) { return self; })
        .def("__next__", [](IterBatches &it) {
            // The same protocol as for single events, one batch per step; an empty result ends the
            // loop.
            auto batch = it.next();
            if (!batch) throw nb::stop_iteration();
            return *batch;
        });
    // Keeps the type alive and then hides it, in the same order as for IterEvents.
    nb::object(m.attr("IterBatches")).release();
    nb::delattr(m, "IterBatches");

    // The class object is kept in a variable because the text signatures further down are attached
    // to it once its methods exist.
    auto acquisition =
        nb::class_<PyAcquisition>(m, "Acquisition",
                                  "Acquisition(path): a recorded acquisition, the folder `path` holding its "
                                  "metadata and chunk files. Events are read by index: acq[i] decodes one, "
                                  "raw_event(i) gives its bytes; len(acq) counts them now.");
    acquisition
        .def(
            "__init__",
            [](PyAcquisition *self, nb::handle path) {
                // nanobind has allocated the storage for self but not constructed anything in it,
                // hence the placement new. The path is converted and the acquisition opened before
                // the constructor runs, so a failure in either leaves no half-built object. The
                // .none() on the argument lets None through to path_argument; otherwise nanobind
                // would reject it with its own overload message.
                new (self) PyAcquisition(PyAcquisition::open(velk::py::path_argument(path, "Acquisition", "path")));
            },
            "path"_a.none(), nb::sig("def __init__(self, path)"))
        .def_prop_ro("is_valid", [](const PyAcquisition &acq) { return velk::is_acquisition(acq.handle.path()); },
                     "Check if the folder is a valid acquisition.")
        .def_prop_ro("path", [](const PyAcquisition &acq) { return velk::py::path_to_str(acq.handle.path()); },
                     "Get the path to the acquisition directory.")
        .def_prop_ro("name", &PyAcquisition::name, "Get the name of the acquisition.")
        .def_prop_ro("chunk_count", [](const PyAcquisition &acq) { return acq.chunks->chunk_count(); },
                     "Get the number of chunks in the acquisition")
        .def_prop_ro("total_size", &PyAcquisition::total_size,
                     "Get the size of the acquisition's files on disk in bytes.")
        .def_prop_ro("metadata", [](const PyAcquisition &acq) { return acq.metadata; },
                     "Read the metadata from the acquisition.")
        .def_prop_ro("params", &PyAcquisition::params_item, "Get acquisition params.")
        .def_prop_ro("readout_metadata", &misc_data<MiscDataKind::ReadoutMetadata>,
                     "Read the readout metadata from the acquisition.")
        .def_prop_ro("pedestals_calibration", &misc_data<MiscDataKind::PedestalsCalibration>,
                     "Read pedestals calibration from the acquisition.")
        .def_prop_ro("adc_to_mv_calibration", &misc_data<MiscDataKind::Adc2mvCalibration>,
                     "Read ADC to mV calibration from the acquisition.")
        .def_prop_ro("timing_calibration", &misc_data<MiscDataKind::TimingCalibration>,
                     "Read timing calibration from the acquisition.")
        .def(
            "raw_event",
            [](const PyAcquisition &acq, nb::handle index) {
                // The index arrives as a bare handle and is converted here, so the checks and the
                // wording of errors belong to index_argument rather than to nanobind's type
                // matching. The other methods that take an index do the same.
                return acq.raw_event(velk::py::index_argument(index, "raw_event", "index"));
            },
            "index"_a.none())
        .def(
            "parsed_event",
            [](const PyAcquisition &acq, nb::handle index) {
                return acq.parsed_event(velk::py::index_argument(index, "parsed_event", "index"));
            },
            "index"_a.none())
        .def(
            "parsed_event_arrays",
            [](const PyAcquisition &acq, nb::handle index) {
                return acq.parsed_event_arrays(velk::py::index_argument(index, "parsed_event_arrays", "index"));
            },
            "index"_a.none())
        .def(
            "raw_events",
            [](const PyAcquisition &acq, nb::handle indices) {
                // Takes a selection of events, not a single index; event_selection_argument is
                // shared with parsed_events_arrays, so both accept the same forms.
                return acq.raw_events(velk::py::event_selection_argument(indices, "raw_events", "indices"));
            },
            "indices"_a.none())
        .def(
            "parsed_events_arrays",
            [](const PyAcquisition &acq, nb::handle indices, nb::handle pedestals_correction, nb::handle layout) {
                // The three conversions are arguments of one call, and C++ leaves their order
                // open. When more than one fails, which error the caller sees is not fixed.
                return acq.parsed_events_arrays(
                    velk::py::event_selection_argument(indices, "parsed_events_arrays", "indices"),
                    velk::py::bool_argument(pedestals_correction, "parsed_events_arrays", "pedestals_correction"),
                    velk::py::layout_argument(layout, "parsed_events_arrays"));
            },
            "indices"_a.none(), "pedestals_correction"_a.none() = false, nb::kw_only(), "layout"_a.none() = "stacked")
        .def(
            "iterate",
            [](nb::handle self, nb::handle step_size, nb::handle start, nb::handle stop, nb::handle layout,
               nb::handle pedestals_correction) {
                // The iterator is given a new reference to the Python object itself, so dropping
                // the caller's last name for the acquisition does not destroy it in the middle of
                // a loop. That is why this lambda takes self as a handle and not as a
                // PyAcquisition. The conversions below are separate statements, so they run in the
                // written order and the first bad argument is the one reported.
                IterBatches batches{nb::borrow(self)};
                batches.step = velk::py::index_argument(step_size, "iterate", "step_size");
                // With a step of zero the batches would hold no events and the position would not
                // move on, so the loop would make no progress.
                if (batches.step == 0) {
                    velk::py::raise(PyExc_ValueError, "iterate() argument 'step_size' must be at least 1");
                }
                // This is the index of the first event still to be read: start=5 with step_size=10
                // makes the first batch begin at event 5.
                batches.next_index = velk::py::index_argument(start, "iterate", "start");
                // When stop is None the field keeps the value IterBatches gives it, which leaves
                // the end open instead of fixing it to the present length.
                if (!stop.is_none()) batches.stop = velk::py::index_argument(stop, "iterate", "stop");
                batches.layout = velk::py::layout_argument(layout, "iterate");
                batches.pedestals_correction =
                    velk::py::bool_argument(pedestals_correction, "iterate", "pedestals_correction");
                return batches;
            },
            "step_size"_a.none() = 10'000, nb::kw_only(), "start"_a.none() = 0, "stop"_a.none() = nb::none(),
            "layout"_a.none() = "stacked", "pedestals_correction"_a.none() = false)
        .def("__len__", &PyAcquisition::len)
        .def("__getitem__", [](const PyAcquisition &acq, nb::handle key) { return acq.get_item(key); },
             "index_or_slice"_a.none())
        .def("__iter__",
             [](const PyAcquisition &acq) {
                 // The iterator owns a separate Python object built from the same fields, so it
                 // does not depend on the original staying alive. The chunks pointer is copied
                 // along with them, so both objects go through the same chunk reader: closing the
                 // original also lets go of the files this iterator reads, and its next read opens
                 // them again.
                 nb::object copy = nb::cast(PyAcquisition{acq.handle, acq.metadata, acq.params, acq.board, acq.chunks});
                 return IterEvents{copy, 0};
             })
        .def("__repr__", &PyAcquisition::repr)
        .def("_repr_html_", [](const PyAcquisition &acq) {
            // Escaping keeps characters such as < and & in the text from being taken as markup by
            // a notebook. The import is cheap after the first time, because Python caches loaded
            // modules.
            return "<pre>" + nb::cast<std::string>(nb::module_::import_("html").attr("escape")(acq.repr())) + "</pre>";
        })
        .def("close", [](const PyAcquisition &acq) { acq.chunks->release(); })
        .def("__enter__", [](nb::handle self) { return self; })
        .def("__exit__", [](const PyAcquisition &acq, nb::args) { acq.chunks->release(); });
    // These calls refer to methods by name and give the signature as plain text, so the compiler
    // checks neither against the definitions above. Whoever renames a method, an argument or a
    // default there has to change it here as well.
    with_text_signature(acquisition, "close", "($self)",
                        "Let go of the chunk files held open between reads; a later read opens them again. "
                        "An Acquisition used in a `with` block is closed when the block ends.");
    with_text_signature(acquisition, "raw_event", "($self, index)", "Fetch a raw event as `bytes`.");
    with_text_signature(acquisition, "parsed_event", "($self, index)",
                        "Fetch a parsed event. Requires `velkdaq` to be installed.");
    with_text_signature(acquisition, "parsed_event_arrays", "($self, index)",
                        "Fetch a parsed event as numpy arrays: per channel, float32 samples (\"data\"), "
                        "uint16 window labels (\"window_labels\") and uint16 times (\"time\"), and uint32 "
                        "window timing (\"timing\") for the models that record it, otherwise None. "
                        "Requires numpy.");
    // Two events of 100 and 60 bytes give 160 bytes and the offsets 0, 100, 160; event 1 is then
    // bytes[100:160]. There is one more offset than there are events, so the last event needs no
    // special case.
    with_text_signature(acquisition, "raw_events", "($self, indices)",
                        "Fetch many raw events at once: a tuple of a uint8 numpy array holding the events back "
                        "to back and a uint64 array of offsets, event k being bytes[offsets[k]:offsets[k + 1]]. "
                        "`indices` is a range, a slice, a sequence of ints or an integer numpy array.");
    // For the flat layout, 3 events of 4 channels give 3 x 4 + 1 = 13 offsets. The list of event
    // 2, channel 1 starts at offsets[2 * 4 + 1], that is offsets[9], and ends where offsets[10]
    // begins the next one.
    with_text_signature(acquisition, "parsed_events_arrays",
                        "($self, indices, pedestals_correction=False, *, layout='stacked')",
                        "Decode many events at once into numpy arrays, using every core for large requests. "
                        "`indices` is a range, a slice, a sequence of ints or an integer numpy array. "
                        "layout=\"stacked\": \"data\" (float32) and \"time\" (uint16) have the shape "
                        "(events, channels, samples) and \"window_labels\" (uint16) (events, channels, "
                        "windows); an event whose lists differ from the first event's raises ValueError naming "
                        "it. layout=\"flat\": each is flat, and \"data_offsets\", \"time_offsets\" and "
                        "\"window_offsets\" (uint64, events x channels + 1 values) give where list "
                        "(event e, channel c) starts: at offsets[e * channels + c]. \"timing\" "
                        "(uint32) is laid out as the window labels for models that time each window, one "
                        "value per event for models that time events, otherwise None. With "
                        "pedestals_correction=True the acquisition's pedestal table is subtracted. Requires numpy.");
    // The defaults are written out a second time here; they must agree with the ones in the
    // definition, which are those that take effect.
    with_text_signature(acquisition, "iterate",
                        "($self, step_size=10000, *, start=0, stop=None, layout='stacked', "
                        "pedestals_correction=False)",
                        "Iterate over the events in batches: yields (first index, arrays) for at most step_size "
                        "events at a time, in index order, the arrays as parsed_events_arrays gives them. "
                        "Without `stop`, events appended while iterating are read when they are there at the "
                        "start of a batch.");
    add_to_all(m, "Acquisition");

    m.def(
        "list_acquisitions",
        [](nb::handle root_dir) {
            // The conversion happens first, so a root_dir that is not a path fails before any
            // folder is looked at.
            return velk::py::list_acquisitions(velk::py::path_argument(root_dir, "list_acquisitions", "root_dir"));
        },
        "root_dir"_a.none());
    with_text_signature(m, "list_acquisitions", "(root_dir)", "List all acquisitions in a directory.");
    add_to_all(m, "list_acquisitions");

    // The same check as the is_valid property, but for a folder that has not been opened, so no
    // Acquisition has to be constructed first.
    m.def(
        "is_acquisition",
        [](nb::handle path) { return velk::is_acquisition(velk::py::path_argument(path, "is_acquisition", "path")); },
        "path"_a.none());
    with_text_signature(m, "is_acquisition", "(path)", "Check if a folder is a valid acquisition.");
    add_to_all(m, "is_acquisition");

    m.def(
        "export_csv",
        [](nb::handle acq, nb::handle indices, nb::handle out_dir, nb::handle pedestals_correction,
           nb::handle progress) {
            // The type is tested by hand so that the error names the function, the argument and
            // the type received. Without the test, the cast below would fail with nanobind's
            // generic error. Subclasses of Acquisition pass.
            if (!nb::isinstance<PyAcquisition>(acq)) {
                velk::py::raise(PyExc_TypeError, std::string("export_csv() argument 'acq' must be Acquisition, not ") +
                                                     Py_TYPE(acq.ptr())->tp_name);
            }
            // The acquisition is passed by reference and not copied. Its indices go through
            // indices_argument, not the event_selection_argument used by the bulk reads, and
            // progress is handed on unconverted because it may be None, a bool or a callable.
            velk::py::export_csv(nb::cast<const PyAcquisition &>(acq),
                                 velk::py::indices_argument(indices, "export_csv", "indices"),
                                 velk::py::path_argument(out_dir, "export_csv", "out_dir"),
                                 velk::py::bool_argument(pedestals_correction, "export_csv", "pedestals_correction"),
                                 progress);
        },
        "acq"_a.none(), "indices"_a.none(), "out_dir"_a.none(), "pedestals_correction"_a.none(), nb::kw_only(),
        "progress"_a.none() = nb::none());
    // By this contract 2500 indices make three files, the last holding 500 events, and progress is
    // called three times.
    with_text_signature(m, "export_csv", "(acq, indices, out_dir, pedestals_correction, *, progress=None)",
                        "Write the events `indices` (a range or a sequence of ints) of the Acquisition `acq` as "
                        "CSV files into the folder `out_dir`, which must exist: one file per 1000 events, "
                        "named \"<acquisition> (chunk N).csv\". pedestals_correction=True subtracts the "
                        "acquisition's pedestal table. `progress`: None or False for no report, True for a "
                        "count on standard error, or a callable called as progress(events_done, events_total) "
                        "after each file; an exception it raises stops the export and propagates. Events left "
                        "out and a correction that was not possible are reported as a UserWarning; a failure "
                        "raises ExportError naming the path or the cause.");
    add_to_all(m, "export_csv");

    // For export_hdf5, not part of the module's interface.
    nb::class_<velk::py::DecodedBatches>(m, "DecodedBatches")
        .def("__iter__", [](nb::handle self) { return self; })
        .def("__next__", [](velk::py::DecodedBatches &it) {
            // Each step of the Python loop asks for one more batch, so batches are produced as
            // they are consumed and not all up front.
            auto batch = it.next();
            if (!batch) throw nb::stop_iteration();
            return *batch;
        });
    // Hidden like the two iterator types; instances still work, as each refers to its type
    // directly.
    nb::object(m.attr("DecodedBatches")).release();
    nb::delattr(m, "DecodedBatches");
    // Left out of __all__, in keeping with its leading underscore. The step and the correction
    // flag are typed parameters, so nanobind converts them and rejects a wrong type itself, unlike
    // in the public functions above.
    m.def("_decoded_batches", [](nb::handle acq, nb::handle indices, std::uint64_t step, bool pedestals_correction,
                                 nb::handle layout) {
        return velk::py::DecodedBatches::of(acq, velk::py::event_selection_argument(indices, "_decoded_batches", "indices"),
                                            step, pedestals_correction, velk::py::layout_argument(layout, "_decoded_batches"));
    });

    // The failures the module raises, importable from it; their module stays "acquisition".
    const std::pair<const char *, PyObject *> errors[] = {
        {"ParsingError", velk::py::parsing_error_type()},
        {"MetadataError", velk::py::metadata_error_type()},
        {"ExportError", velk::py::export_error_type()},
        {"FullChunkError", velk::py::full_chunk_error_type()},
    };
    // Asking for the types in this table creates them at import if nothing has raised them before.
    // They are the same objects the raise functions use, so catching the module's attribute
    // catches what the bindings throw.
    for (const auto &[name, type] : errors) {
        // The handle only borrows; setting the attribute takes the module's own reference, and the
        // static slot keeps its own.
        m.attr(name) = nb::handle(type);
        add_to_all(m, name);
    }
}
