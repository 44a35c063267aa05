"""Bulk reads of velkacq (many events per call into numpy arrays), the cache that keeps single reads
cheap, and the export's progress report: each checked against single reads of the same files."""

import os
import shutil
import struct

import pytest

import velkacq
from conftest import TISK_PARAMS, address_space_limit, append_chunk, append_events, pedestals_bytes, sarnel_event, tiskv3_event, write_acquisition

np = pytest.importorskip("numpy")

BREVAN_PARAMS = {"model": "brevanv3", "channels": 4, "windows": 64, "samples": 4}


def brevanv3_event(first_window, samples=4, base=0):
    """Four channels of two windows each: a header word per channel block, samples counting from `base`."""
    words = [0xAAAA, 0xBBBB, 0xCCCC]
    for window in (first_window, (first_window + 1) % 64):
        for channel in range(4):
            words.append(channel << 10 | window << 1)
            words.extend((base + 10 * channel + s) << 1 for s in range(samples))
        words.append(0xDDDD)
    words.append(0xEEEE)
    return struct.pack(f">{len(words)}H", *words)


@pytest.fixture
def brevan_acq(tmp_path):
    """Two chunks of brevanv3 events (3 and 4 events), event i starting at window i with base 100 i."""
    events = [brevanv3_event(i, base=100 * i) for i in range(7)]
    return write_acquisition(tmp_path, "brevan", dict(BREVAN_PARAMS), chunks=[events[:3], events[3:]])


def settle(path):
    """Dates the directory's modification time back, as a copy tool or a user may: a reader that keeps its
    chunks open must not take that for "nothing changed"."""
    os.utime(path, (1_000_000_000, 1_000_000_000))


def test_events_of_one_shape_stack_into_blocks(brevan_acq):
    acq = velkacq.Acquisition(brevan_acq)
    batch = acq.parsed_events_arrays(range(len(acq)))
    assert list(batch) == ["data", "window_labels", "time", "timing"]
    assert batch["data"].shape == (7, 4, 8) and batch["data"].dtype == np.float32
    assert batch["time"].shape == (7, 4, 8) and batch["time"].dtype == np.uint16
    assert batch["window_labels"].shape == (7, 4, 2) and batch["window_labels"].dtype == np.uint16
    assert batch["timing"] is None
    for e in range(7):
        single = acq.parsed_event(e)
        for key in ("data", "window_labels", "time"):
            assert batch[key][e].tolist() == single[key]


def pelmix_event(chips, samples=2):
    """pelmix chip segments, each (chip, blocks): 3 header words (the chip times 4096 first), per block
    (channel of the chip, window, first value) a header word and `samples` values counting up, then the
    stop word; the event's last word is not read."""
    words = []
    for chip, blocks in chips:
        words += [chip * 4096, 0, 0]
        for channel, window, first in blocks:
            words += [channel << 8 | window] + [(first + k) & 0x0FFF for k in range(samples)]
        words.append(0xFFFF)
    return struct.pack(f">{len(words)}H", *words)


def dovrel_event(chips, samples=3):
    """dovrel chip packages, each (chip, window, first value): the chip and 6 more header words, for each
    of its 4 channels (window, channel of the chip, `samples` values counting up), a footer and a closing
    word; then 4 bytes that are not read."""
    words = []
    for chip, window, first in chips:
        words += [chip] + [0x1111] * 6
        for channel in range(4):
            words += [window, channel] + [first + 10 * channel + k for k in range(samples)]
        words += [0x2222, 0x3333]
    return struct.pack(f">{len(words)}H", *words) + bytes(4)


SARNEL_PARAMS = {"model": "sarnelv1_evalr2", "channels": 4, "windows": 64, "samples": 2, "package_len": 7}
PELMIX_PARAMS = {"model": "pelmix_pelm", "channels": 4, "windows": 64, "samples": 2}

# Per model, events whose lists all have one shape (blocks) and events whose lists do not (flat lists).
MODEL_CASES = [
    ("brevanv3", BREVAN_PARAMS, [brevanv3_event(i % 64, base=100 * i) for i in range(9)], True),
    ("tiskv3", TISK_PARAMS, [tiskv3_event([(c, i, 10 * i + c) for c in range(4)]) for i in range(9)], True),
    ("tiskv3", TISK_PARAMS, [tiskv3_event([(i % 4, i, i)] * (1 + i % 2)) for i in range(9)], False),
    ("pelmv2", dict(TISK_PARAMS, model="pelmv2"),
     [tiskv3_event([(c, 2 * i, i) for c in range(4)]) for i in range(9)], True),
    ("pelmix_pelm", PELMIX_PARAMS,
     [pelmix_event([(0, [(0, i, i), (1, i, 2 * i)]), (1, [(0, i, 3), (1, i, 4)])]) for i in range(9)], True),
    ("pelmix_tisk", dict(PELMIX_PARAMS, model="pelmix_tisk"),
     [pelmix_event([(i % 2, [(1, i, i)])]) for i in range(9)], False),
    ("sarnelv1_evalr2", SARNEL_PARAMS,
     [sarnel_event([(c, i + c, 1, i, 5 + i) for c in range(4)]) for i in range(9)], True),
    ("sarnelv1_evalr2", SARNEL_PARAMS, [sarnel_event([(1, i, 1, 2, 3)] * (1 + i % 3)) for i in range(9)], False),
    ("dovrel", {"model": "dovrel", "channels": 8, "windows": 64, "samples": 3},
     [dovrel_event([(0, i, i), (1, i + 1, 7)]) for i in range(9)], True),
]


@pytest.mark.parametrize("model, params, events, stacked", MODEL_CASES)
def test_every_model_reads_in_bulk_as_event_by_event(tmp_path, model, params, events, stacked):
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "m", dict(params), chunks=[events[:4], events[4:]]))
    indices = list(range(len(events)))[::-1] + [2, 2]
    for layout in ("stacked", "flat") if stacked else ("flat",):
        check_batch_against_single_reads(acq, indices, params["channels"], acq.parsed_events_arrays(indices, layout=layout))
    if not stacked:
        with pytest.raises(ValueError, match=r"layout=\"flat\""):
            acq.parsed_events_arrays(indices)


def check_batch_against_single_reads(acq, indices, channels, batch):
    stacked = "data_offsets" not in batch

    def lists(key, offsets, e, c):
        if stacked:
            return batch[key][e][c].tolist()
        start, stop = batch[offsets][e * channels + c], batch[offsets][e * channels + c + 1]
        return batch[key][start:stop].tolist()

    for e, i in enumerate(indices):
        single = acq.parsed_event(i)
        assert len(single["data"]) == channels
        for c in range(channels):
            for key in ("data", "time", "window_labels"):
                offsets = {"data": "data_offsets", "time": "time_offsets", "window_labels": "window_offsets"}[key]
                assert lists(key, offsets, e, c) == single[key][c], (key, e, c)
            if single["timing"] is not None:
                assert lists("timing", "window_offsets", e, c) == single["timing"][c], (e, c)
    assert sum(len(channel) for channel in acq.parsed_event(0)["data"]) > 0


@pytest.mark.parametrize(
    "indices",
    [[6, 0, 3, 3], range(1, 7, 2), range(0), np.array([5, 2], dtype=np.int64), np.array([4, 1], dtype=np.uint16)],
)
def test_indices_in_any_order_and_form(brevan_acq, indices):
    acq = velkacq.Acquisition(brevan_acq)
    wanted = [int(i) for i in indices]
    batch = acq.parsed_events_arrays(indices)
    assert batch["data"].shape == ((len(wanted), 4, 8) if wanted else (0, 4, 0))  # no event tells the length
    assert [batch["data"][k].tolist() for k in range(len(wanted))] == [acq.parsed_event(i)["data"] for i in wanted]
    data, offsets = acq.raw_events(indices)
    assert data.dtype == np.uint8 and offsets.dtype == np.uint64
    assert offsets.tolist()[0] == 0 and len(offsets) == len(wanted) + 1
    assert [data[offsets[k]:offsets[k + 1]].tobytes() for k in range(len(wanted))] == [
        acq.raw_event(i)["rawdata"] for i in wanted
    ]


def test_events_of_differing_shapes_come_flat_with_offsets(tmp_path):
    events = [tiskv3_event([(0, 1, 10)]), tiskv3_event([(0, 2, 20), (2, 2, 30), (0, 3, 40), (2, 3, 50)])]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "t", dict(TISK_PARAMS), events))
    batch = acq.parsed_events_arrays([0, 1], layout="flat")
    assert batch["data_offsets"].tolist() == [0, 2, 2, 2, 2, 6, 6, 10, 10]
    assert batch["window_offsets"].tolist() == [0, 1, 1, 1, 1, 3, 3, 5, 5]
    assert batch["time_offsets"].tolist() == batch["data_offsets"].tolist()
    for e in range(2):
        single = acq.parsed_event(e)
        for c in range(4):
            for key, offsets in (("data", "data_offsets"), ("time", "time_offsets"), ("window_labels", "window_offsets")):
                start, stop = batch[offsets][e * 4 + c], batch[offsets][e * 4 + c + 1]
                assert batch[key][start:stop].tolist() == single[key][c]
    # The per-event timing of the model, which the single-event dict leaves out.
    assert batch["timing"].tolist() == [0x010023, 0x010023]


def test_window_timing_lies_beside_the_window_labels(tmp_path):
    params = {"model": "sarnelv1_evalr2", "channels": 2, "windows": 64, "samples": 2, "package_len": 7}
    events = [sarnel_event([(1, 5, 0x001, 0x002, 9)]), sarnel_event([(1, 6, 0x003, 0x004, 7)])]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "s", params, events))
    batch = acq.parsed_events_arrays(range(2), layout="flat")
    timing = batch["timing"]
    offsets = batch["window_offsets"]
    assert [timing[offsets[2 * e + 1]:offsets[2 * e + 2]].tolist() for e in range(2)] == [
        acq.parsed_event(e)["timing"][1] for e in range(2)
    ]


def test_pedestal_correction(tisk_acq):
    acq = velkacq.Acquisition(tisk_acq)
    with pytest.raises(ValueError, match="^No such misc data$"):
        acq.parsed_events_arrays(range(3), pedestals_correction=True, layout="flat")
    table = [[[0.5, 1.0] for _ in range(64)]]
    (tisk_acq / "pedestals_calibration").write_bytes(pedestals_bytes(table))
    corrected = acq.parsed_events_arrays(range(3), pedestals_correction=True, layout="flat")
    plain = acq.parsed_events_arrays(range(3), layout="flat")
    assert (plain["data"] - corrected["data"]).tolist() == [0.5, 1.0] * 3
    (tisk_acq / "pedestals_calibration").write_bytes(pedestals_bytes([[[0.5, 1.0]] * 2]))
    with pytest.raises(ValueError, match=r"^Could not correct event: .* \(index 2\)$"):
        acq.parsed_events_arrays(range(3), pedestals_correction=True, layout="flat")


@pytest.mark.parametrize(
    "indices, exception, message",
    [
        ([0, 7], IndexError, r"^Index out of bounds \(index 7\)$"),
        (range(5, 9), IndexError, r"^Index out of bounds \(index 7\)$"),
        ([1, -1], OverflowError, "negative"),
        (np.array([1, -2]), OverflowError, "negative"),
        (range(-1, 2), OverflowError, "negative"),
        ([1, "2"], TypeError, "must be a sequence of ints"),
        ([1.0], TypeError, "must be a sequence of ints"),
        (np.array([1.0]), TypeError, "must be a sequence of ints"),
        ("12", TypeError, "must be a sequence of ints"),
        (3, TypeError, "must be a sequence of ints"),
    ],
)
def test_every_index_is_checked_before_reading(brevan_acq, indices, exception, message):
    acq = velkacq.Acquisition(brevan_acq)
    for method in (acq.parsed_events_arrays, acq.raw_events):
        with pytest.raises(exception, match=message):
            method(indices)


# Made in full, the first selections would take 8 GB, 2^65 bytes and more than 2^64 values.
@pytest.mark.parametrize(
    "indices, named",
    [
        (range(10**9), 7),
        (range(2**62), 7),
        (range(2**70), 7),
        (range(3, 2**62, 2**40), 3 + 2**40),
        (range(2**63 + 5, 0, -1), 2**63 + 5),
        (np.arange(2, 10**6), 7),
    ],
    ids=["range(10**9)", "range(2**62)", "range(2**70)", "a long step", "a start past 2**63", "an array"],
)
def test_selections_past_the_end_are_refused_before_anything_is_made(brevan_acq, indices, named):
    acq = velkacq.Acquisition(brevan_acq)
    with address_space_limit(256 << 20):
        for method in (acq.parsed_events_arrays, acq.raw_events):
            with pytest.raises(IndexError, match=rf"^Index out of bounds \(index {named}\)$"):
                method(indices)
    assert acq.parsed_events_arrays(slice(0, 10**18))["data"].shape == (7, 4, 8)


def test_a_malformed_event_names_its_index(tmp_path):
    events = [brevanv3_event(i) for i in range(5)]
    events[3] = events[3][:-2]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "b", dict(BREVAN_PARAMS), events))
    expected = (r"^Failed to parse event: unexpected length of data \(index 3; actual length "
                rf"{len(events[3])} bytes; expected an event of model brevanv3 with channels=4, windows=64, samples=4\)$")
    with pytest.raises(Exception, match=expected) as raised:
        acq.parsed_events_arrays(range(5))
    assert type(raised.value).__name__ == "ParsingError"
    assert acq.parsed_events_arrays([4, 0])["data"].shape == (2, 4, 8)


def test_unknown_model_reads_raw_but_does_not_decode(tmp_path):
    path = write_acquisition(tmp_path, "odd", dict(TISK_PARAMS, model="nosuchboard"), [tiskv3_event([(0, 1, 1)])])
    acq = velkacq.Acquisition(path)
    assert acq.raw_events([0])[1].tolist() == [0, len(tiskv3_event([(0, 1, 1)]))]
    with pytest.raises(Exception, match="unsupported board model"):
        acq.parsed_events_arrays([0])


def events_seen(acq):
    """What each kind of read shows of the acquisition: its length and the first window of every event."""
    count = len(acq)
    labels = [acq[i]["window_labels"][0][0] for i in range(count)]
    if count:
        batch = acq.parsed_events_arrays(range(count), layout="flat")
        assert batch["window_labels"][batch["window_offsets"][:-1:4]].tolist() == labels
    with pytest.raises(IndexError):
        acq.raw_event(count)
    return count, labels


def test_cached_chunks_follow_every_change(tmp_path):
    path = write_acquisition(tmp_path, "run", dict(TISK_PARAMS), chunks=[[tiskv3_event([(0, i, i)]) for i in range(3)]])
    acq = velkacq.Acquisition(path)
    settle(path)
    assert events_seen(acq) == (3, [0, 1, 2])
    append_events(path, 0, [tiskv3_event([(0, 3, 3)])])  # the directory itself does not change
    assert events_seen(acq) == (4, [0, 1, 2, 3])
    append_chunk(path, 1, [tiskv3_event([(0, 9, 9)])])
    settle(path)
    assert events_seen(acq) == (5, [0, 1, 2, 3, 9])
    append_chunk(path, 3, [tiskv3_event([(0, 7, 7)])])  # after a gap: hidden
    settle(path)
    assert events_seen(acq) == (5, [0, 1, 2, 3, 9])
    os.remove(path / "1.idx")
    assert events_seen(acq) == (4, [0, 1, 2, 3])
    settle(path)
    replacement = write_acquisition(tmp_path, "other", dict(TISK_PARAMS), [tiskv3_event([(0, 5, 5)])])
    settle(replacement)
    os.rename(path, tmp_path / "old")
    assert events_seen(acq) == (0, [])
    os.rename(replacement, path)
    assert events_seen(acq) == (1, [5])
    shutil.rmtree(path)
    assert events_seen(acq) == (0, [])


def test_export_reports_progress(tisk_acq, tmp_path, capsys):
    acq = velkacq.Acquisition(tisk_acq)
    calls = []
    velkacq.export_csv(acq, list(range(10)) * 250, tmp_path, False, progress=lambda done, total: calls.append((done, total)))
    assert calls == [(1000, 2500), (2000, 2500), (2500, 2500)]
    velkacq.export_csv(acq, range(10), tmp_path, False, progress=True)
    assert "10/10" in capsys.readouterr().err
    velkacq.export_csv(acq, range(10), tmp_path, False)
    assert capsys.readouterr().err == ""

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        velkacq.export_csv(acq, list(range(10)) * 250, tmp_path, False, progress=stop)
    with pytest.raises(TypeError):
        velkacq.export_csv(acq, range(10), tmp_path, False, True)


def test_a_forked_child_decodes_on_threads_of_its_own(tmp_path):
    """Decoding keeps its threads between calls; a child made by fork (as multiprocessing makes its
    workers) has none of them and must not wait for them."""
    import time

    samples = 64
    events = [brevanv3_event(i % 64, samples=samples, base=i % 100) for i in range(20_000)]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "big", dict(BREVAN_PARAMS, samples=samples), events))
    expected = acq.parsed_events_arrays(range(len(events)))["data"]  # starts the kept threads
    pid = os.fork()
    if pid == 0:
        try:
            again = acq.parsed_events_arrays(range(len(events)))["data"]
            os._exit(0 if np.array_equal(again, expected) else 1)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child's decode never ended")
