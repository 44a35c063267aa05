"""Builds acquisitions on disk in the server's format, independently of the code under test, and checks
what the interpreter's own tools show of a function."""

import gzip
import inspect
import pickle
import pydoc
import struct
from pathlib import Path

import pytest
import yaml


def tiskv3_event(rows, samples=2):
    """A tiskv3 event: 3 timing bytes and a pad byte, one header word, one row per (channel, window,
    first value) holding `samples` values counting up, and a trailing word."""
    words = [0]
    for channel, window, value in rows:
        words.append(channel << 9 | window << 1)
        words.extend((value + k) << 1 for k in range(samples))
    words.append(0)
    return bytes([1, 2, 3, 0]) + struct.pack(f">{len(words)}H", *words)


def sarnel_event(packages, samples=2):
    """sarnelv1 packages of 4 + samples + 1 words: channel, timing high, timing low, window, samples, stop."""
    words = []
    for channel, window, t_high, t_low, first in packages:
        words += [channel, t_high, t_low, window] + [first + k for k in range(samples)] + [0xFA5A]
    return struct.pack(f">{len(words)}H", *words)


def assert_documented(function, signature, doc):
    """`function`'s docstring begins with `doc` (None: it has none), and inspect.signature and help() both
    show its parameters as `signature`, e.g. "(self, /, index)"."""
    assert str(inspect.signature(function)) == signature
    if doc is None:
        assert function.__doc__ is None
    else:
        assert function.__doc__.startswith(doc)
    assert function.__name__ + signature in pydoc.render_doc(function, renderer=pydoc.plaintext)


def write_acquisition(root, name, params, events=(), chunks=None, registers=None):
    """Writes metadata.yml and the events as chunk 0 (or as the given list of chunks of events)."""
    path = Path(root) / name
    path.mkdir()
    metadata = {"params": params, "registers": registers or {}}
    text = yaml.safe_dump(metadata, sort_keys=False)
    (path / "metadata.yml").write_text(text)
    for n, chunk_events in enumerate(chunks if chunks is not None else [list(events)]):
        append_chunk(path, n, chunk_events, text.encode())
    return path


def append_chunk(path, n, events, header=b"m"):
    data = struct.pack("<II", 1, len(header)) + header
    index = b""
    for event in events:
        index += struct.pack("<II", len(data), len(event))
        data += event
    (Path(path) / f"{n}.bin").write_bytes(data)
    (Path(path) / f"{n}.idx").write_bytes(index)


def append_events(path, n, events):
    """Appends events to an existing chunk as the storage worker does: bytes first, then index entries."""
    bin_path, idx_path = Path(path) / f"{n}.bin", Path(path) / f"{n}.idx"
    offset = bin_path.stat().st_size
    with open(bin_path, "ab") as data, open(idx_path, "ab") as index:
        for event in events:
            data.write(event)
            index.write(struct.pack("<II", offset, len(event)))
            offset += len(event)


def pedestals_bytes(table, protocol=4, **extra):
    return gzip.compress(pickle.dumps({"data": table, **extra}, protocol=protocol))


TISK_PARAMS = {"model": "tiskv3", "channels": 4, "windows": 64, "samples": 2}


@pytest.fixture
def tisk_acq(tmp_path):
    """A tiskv3 acquisition of 10 events; event i holds channel 0, window i, values 10 i and 10 i + 1."""
    events = [tiskv3_event([(0, i, 10 * i)]) for i in range(10)]
    return write_acquisition(tmp_path, "run7", dict(TISK_PARAMS), events)
