"""Single reads (raw_event, acq[i], iteration) of acquisitions that a recording is writing, and of files that
are damaged or cut while the reader holds them: each read gives what a fresh reader gives, or a clear error,
and nothing ends the process."""

import os
import struct
import time

import pytest

import velkacq
from conftest import TISK_PARAMS, append_chunk, append_events, tiskv3_event, write_acquisition

# Events of two pages each, so that cutting a data file leaves whole pages of its map past its end.
PAGE_EVENTS = [bytes([tag]) * 8192 for tag in range(1, 7)]


def test_a_recording_is_seen_at_once(tmp_path):
    """Events appended to the last chunk and chunks started by a rollover are read the moment they are
    written, however quickly the reads follow each other."""
    path = write_acquisition(tmp_path, "live", dict(TISK_PARAMS), [tiskv3_event([(0, 0, 0)])])
    acq = velkacq.Acquisition(path)
    assert acq.raw_event(0)["rawdata"] == tiskv3_event([(0, 0, 0)])
    written = [tiskv3_event([(0, 0, 0)])]
    chunk = 0
    for i in range(1, 300):
        event = tiskv3_event([(0, i % 64, i)])
        if i % 50 == 0:
            chunk += 1
            append_chunk(path, chunk, [event])
        else:
            append_events(path, chunk, [event])
        written.append(event)
        assert acq.raw_event(i)["rawdata"] == event
        assert acq[i]["window_labels"][0] == [i % 64]
        with pytest.raises(IndexError, match="^Index out of bounds$"):
            acq.raw_event(i + 1)
    assert [acq.raw_event(i)["rawdata"] for i in range(300)] == written
    assert len(acq) == 300 and acq.chunk_count == 6


def test_an_ended_iteration_yields_events_written_meanwhile(tmp_path):
    path = write_acquisition(tmp_path, "live", dict(TISK_PARAMS), [tiskv3_event([(0, 1, 1)])])
    events = iter(velkacq.Acquisition(path))
    assert len(list(events)) == 1
    append_chunk(path, 1, [tiskv3_event([(0, 2, 2)])])
    assert [event["window_labels"][0] for event in events] == [[2]]


def entry(offset, length):
    return struct.pack("<II", offset, length)


def first_offset(path):
    return struct.unpack("<I", (path / "0.idx").read_bytes()[:4])[0]


@pytest.mark.parametrize("case", ["one byte past the data", "far past the data", "a torn last entry"])
def test_an_index_that_points_past_the_data_is_out_of_bounds(tmp_path, case):
    path = write_acquisition(tmp_path, "bad", dict(TISK_PARAMS), [b"\x00" * 8192])
    start = first_offset(path)
    index = {
        "one byte past the data": entry(start + 1, 8192),
        "far past the data": entry(2**32 - 1, 2**32 - 1),
        "a torn last entry": entry(start, 4) + entry(start + 4, 8192)[:7],
    }[case]
    (path / "0.idx").write_bytes(index)
    acq = velkacq.Acquisition(path)
    past = 0
    if case == "a torn last entry":
        assert len(acq) == 1 and acq.raw_event(0)["rawdata"] == b"\x00" * 4
        past = 1
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(past)


@pytest.mark.parametrize(
    "file, cut_to, seen_at_once",
    [("0.bin", "first event", True), ("0.bin", 0, True), ("0.idx", 8, False), ("0.idx", 0, False)],
)
def test_a_file_cut_while_it_is_read_gives_out_of_bounds_not_a_crash(tmp_path, file, cut_to, seen_at_once):
    """A data file cut by whole pages is seen by the next read; bytes cut from within a page of the maps
    (here the index file's only page) once the reader looks at the files' lengths, a few milliseconds on."""
    path = write_acquisition(tmp_path, "cut", dict(TISK_PARAMS), PAGE_EVENTS)
    if cut_to == "first event":
        cut_to = first_offset(path) + len(PAGE_EVENTS[0])
    acq = velkacq.Acquisition(path)
    assert [acq.raw_event(i)["rawdata"] for i in range(6)] == PAGE_EVENTS
    os.truncate(path / file, cut_to)
    kept = 1 if cut_to else 0
    for looked in ([False, True] if seen_at_once else [True]):
        if looked:
            time.sleep(0.01)
        for i in range(6):
            if i < kept:
                assert acq.raw_event(i)["rawdata"] == PAGE_EVENTS[i]
            else:
                with pytest.raises(IndexError, match="^Index out of bounds$"):
                    acq.raw_event(i)
