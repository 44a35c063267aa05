"""An acquisition's decoded samples as a dask array, one block per batch of events, each decoded by the
worker that computes it."""


def _import_dask():
    try:
        import dask
        import dask.array
    except ImportError as error:
        raise ImportError("velkacq.to_dask needs the dask package: pip install 'dask[array]'") from error
    return dask


def _decode_block(path, start, stop, pedestals_correction, shape):
    """The samples of events [start, stop) of the acquisition at `path`, stacked; run by a dask worker."""
    from velkacq._velkacq import Acquisition

    data = Acquisition(path).parsed_events_arrays(range(start, stop), pedestals_correction)["data"]
    if data.shape[1:] != shape:
        raise ValueError(f"events {start} to {stop - 1} have lists of shape {data.shape[1:]}, not {shape} as "
                         f"event 0 has: to_dask reads acquisitions whose events all have one shape")
    return data


def to_dask(acq, *, step_size=10_000, pedestals_correction=False):
    """The float32 samples of every event of `acq` now, as a dask array of shape (events, channels, samples)
    in blocks of `step_size` events. Each block opens the acquisition by its path and decodes its events
    with `parsed_events_arrays` where it is computed: in this process, or on the workers of a
    dask.distributed cluster, which must see the same path."""
    dask = _import_dask()
    import numpy as np

    if step_size < 1:
        raise ValueError("to_dask() argument 'step_size' must be at least 1")
    count = len(acq)
    first = acq.parsed_events_arrays(range(min(count, 1)), pedestals_correction)["data"]
    shape = tuple(first.shape[1:])
    decode = dask.delayed(_decode_block, pure=True)
    blocks = [
        dask.array.from_delayed(decode(acq.path, start, min(start + step_size, count), pedestals_correction, shape),
                                shape=(min(start + step_size, count) - start, *shape), dtype=np.float32)
        for start in range(0, count, step_size)
    ]
    if not blocks:
        return dask.array.zeros((0, *shape), dtype=np.float32)
    return dask.array.concatenate(blocks, axis=0)
