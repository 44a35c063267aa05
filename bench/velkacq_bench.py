"""Prints the read-side rates of velkacq on 1052-byte brevanv3 events, each beside its numpy baseline on the
same acquisition in the same run (memmap slicing for raw events, one vectorised decode per chunk), with
the ratio; batches of `iterate` beside one call for every event; single reads on 1 and 100 chunks; the bulk
decode of every model beside a numba loop for its layout (bench/model_decoders.py), filling arrays made once
and new ones, on one core and on every core this process may use; export_hdf5 beside h5py writing the same arrays; and CSV export rows/s beside
numpy.savetxt and pandas.DataFrame.to_csv of the same numbers (pandas optional). numba and h5py are
installed with pip when missing.

    python3 bench/velkacq_bench.py [work_dir]
"""

import ast
import importlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import yaml

import velkacq

EVENTS = 40_000


def brevanv3_event(window):
    words = [0xAAAA, 0xBBBB, 0xCCCC]
    for w in (window, window + 1):
        for channel in range(4):
            words.append(channel << 10 | (w % 64) << 1)
            words.extend(((channel * 100 + s) << 1) & 0x1FFF for s in range(64))
        words.append(0xDDDD)
    words.append(0xEEEE)
    return struct.pack(f">{len(words)}H", *words)


def write_acquisition(root, name, events, params=None):
    path = os.path.join(root, name)
    os.mkdir(path)
    params = params or {"model": "brevanv3", "channels": 4, "windows": 64, "samples": 64}
    metadata = {"params": dict(params), "registers": {}}
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        yaml.safe_dump(metadata, f, sort_keys=False)
    header = struct.pack("<II", 1, 1) + b"m"
    offset = len(header)
    with open(os.path.join(path, "0.bin"), "wb") as data, open(os.path.join(path, "0.idx"), "wb") as index:
        data.write(header)
        for event in events:
            data.write(event)
            index.write(struct.pack("<II", offset, len(event)))
            offset += len(event)
    return path


def rate(count, seconds):
    return f"{count / seconds:12,.0f}/s"


def timed(function, repeat=3):
    """The best of `repeat` runs, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def compare(label, count, seconds, baseline_seconds, unit="events"):
    print(f"{label:30s}{count / seconds:14,.2f} {unit}/s   numpy {count / baseline_seconds:14,.2f} {unit}/s   "
          f"ratio {baseline_seconds / seconds:5.2f}")


def each(function, indices):
    """Calls `function` on every index, keeping no result: what a loop over the events costs."""
    for i in indices:
        function(i)


def numpy_chunk(np, path, n):
    """The chunk's index as (offset, length) pairs and its data file, both memory-mapped."""
    index = np.memmap(os.path.join(path, f"{n}.idx"), dtype="<u4", mode="r").reshape(-1, 2)
    data = np.memmap(os.path.join(path, f"{n}.bin"), dtype=np.uint8, mode="r")
    return index, data


def numpy_decode_brevanv3(np, index, data):
    """One vectorised expression over a chunk of 1052-byte brevanv3 events: (events, 4, 128) samples."""
    first = int(index[0, 0])
    words = data[first:first + 1052 * len(index)].view(">u2").reshape(len(index), 526)
    body = words[:, 3:525].reshape(len(index), 2, 261)[:, :, :260].reshape(len(index), 2, 4, 65)
    labels = (body[:, :, :, 0] & 0x03FE) >> 1
    samples = ((body[:, :, :, 1:] & 0x1FFF) >> 1).astype(np.float32)
    return samples.transpose(0, 2, 1, 3).reshape(len(index), 4, 128), labels.transpose(0, 2, 1)


def write_chunks(root, name, events, chunks):
    """The same events spread over `chunks` chunks."""
    path = write_acquisition(root, name, events[: len(events) // chunks])
    per_chunk = len(events) // chunks
    for n in range(1, chunks):
        shutil.copy(os.path.join(path, "0.bin"), os.path.join(path, f"{n}.bin"))
        shutil.copy(os.path.join(path, "0.idx"), os.path.join(path, f"{n}.idx"))
    return path, per_chunk * chunks


def installed(name):
    """The module, installed with pip first when it is missing (for the baselines only)."""
    try:
        return importlib.import_module(name)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", name])
        return importlib.import_module(name)


DECODE_EVENTS = 40_000


def decode_rates(root, parallel):
    """Per model, (event bytes, velkacq GB/s, numba GB/s into arrays made once, numba GB/s into new arrays)
    of decoding DECODE_EVENTS events into stacked arrays, the numba loop compiled before the runs, every
    result checked equal. velkacq returns new arrays from every call, as the second numba figure does; the
    first leaves out making them, and on a machine whose caches hold them rewrites arrays already there."""
    import numpy as np

    numba = installed("numba")
    from model_decoders import MODELS, numba_decoders, outputs

    numba.set_num_threads(len(os.sched_getaffinity(0)))
    loops = numba_decoders(numba, parallel)
    rates = {}
    for model, (make, params, *_) in MODELS.items():
        templates = [make(i) for i in range(64)]
        acq = velkacq.Acquisition(write_acquisition(root, f"decode-{model}-{parallel}", (templates[i % 64] for i in range(DECODE_EVENTS)), params))
        raw, _ = acq.raw_events(range(DECODE_EVENTS))
        words = raw.view(np.uint16).reshape(DECODE_EVENTS, -1)
        arrays, ours = outputs(model, DECODE_EVENTS), acq.parsed_events_arrays(range(DECODE_EVENTS))
        loops[model](words, *arrays)
        for key, values in zip(("data", "window_labels", "time", "timing"), arrays):
            assert np.array_equal(values, ours[key]), (model, key)
        gigabytes = raw.nbytes / 1e9
        ours_seconds = timed(lambda: acq.parsed_events_arrays(range(DECODE_EVENTS)), 5)
        numba_seconds = timed(lambda: loops[model](words, *arrays), 5)
        new_arrays_seconds = timed(lambda: loops[model](words, *outputs(model, DECODE_EVENTS)), 5)
        rates[model] = (len(templates[0]), gigabytes / ours_seconds, gigabytes / numba_seconds,
                        gigabytes / new_arrays_seconds)
    return rates


def print_decode_table(root):
    """One core in a child process confined to it (velkacq then decodes on one thread), then every core
    of this process in this one."""
    cores = sorted(os.sched_getaffinity(0))
    child = subprocess.run([sys.executable, __file__, "--decode-on-one-core", root], capture_output=True, text=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, {cores[0]}), check=True)
    one = ast.literal_eval(child.stdout.strip().splitlines()[-1])  # the child's dict of rates
    every = decode_rates(root, parallel=True)
    print(f"bulk decode into stacked arrays, {DECODE_EVENTS} events, GB/s of event bytes (1 core; {len(cores)} "
          f"cores = every core this process may use), beside numba into arrays made once and into new arrays:")
    print(f"  {'model':16s} {'bytes':>6s}   {'1 core':>6s} {'once':>6s} {'ratio':>5s} {'new':>6s} {'ratio':>5s}   "
          f"{f'{len(cores)} cores':>8s} {'once':>6s} {'ratio':>5s} {'new':>6s} {'ratio':>5s}")
    for model, (size, ours, once, fresh) in every.items():
        _, ours_one, once_one, fresh_one = one[model]
        print(f"  {model:16s} {size:6d}   {ours_one:6.2f} {once_one:6.2f} {ours_one / once_one:5.2f} {fresh_one:6.2f} "
              f"{ours_one / fresh_one:5.2f}   {ours:8.2f} {once:6.2f} {ours / once:5.2f} {fresh:6.2f} {ours / fresh:5.2f}")


def print_hdf5_rates(root, acq, count):
    """export_hdf5 of `count` events beside h5py writing the same decoded arrays (made beforehand)."""
    h5py = installed("h5py")
    gigabytes = count * 1052 / 1e9
    out = os.path.join(root, "export.h5")
    export_seconds = timed(lambda: velkacq.export_hdf5(acq, out, range(count)), 3)
    arrays = acq.parsed_events_arrays(range(count))

    def write_arrays():
        with h5py.File(os.path.join(root, "h5py.h5"), "w") as h5:
            for key in ("data", "window_labels", "time"):
                h5.create_dataset(key, data=arrays[key])

    h5py_seconds = timed(write_arrays, 3)
    print(f"export_hdf5 ({count} events):   {gigabytes / export_seconds:6.2f} GB/s of event bytes   "
          f"h5py writing the decoded arrays {gigabytes / h5py_seconds:6.2f} GB/s   ratio {h5py_seconds / export_seconds:5.2f}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--decode-on-one-core":
        root = tempfile.mkdtemp(dir=sys.argv[2])
        try:
            print(repr(decode_rates(root, parallel=False)))
        finally:
            shutil.rmtree(root)
        return
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        templates = [brevanv3_event(w) for w in range(64)]
        path = write_acquisition(root, "bench", (templates[i % 64] for i in range(EVENTS)))
        # The modification time dated back changes nothing for readers: they go by the change time, which
        # setting the dates renews, so these are the figures of a directory written moments before.
        os.utime(path, (time.time() - 60, time.time() - 60))
        acq = velkacq.Acquisition(path)
        assert len(acq) == EVENTS and len(templates[0]) == 1052

        import numpy as np

        cores = len(os.sched_getaffinity(0))
        print(f"{EVENTS} brevanv3 events of 1052 bytes (4 channels x 128 samples), {os.cpu_count()} cores, "
              f"bulk decode on up to {cores} threads (the cores this process may use)")
        index, data = numpy_chunk(np, path, 0)

        single = 40_000
        raw_seconds = timed(lambda: each(acq.raw_event, range(single)))
        memmap_seconds = timed(lambda: each(lambda i: bytes(data[index[i, 0]:index[i, 0] + index[i, 1]]), range(single)))
        compare("raw_event(i)", single, raw_seconds, memmap_seconds)

        bulk_raw = timed(lambda: acq.raw_events(range(EVENTS)))
        memmap_bulk = timed(lambda: np.array(data[index[0, 0]:]))
        compare("raw_events(range)", EVENTS * 1052 / 1e9, bulk_raw, memmap_bulk, unit="GB")

        decoded = 20_000
        parsed_seconds = timed(lambda: each(acq.parsed_event, range(decoded)))
        numpy_seconds = timed(lambda: numpy_decode_brevanv3(np, index, data))
        compare("parsed_event(i)", decoded, parsed_seconds, numpy_seconds * decoded / EVENTS)
        arrays_seconds = timed(lambda: each(acq.parsed_event_arrays, range(decoded)))
        compare("parsed_event_arrays(i)", decoded, arrays_seconds, numpy_seconds * decoded / EVENTS)
        item_seconds = timed(lambda: each(acq.__getitem__, range(decoded)))
        compare("acq[i]", decoded, item_seconds, numpy_seconds * decoded / EVENTS)
        bulk_seconds = timed(lambda: acq.parsed_events_arrays(range(EVENTS)))
        compare("parsed_events_arrays(range)", EVENTS, bulk_seconds, numpy_seconds)
        # As iterate is used: each batch is looked at and let go before the next, so memory stays at one
        # batch. Runs of a few tens of milliseconds: both sides take the best of more runs.
        def iterate_all():
            return sum(arrays["data"].shape[0] for _, arrays in acq.iterate(step_size=10_000))

        one_call_seconds = timed(lambda: acq.parsed_events_arrays(range(EVENTS)), repeat=9)
        iterate_seconds = timed(iterate_all, repeat=9)
        print(f"{'iterate(step_size=10_000)':30s}{EVENTS / iterate_seconds:14,.2f} events/s   "
              f"one call {EVENTS / one_call_seconds:14,.2f} events/s   ratio {one_call_seconds / iterate_seconds:5.2f}")
        batch = acq.parsed_events_arrays(range(EVENTS))
        samples, labels = numpy_decode_brevanv3(np, index, data)
        assert (batch["data"] == samples).all() and (batch["window_labels"] == labels).all()

        for chunks in (1, 100):
            chunked, count = write_chunks(root, f"chunks{chunks}", [templates[i % 64] for i in range(EVENTS)], chunks)
            chunked_acq = velkacq.Acquisition(chunked)
            os.utime(chunked, (time.time() - 60, time.time() - 60))
            last = range(count - single, count)
            raw_rate = single / timed(lambda: each(chunked_acq.raw_event, last))
            item_rate = single / timed(lambda: each(chunked_acq.__getitem__, last))
            print(f"{chunks:3d} chunks, last events:            raw_event {raw_rate:10,.0f}/s   acq[i] {item_rate:10,.0f}/s")

        print_decode_table(root)
        print_hdf5_rates(root, acq, EVENTS)

        exported = 20_000
        out = os.path.join(root, "csv")
        os.mkdir(out)
        export_seconds = timed(lambda: velkacq.export_csv(acq, range(exported), out, False))
        rows = exported * 128
        csv_bytes = sum(os.path.getsize(os.path.join(out, name)) for name in os.listdir(out))

        # The same table through numpy.savetxt and pandas: one row per sample, 2 + 3 x 4 columns.
        batch = acq.parsed_events_arrays(range(exported))
        table = np.zeros((exported, 128, 14), dtype=np.float32)
        table[:, :, 1] = np.arange(exported)[:, None] % 1000
        table[:, :, 2::3] = np.repeat(batch["window_labels"], 64, axis=2).transpose(0, 2, 1)
        table[:, :, 3::3] = batch["data"].transpose(0, 2, 1)
        table[:, :, 4::3] = batch["time"].transpose(0, 2, 1)
        table = table.reshape(rows, 14)
        savetxt_seconds = timed(lambda: np.savetxt(os.path.join(root, "savetxt.csv"), table, delimiter=",", fmt="%g"), 1)
        print(f"CSV export on {cores} cores: {rate(rows, export_seconds)} rows "
              f"({csv_bytes / export_seconds / 1e6:,.0f} MB/s of text)")
        print(f"numpy.savetxt:          {rate(rows, savetxt_seconds)} rows   export / savetxt {savetxt_seconds / export_seconds:5.1f}x")
        try:
            import pandas
        except ImportError:
            print("pandas.to_csv:          (pandas is not installed)")
        else:
            frame = pandas.DataFrame(table)
            pandas_seconds = timed(lambda: frame.to_csv(os.path.join(root, "pandas.csv"), index=False), 1)
            print(f"pandas.to_csv:          {rate(rows, pandas_seconds)} rows   export / pandas  {pandas_seconds / export_seconds:5.1f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
