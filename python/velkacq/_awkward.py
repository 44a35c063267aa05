"""Decoded batches as awkward arrays: one record per event, each field a list per channel, without copying
the values."""


def _import_awkward():
    try:
        import awkward
    except ImportError as error:
        raise ImportError("velkacq.to_awkward needs the awkward package: pip install awkward") from error
    return awkward


def to_awkward(arrays):
    """An awkward Array of records (data, window_labels, time and, for models that record it, timing) from
    the result of `Acquisition.parsed_events_arrays` or a batch of `Acquisition.iterate`, in either layout.
    Field f of event e holds one list per channel; the values are the batch's own arrays, not copies."""
    ak = _import_awkward()
    import numpy as np

    contents = ak.contents
    data = arrays["data"]
    flat = "data_offsets" in arrays
    if flat:
        channels = int(arrays["channels"])
        events = (len(arrays["data_offsets"]) - 1) // channels if channels else 0
    else:
        events, channels = data.shape[0], data.shape[1]

    def per_channel(values, offsets_key):
        if flat:
            offsets = ak.index.Index64(np.asarray(arrays[offsets_key]).view(np.int64))
            lists = contents.ListOffsetArray(offsets, contents.NumpyArray(values))
        else:
            lists = contents.RegularArray(contents.NumpyArray(values.reshape(-1)), values.shape[2],
                                          zeros_length=events * channels)
        if flat:
            by_event = ak.index.Index64(np.arange(0, events * channels + 1, max(channels, 1), dtype=np.int64)[:events + 1])
            return contents.ListOffsetArray(by_event, lists)
        return contents.RegularArray(lists, channels, zeros_length=events)

    fields = {
        "data": per_channel(data, "data_offsets"),
        "window_labels": per_channel(arrays["window_labels"], "window_offsets"),
        "time": per_channel(arrays["time"], "time_offsets"),
    }
    timing = arrays["timing"]
    if timing is not None:
        per_window = (len(timing) != events) if flat else timing.ndim == 3
        fields["timing"] = per_channel(timing, "window_offsets") if per_window else contents.NumpyArray(timing)
    return ak.Array(contents.RecordArray(list(fields.values()), list(fields), length=events))
