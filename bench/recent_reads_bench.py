"""Prints the rate of single reads (raw_event) of 40,000 1052-byte brevanv3 events in chunk 0, slice by slice
after the files were written, and while a recording adds a chunk to the same directory every half second,
as a rollover does (on 1 and on 100 chunks of old events).

    python3 bench/recent_reads_bench.py [work_dir]
"""

import os
import shutil
import struct
import sys
import tempfile
import threading
import time

import velkacq
from velkacq_bench import EVENTS, brevanv3_event, write_acquisition, write_chunks

SLICE = 0.25


def reads_in(acq, seconds, count):
    """raw_event calls over the first `count` events, round and round, for `seconds`: the calls made."""
    done = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for i in range(count):
            acq.raw_event(i)
            done += 1
            if done % 256 == 0 and time.perf_counter() >= end:
                return done
    return done


def after_writing(root, templates):
    path = write_acquisition(root, "fresh", (templates[i % 64] for i in range(EVENTS)))
    written = os.stat(path).st_ctime
    acq = velkacq.Acquisition(path)
    print("raw_event(i) after the files were written:")
    while time.time() - written < 5:
        age = time.time() - written
        rate = reads_in(acq, SLICE, EVENTS) / SLICE
        print(f"  {age:5.2f} s after: {rate:12,.0f} events/s")


def while_recording(root, name, templates, chunks, seconds=4.0):
    path, count = write_chunks(root, name, [templates[i % 64] for i in range(EVENTS)], chunks)
    acq = velkacq.Acquisition(path)
    time.sleep(3)  # settled before the recording starts
    stop = threading.Event()

    def rollovers():
        """A new chunk of 10 events, its data file first, as the storage worker starts one."""
        header = struct.pack("<II", 1, 1) + b"m"
        data = header + b"".join(templates[:10])
        index = b"".join(struct.pack("<II", len(header) + 1052 * k, 1052) for k in range(10))
        n = chunks
        while not stop.wait(0.5):
            with open(os.path.join(path, f"{n}.bin"), "wb") as f:
                f.write(data)
            with open(os.path.join(path, f"{n}.idx"), "wb") as f:
                f.write(index)
            n += 1

    settled = reads_in(acq, 1.0, count) / 1.0
    writer = threading.Thread(target=rollovers)
    writer.start()
    try:
        recording = reads_in(acq, seconds, count) / seconds
    finally:
        stop.set()
        writer.join()
    print(f"{chunks:3d} chunks: raw_event(i) settled {settled:12,.0f} events/s   "
          f"with a rollover every 0.5 s {recording:12,.0f} events/s   ratio {recording / settled:5.2f}")


def main():
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        templates = [brevanv3_event(w) for w in range(64)]
        after_writing(root, templates)
        for chunks in (1, 100):
            while_recording(root, f"recording{chunks}", templates, chunks)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
