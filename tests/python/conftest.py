"""Builds acquisitions on disk in the server's format, independently of the code under test, and checks
what the interpreter's own tools show of a function."""

import contextlib
import gzip
import inspect
import pickle
import pydoc
import resource
import struct
import zlib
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
    entries = []
    with open(bin_path, "ab") as data:
        for event in events:
            data.write(event)
            entries.append(struct.pack("<II", offset, len(event)))
            offset += len(event)
    with open(idx_path, "ab") as index:
        index.write(b"".join(entries))


def pedestals_bytes(table, protocol=4, **extra):
    return gzip.compress(pickle.dumps({"data": table, **extra}, protocol=protocol))


TISK_PARAMS = {"model": "tiskv3", "channels": 4, "windows": 64, "samples": 2}


@pytest.fixture
def tisk_acq(tmp_path):
    """A tiskv3 acquisition of 10 events; event i holds channel 0, window i, values 10 i and 10 i + 1."""
    events = [tiskv3_event([(0, i, 10 * i)]) for i in range(10)]
    return write_acquisition(tmp_path, "run7", dict(TISK_PARAMS), events)


def gzip_bomb(mib):
    """One gzip member of about 1 KB per MiB of zeros it expands to: after a full flush the compressor turns
    the same MiB into the same bytes, which are repeated. The trailer's checksum is left zero: any reader
    must have refused the output long before it gets there."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    one_mib = deflate.compress(bytes(1 << 20)) + deflate.flush(zlib.Z_FULL_FLUSH)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    return header + one_mib * mib + deflate.flush() + struct.pack("<II", 0, (mib << 20) & 0xFFFFFFFF)


def billion_laughs(levels, fan_out=10, merge=False):
    """Valid metadata whose registers nest `levels` aliases, each level referring `fan_out` times to the one
    below (and through a merge key when `merge` is set): about a kilobyte of text."""
    lines = ["params: {model: tiskv3, channels: 4, windows: 64, samples: 2}", "registers:", "  l0: &l0 {v: 1}"]
    for level in range(1, levels + 1):
        refs = [f"k{k}: *l{level - 1}" for k in range(fan_out)] + ([f"<<: *l{level - 1}"] if merge else [])
        lines.append(f"  l{level}: &l{level} {{{', '.join(refs)}}}")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def address_space_limit(headroom):
    """Caps this process's address space for the block, so a loader that would allocate gigabytes raises
    MemoryError instead of exhausting the machine."""
    previous = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + headroom, previous[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, previous)
