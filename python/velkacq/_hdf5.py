"""Decoded events written to an HDF5 file, batch by batch: memory holds two batches whatever the number of
events, the next batch is decoded (on every core) while the last one is written, and the file is readable by
any HDF5 reader."""

import itertools
import os

# About this many bytes per HDF5 chunk of a compressed dataset.
_CHUNK_BYTES = 1 << 20
# Each export's own number in its partial file's name, so that exports to one path at once from threads
# of one process neither write into nor remove each other's file.
_EXPORTS = itertools.count()


def _import_h5py():
    try:
        import h5py
    except ImportError as error:
        raise ImportError("velkacq.export_hdf5 needs the h5py package: pip install h5py "
                          "(or pip install 'velkdaq[hdf5]')") from error
    return h5py


def _batches(acq, indices, chunk_events, pedestals_correction, layout):
    """(arrays of batch k) for consecutive batches of `chunk_events` indices, each decoded while the one
    before it is written, and the pages of the events read let go of, so that memory holds two batches."""
    from velkacq import _velkacq

    return _velkacq._decoded_batches(acq, indices, chunk_events, pedestals_correction, layout)


def _write_attributes(h5, acq, layout, events):
    import yaml

    attrs = h5.attrs
    attrs["acquisition"] = acq.name
    attrs["layout"] = layout
    attrs["events"] = events
    attrs["metadata"] = yaml.safe_dump(acq.metadata, sort_keys=False)
    params = acq.metadata.get("params", {}) if isinstance(acq.metadata, dict) else {}
    for key in ("model", "channels", "windows", "samples"):
        if key in params:
            attrs[key] = params[key]
    run_info = getattr(acq, "run_info", None)
    if callable(run_info):
        run_info = run_info()
    if run_info is not None:
        attrs["run_info"] = yaml.safe_dump(run_info, sort_keys=False)


def _write_stacked(h5, batches, indices, compression):
    np = _import_numpy()
    events = len(indices)
    datasets = {}
    at = 0
    for arrays in batches:
        if not datasets:
            for key in ("data", "window_labels", "time", "timing"):
                values = arrays[key]
                if values is None:
                    continue
                row = values.shape[1:]
                rows = max(1, _CHUNK_BYTES // max(1, values.itemsize * int(np.prod(row))))
                options = {"compression": compression, "chunks": (min(rows, events), *row)} if compression else {}
                datasets[key] = h5.create_dataset(key, (events, *row), dtype=values.dtype, **options)
        count = arrays["data"].shape[0]
        for key, dataset in datasets.items():
            if arrays[key].shape[1:] != dataset.shape[1:]:
                raise ValueError(f"event {indices[at]} does not have the shape of event {indices[0]}, the first "
                                 f"requested ({key} {arrays[key].shape[1:]}, not {dataset.shape[1:]}); "
                                 f"layout=\"flat\" writes events of differing shapes")
            dataset[at:at + count] = arrays[key]
        at += count
        # The batch goes before the next is asked for: memory holds the one written and the one decoded.
        arrays = values = None
    if not datasets:
        for key, dtype in (("data", "f4"), ("window_labels", "u2"), ("time", "u2")):
            h5.create_dataset(key, (0, 0, 0), dtype=dtype)


def _write_flat(h5, batches, compression):
    np = _import_numpy()
    datasets = {}
    ends = {"data_offsets": 0, "time_offsets": 0, "window_offsets": 0}
    first = True

    def append(key, values):
        dataset = datasets.get(key)
        if dataset is None:
            rows = max(1, _CHUNK_BYTES // values.itemsize)
            dataset = datasets[key] = h5.create_dataset(key, (0,), maxshape=(None,), dtype=values.dtype,
                                                        chunks=(rows,), compression=compression)
        start = dataset.shape[0]
        dataset.resize((start + len(values),))
        dataset[start:] = values

    for arrays in batches:
        if first:
            h5.attrs["channels"] = int(arrays["channels"])
        for key in ("data", "window_labels", "time", "timing"):
            if arrays[key] is not None:
                append(key, arrays[key])
        for key in ends:
            offsets = np.asarray(arrays[key], dtype=np.uint64)
            # Each batch's offsets count from 0; in the file they go on from the lists before.
            append(key, (offsets if first else offsets[1:]) + np.uint64(ends[key]))
            ends[key] += int(offsets[-1])
        first = False
        # As for the stacked layout: nothing of this batch stays while the next is decoded.
        arrays = offsets = None
    if first:
        for key, dtype in (("data", "f4"), ("window_labels", "u2"), ("time", "u2")):
            h5.create_dataset(key, (0,), dtype=dtype)
        for key in ends:
            h5.create_dataset(key, data=np.zeros(1, np.uint64))


def _import_numpy():
    import numpy

    return numpy


def export_hdf5(acq, path, indices=None, *, layout="stacked", pedestals_correction=False, chunk_events=10_000,
                compression=None):
    """Writes the decoded events `indices` (every event now, when None) of `acq` to a new HDF5 file at
    `path`, batch by batch in `chunk_events` events.

    layout="stacked": datasets "data" (float32), "window_labels" and "time" (uint16) of shape (events,
    channels, n), as `parsed_events_arrays` gives them, and "timing" (uint32) for the models that record
    it. layout="flat": the same lists flat, with "data_offsets", "time_offsets" and "window_offsets"
    (uint64, events x channels + 1 values: list (event e, channel c) starts at offsets[e * channels + c])
    and the attribute "channels". The file's attributes hold the acquisition's name, its metadata as YAML
    text ("metadata"), the model and geometry, the layout, the number of events and, when the acquisition
    has one, its run record ("run_info", YAML text). `compression` is an h5py compression filter such as
    "gzip" or "lzf". The file appears at `path` once complete: a failure leaves nothing there."""
    h5py = _import_h5py()
    if layout not in ("stacked", "flat"):
        raise ValueError(f"export_hdf5() argument 'layout' must be \"stacked\" or \"flat\", not {layout!r}")
    if not isinstance(chunk_events, int) or chunk_events < 1:
        raise ValueError("export_hdf5() argument 'chunk_events' must be an int of at least 1")
    if indices is None:
        indices = range(len(acq))
    elif not isinstance(indices, range):
        # Integers go on as one flat array; anything else as given, for the decoder to refuse as
        # parsed_events_arrays does (a cast would turn 1.5 into event 1, and 2**63 into a negative index).
        array = _import_numpy().asarray(indices)
        if array.dtype.kind in "iu":
            indices = array.reshape(-1)
    path = os.fspath(path)
    staging = os.path.join(os.path.dirname(os.path.abspath(path)),
                           f".{os.path.basename(path)}.{os.getpid()}.{next(_EXPORTS)}.part")
    try:
        with h5py.File(staging, "w") as h5:
            _write_attributes(h5, acq, layout, len(indices))
            batches = _batches(acq, indices, chunk_events, pedestals_correction, layout)
            if layout == "stacked":
                _write_stacked(h5, batches, indices, compression)
            else:
                _write_flat(h5, batches, compression)
        os.replace(staging, path)
    except BaseException:
        if os.path.exists(staging):
            os.remove(staging)
        raise
