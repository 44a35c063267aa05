"""Prints the peak resident memory of a pass over an acquisition of a few GB (1052-byte brevanv3 events
over several chunks), beside the size of one decoded batch: the pass holds a bounded number of batches,
not the acquisition. Resident memory is sampled in the reading process every few milliseconds, split
into anonymous memory (what the pass allocates) and file pages mapped into the process (chunk files
being read), and the kernel's high-water mark is printed too. The passes: export_hdf5 (in either
layout), iterate, a loop of raw_event over every event, and export_csv of every 64th event.

    python3 bench/export_memory_bench.py [work_dir] [gigabytes=2] [layout=stacked|flat|iterate|raw_event|csv]
"""

import ast
import os
import shutil
import subprocess
import sys
import tempfile
import time

from velkacq_bench import brevanv3_event, write_chunks

CHUNKS = 8


def status_kib(fields):
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in fields:
                values[key] = int(rest.split()[0])
    return values


def run_pass(velkacq, acq, out, layout):
    if layout == "iterate":
        for _ in acq.iterate():
            pass
    elif layout == "raw_event":
        for i in range(len(acq)):
            acq.raw_event(i)
    elif layout == "csv":
        os.mkdir(out)
        velkacq.export_csv(acq, range(0, len(acq), 64), out, False)
    else:
        velkacq.export_hdf5(acq, out, layout=layout)


def export_in_this_process(path, out, layout):
    """Runs the export while a thread samples the resident memory; prints the peaks in MiB."""
    import threading

    import velkacq

    fields = ("VmRSS", "RssAnon", "RssFile", "VmHWM")
    peaks = dict.fromkeys(fields, 0)
    done = threading.Event()

    def sample():
        while not done.is_set():
            for key, value in status_kib(fields).items():
                peaks[key] = max(peaks[key], value)
            time.sleep(0.002)

    acq = velkacq.Acquisition(path)
    start_anon = status_kib(("RssAnon",))["RssAnon"]
    sampler = threading.Thread(target=sample)
    sampler.start()
    began = time.perf_counter()
    run_pass(velkacq, acq, out, layout)
    seconds = time.perf_counter() - began
    done.set()
    sampler.join()
    peaks.update(status_kib(("VmHWM",)))
    print(repr({"seconds": seconds, "start_anon": start_anon / 1024, **{k: v / 1024 for k, v in peaks.items()}}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--export":
        export_in_this_process(*sys.argv[2:5])
        return
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    gigabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    layout = sys.argv[3] if len(sys.argv) > 3 else "stacked"
    try:
        templates = [brevanv3_event(w) for w in range(64)]
        events = int(gigabytes * 1e9 / 1052) // CHUNKS * CHUNKS
        path, count = write_chunks(root, "big", [templates[i % 64] for i in range(events // CHUNKS)] * CHUNKS, CHUNKS)
        out = os.path.join(root, "big.h5")
        child = subprocess.run([sys.executable, __file__, "--export", path, out, layout], capture_output=True,
                               text=True, check=True)
        figures = ast.literal_eval(child.stdout.strip().splitlines()[-1])  # the child's dict of figures
        # One stacked batch of the default 10 000 events: float32 data, uint16 labels and times.
        batch_mib = 10_000 * (4 * 128 * 4 + 4 * 2 * 2 + 4 * 128 * 2) / 2**20
        what = f"export_hdf5 (layout={layout})" if layout in ("stacked", "flat") else layout
        written = f"{os.path.getsize(out) / 1e9:.2f} GB written " if os.path.isfile(out) else ""
        print(f"{what} of {count:,} events, {count * 1052 / 1e9:.2f} GB in {CHUNKS} chunks, "
              f"{written}in {figures['seconds']:.1f} s ({count * 1052 / 1e9 / figures['seconds']:.2f} GB/s of event bytes)")
        print(f"  one batch of 10,000 decoded events: {batch_mib:7.1f} MiB")
        print(f"  peak anonymous memory:              {figures['RssAnon']:7.1f} MiB "
              f"({figures['RssAnon'] - figures['start_anon']:.1f} MiB above the start, "
              f"{(figures['RssAnon'] - figures['start_anon']) / batch_mib:.1f} batches)")
        print(f"  peak mapped file pages:             {figures['RssFile']:7.1f} MiB")
        print(f"  peak resident (sampled / kernel):   {figures['VmRSS']:7.1f} / {figures['VmHWM']:.1f} MiB")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
