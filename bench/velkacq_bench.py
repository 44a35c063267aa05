"""Prints the read-side rates of velkacq: raw events/s, decoded events/s for 1052-byte brevanv3 events,
and CSV export rows/s beside numpy.savetxt writing the same table in the same run.

    python3 bench/velkacq_bench.py [work_dir]
"""

import os
import shutil
import struct
import sys
import tempfile
import time

import yaml

import velkacq

EVENTS = 100_000


def brevanv3_event(window):
    words = [0xAAAA, 0xBBBB, 0xCCCC]
    for w in (window, window + 1):
        for channel in range(4):
            words.append(channel << 10 | (w % 64) << 1)
            words.extend(((channel * 100 + s) << 1) & 0x1FFF for s in range(64))
        words.append(0xDDDD)
    words.append(0xEEEE)
    return struct.pack(f">{len(words)}H", *words)


def write_acquisition(root, name, events):
    path = os.path.join(root, name)
    os.mkdir(path)
    metadata = {"params": {"model": "brevanv3", "channels": 4, "windows": 64, "samples": 64}, "registers": {}}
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


def main():
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        templates = [brevanv3_event(w) for w in range(64)]
        path = write_acquisition(root, "bench", (templates[i % 64] for i in range(EVENTS)))
        acq = velkacq.Acquisition(path)
        assert len(acq) == EVENTS and len(templates[0]) == 1052

        start = time.perf_counter()
        for i in range(EVENTS):
            acq.raw_event(i)
        print(f"raw events:      {rate(EVENTS, time.perf_counter() - start)}  ({EVENTS} events, 1052 bytes each)")

        decoded = 20_000
        start = time.perf_counter()
        for i in range(decoded):
            acq.parsed_event(i)
        print(f"decoded events:  {rate(decoded, time.perf_counter() - start)}  (brevanv3, 4 channels x 128 samples)")

        start = time.perf_counter()
        for i in range(decoded):
            acq[i]
        print(f"acq[i]:          {rate(decoded, time.perf_counter() - start)}  (counts the events on every call)")

        exported = 5_000
        out = os.path.join(root, "csv")
        os.mkdir(out)
        start = time.perf_counter()
        velkacq.export_csv(acq, range(exported), out, False)
        export_seconds = time.perf_counter() - start
        rows = exported * 128

        # The same table through numpy.savetxt: one row per sample, 2 + 3 x 4 columns. numpy is imported
        # only now: its thread pool would otherwise share the cores with the loops above.
        import numpy as np

        table = np.zeros((rows, 14), dtype=np.float32)
        for e in range(exported):
            event = acq.parsed_event(e)
            block = table[e * 128:(e + 1) * 128]
            block[:, 1] = e
            for c in range(4):
                block[:, 2 + 3 * c] = np.repeat(event["window_labels"][c], 64)
                block[:, 3 + 3 * c] = event["data"][c]
                block[:, 4 + 3 * c] = event["time"][c]
        start = time.perf_counter()
        np.savetxt(os.path.join(root, "savetxt.csv"), table, delimiter=",", fmt="%g")
        savetxt_seconds = time.perf_counter() - start
        print(f"export rows:     {rate(rows, export_seconds)}")
        print(f"numpy.savetxt:   {rate(rows, savetxt_seconds)}")
        print(f"export / savetxt: {savetxt_seconds / export_seconds:.1f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
