"""A pass over an acquisition (iterate, iter(acq), a loop of single reads, export_csv) reads each event once:
the chunk pages it maps leave the process's resident memory as it goes instead of adding up to the
acquisition's size."""

import struct

import pytest
import yaml

import velkacq
from conftest import TISK_PARAMS, tiskv3_event

np = pytest.importorskip("numpy")

PARAMS = dict(TISK_PARAMS, samples=64)
# 4 channels x 4 windows x 64 samples: 2,088 bytes an event.
TEMPLATES = [tiskv3_event([(c, w, i) for c in range(4) for w in range(4)], samples=64) for i in range(64)]


def write_chunks(root, name, chunks, per_chunk):
    """`chunks` chunks of `per_chunk` events each, event i holding template i % 64."""
    path = root / name
    path.mkdir()
    text = yaml.safe_dump({"params": PARAMS, "registers": {}}, sort_keys=False)
    (path / "metadata.yml").write_text(text)
    header = struct.pack("<II", 1, len(text)) + text.encode()
    events = [TEMPLATES[i % 64] for i in range(per_chunk)]
    offsets = np.cumsum([len(header)] + [len(e) for e in events])
    index = np.stack([offsets[:-1], np.array([len(e) for e in events])], axis=1).astype("<u4").tobytes()
    data = header + b"".join(events)
    for n in range(chunks):
        (path / f"{n}.bin").write_bytes(data)
        (path / f"{n}.idx").write_bytes(index)
    return path


def mapped_file_pages():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("RssFile:"))


def growth(run):
    before = mapped_file_pages()
    run()
    return mapped_file_pages() - before


def test_the_csv_export_lets_go_of_each_piece(tmp_path):
    """Every eighth event of 24 MB: the pages between the events read are mapped too, and go with them. The
    export's chunk maps go when it ends: what they hold is looked at once the last file is written."""
    acq = velkacq.Acquisition(write_chunks(tmp_path, "big", 3, 4000))
    out = tmp_path / "csv"
    out.mkdir()
    before = mapped_file_pages()
    at_the_end = []

    def progress(done, total):
        if done == total:
            at_the_end.append(mapped_file_pages() - before)

    velkacq.export_csv(acq, range(0, 12_000, 8), out, False, progress=progress)
    assert len(at_the_end) == 1 and at_the_end[0] < 8 << 20
    assert sorted(p.name for p in out.iterdir()) == ["big (chunk 0).csv", "big (chunk 1).csv"]
    rows = (out / "big (chunk 1).csv").read_text().splitlines()
    # Event 1000 of the file is event 8000 of the acquisition: template 8000 % 64, values from 0 on.
    assert rows[1].split(",")[:5] == ["0", "0", "0", "0", "0"] and len(rows) == 1 + 500 * 256


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    """350 MB: more than the 256 MiB of pages that a pass keeps mapped."""
    return write_chunks(tmp_path_factory.mktemp("resident"), "big", 3, 56_000)


@pytest.fixture
def big(big_path):
    """Each test's own, closed after it: its chunks are mapped anew, from no page resident."""
    with velkacq.Acquisition(big_path) as acq:
        yield acq


@pytest.mark.parametrize("read", ["raw_event", "iter", "iterate"])
def test_a_pass_keeps_a_bounded_part_resident(big, read):
    """Read one event at a time or in batches, the pages stay below a bound that does not grow with the
    acquisition."""
    count = len(big)
    big.raw_event(0)
    big.parsed_events_arrays(range(10))
    seen = []
    if read == "raw_event":
        def run():
            seen.extend(big.raw_event(i)["rawdata"][-4:] for i in range(count))
        expected = [TEMPLATES[i % 56_000 % 64][-4:] for i in range(count)]
    elif read == "iter":
        def run():
            seen.extend(event["data"][3][-1] for event in big)
        expected = [float((i % 56_000 % 64) + 63) for i in range(count)]
    else:
        def run():
            for first, arrays in big.iterate(step_size=10_000):
                seen.extend(arrays["data"][:, 3, -1].tolist())
        expected = [float((i % 56_000 % 64) + 63) for i in range(count)]
    assert growth(run) < 300 << 20
    assert seen == expected
