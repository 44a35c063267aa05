import pytest

import velkacq
from conftest import TISK_PARAMS, address_space_limit, gzip_bomb, pedestals_bytes, tiskv3_event, write_acquisition


def read(path):
    return path.read_text()


def test_empty_selection_writes_nothing(tisk_acq, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    assert velkacq.export_csv(velkacq.Acquisition(tisk_acq), [], out, False) is None
    assert list(out.iterdir()) == []


def test_exact_text_of_a_small_export(tisk_acq, tmp_path):
    with pytest.warns(UserWarning, match="1 of 3 events were left out: 1 are past the end"):
        velkacq.export_csv(velkacq.Acquisition(tisk_acq), [2, 99, 3], tmp_path, False)
    assert read(tmp_path / "run7 (chunk 0).csv") == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
        "0,0,2,20,0\n0,0,2,21,1\n"
        "0,1,3,30,0\n0,1,3,31,1\n"
    )


def test_files_of_a_thousand_events(tisk_acq, tmp_path):
    with pytest.warns(UserWarning, match="2490 of 2500 events were left out"):
        velkacq.export_csv(velkacq.Acquisition(tisk_acq), range(0, 2500), tmp_path, False)
    # Only the first 10 indices exist; the rest are left out, so later pieces hold the header only.
    names = sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".csv")
    assert names == ["run7 (chunk 0).csv", "run7 (chunk 1).csv", "run7 (chunk 2).csv"]
    assert read(tmp_path / "run7 (chunk 1).csv") == "acq_num,evt_num\n"
    velkacq.export_csv(velkacq.Acquisition(tisk_acq), [i % 10 for i in range(2500)], tmp_path, False)
    assert read(tmp_path / "run7 (chunk 2).csv").count("\n") == 1 + 2 * 500


def test_events_over_many_chunks_export_as_from_one(tmp_path):
    events = [tiskv3_event([(0, i, 10 * i)]) for i in range(12)]
    one = write_acquisition(tmp_path, "one", dict(TISK_PARAMS), events)
    many = write_acquisition(tmp_path, "many", dict(TISK_PARAMS), chunks=[events[0:5], events[5:6], [], events[6:12]])
    selection = [11, 0, 5, 3, 7, 5, 6, 12]  # 12 is past the end and left out
    for path in (one, many):
        (tmp_path / path.name / "out").mkdir()
        with pytest.warns(UserWarning, match="1 of 8 events were left out"):
            velkacq.export_csv(velkacq.Acquisition(path), selection, tmp_path / path.name / "out", False)
    exported = read(tmp_path / "many" / "out" / "many (chunk 0).csv")
    assert exported == read(tmp_path / "one" / "out" / "one (chunk 0).csv")
    assert exported.count("\n") == 1 + 2 * 7
    assert exported.splitlines()[1:3] == ["0,0,11,110,0", "0,0,11,111,1"]


def test_pedestals_are_subtracted_when_asked(tisk_acq, tmp_path):
    table = [[[0.5, 1] for _ in range(64)]]
    (tisk_acq / "pedestals_calibration").write_bytes(pedestals_bytes(table, protocol=2, version=1))
    acq = velkacq.Acquisition(tisk_acq)
    velkacq.export_csv(acq, [1], tmp_path, True)
    assert read(tmp_path / "run7 (chunk 0).csv").splitlines()[1:] == ["0,0,1,9.5,0", "0,0,1,10,1"]
    velkacq.export_csv(acq, [1], tmp_path, False)
    assert read(tmp_path / "run7 (chunk 0).csv").splitlines()[1:] == ["0,0,1,10,0", "0,0,1,11,1"]


# The last two would take gigabytes to read in full: one gzip member of 2 GiB, and a window shared by a
# million slots of the table.
@pytest.mark.parametrize(
    "stored",
    [b"garbage", gzip_bomb(2048), pedestals_bytes([[[100.0] * 1000] * 1000] * 1000)],
    ids=["not gzip", "gzip bomb", "shared lists"],
)
def test_unreadable_pedestals_export_uncorrected(tisk_acq, tmp_path, stored):
    (tisk_acq / "pedestals_calibration").write_bytes(stored)
    with address_space_limit(512 << 20), pytest.warns(UserWarning, match="pedestal correction was not applied"):
        velkacq.export_csv(velkacq.Acquisition(tisk_acq), [1], tmp_path, True)
    assert read(tmp_path / "run7 (chunk 0).csv").splitlines()[1] == "0,0,1,10,0"


def test_export_errors(tisk_acq, tmp_path):
    acq = velkacq.Acquisition(tisk_acq)
    missing = tmp_path / "missing"
    with pytest.raises(Exception) as caught:
        velkacq.export_csv(acq, [0], missing, False)
    assert str(caught.value) == (f"Could not export: invalid path: {missing}: No such file or directory (os error 2);"
                                 " the output folder must exist")
    assert type(caught.value).__name__ == "ExportError"
    assert type(caught.value).__module__ == "acquisition"

    odd = write_acquisition(tmp_path, "odd", dict(TISK_PARAMS, model="nosuchboard"), [tiskv3_event([(0, 1, 1)])])
    with pytest.raises(Exception, match="^Could not export: error occurred while parsing: data is from an unsupported "
                                        'board model: no decoder knows the model "nosuchboard" .*; supported models: '
                                        "brevanv3, tiskv3, "):
        velkacq.export_csv(velkacq.Acquisition(odd), [0], tmp_path, False)
    assert not (tmp_path / "odd (chunk 0).csv").exists()

    (tisk_acq / "metadata.yml").write_text("params: {model: tiskv3}\nregisters: {}\n")
    with pytest.raises(Exception, match="^Could not process metadata: failed to serialized$"):
        velkacq.export_csv(acq, [0], tmp_path, False)


@pytest.mark.parametrize(
    "args, parameter",
    [
        (("not an acquisition", [0], ".", False), "acq"),
        (("ACQ", "012", ".", False), "indices"),
        (("ACQ", [0, "1"], ".", False), "indices"),
        (("ACQ", [0], 5, False), "out_dir"),
        (("ACQ", [0], ".", 1), "pedestals_correction"),
    ],
)
def test_export_argument_types(tisk_acq, args, parameter):
    acq = velkacq.Acquisition(tisk_acq)
    args = tuple(acq if a == "ACQ" else a for a in args)
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        velkacq.export_csv(*args)


def brevan_acquisition(tmp_path, count):
    """brevanv3 events of 4 channels of 2 windows of 64 samples: 128 rows each."""
    import struct

    def event(i):
        words = [0xAAAA, 0xBBBB, 0xCCCC]
        for window in (i % 64, (i + 1) % 64):
            for channel in range(4):
                words.append(channel << 10 | window << 1)
                words.extend(((i + 10 * channel + s) << 1) & 0x1FFF for s in range(64))
            words.append(0xDDDD)
        words.append(0xEEEE)
        return struct.pack(f">{len(words)}H", *words)

    params = {"model": "brevanv3", "channels": 4, "windows": 64, "samples": 64}
    return write_acquisition(tmp_path, "brevan", params, [event(i) for i in range(count)])


# Windows 0 to 4 only: tisk_acq's event i has window i, so events 5 to 9 are not covered.
@pytest.mark.parametrize(
    "stored, indices, pedestals, warning",
    [
        (None, [0, 1], True, r"^export_csv: pedestal correction was not applied \(the acquisition has no pedestal "
                             r"table\); the events were exported uncorrected$"),
        (b"garbage", [0, 1], True, r"^export_csv: pedestal correction was not applied \(the pedestal table does not "
                                   r"read: .+\); the events were exported uncorrected$"),
        (pedestals_bytes([[[0.5, 1]] * 5]), range(10), True,
         r"^export_csv: 5 of 10 events were left out: 5 are not covered by the pedestal table$"),
        (None, [0, 12, 3, 2**40], False,
         r"^export_csv: 2 of 4 events were left out: 2 are past the end of the acquisition$"),
        (b"garbage", [0, 12, 11], True, r"^export_csv: pedestal correction was not applied .+; 2 of 3 events were "
                                        r"left out: 1 could not be decoded, 1 are past the end of the acquisition$"),
    ],
    ids=["no table", "unreadable table", "table not covering", "past the end", "everything at once"],
)
def test_what_an_export_did_not_do_is_a_warning(tisk_acq, tmp_path, stored, indices, pedestals, warning):
    from conftest import append_events

    append_events(tisk_acq, 0, [tiskv3_event([(0, 1, 1)]), b"\x01\x02\x03"])  # 11 does not decode
    if stored is not None:
        (tisk_acq / "pedestals_calibration").write_bytes(stored)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.warns(UserWarning, match=warning) as caught:
        assert velkacq.export_csv(velkacq.Acquisition(tisk_acq), indices, out, pedestals) is None
    assert len(caught) == 1
    assert (out / "run7 (chunk 0).csv").exists()


def test_a_complete_export_warns_nothing(tisk_acq, tmp_path):
    (tisk_acq / "pedestals_calibration").write_bytes(pedestals_bytes([[[0.5, 1]] * 64]))
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        velkacq.export_csv(velkacq.Acquisition(tisk_acq), range(10), tmp_path, True)
        velkacq.export_csv(velkacq.Acquisition(tisk_acq), [], tmp_path, True)


def test_pieces_written_in_parallel_equal_each_piece_written_alone(tmp_path):
    acq = velkacq.Acquisition(brevan_acquisition(tmp_path, 50))
    indices = [(7 * k) % 53 for k in range(5300)]  # 3 of every 53 past the end; six pieces
    together, alone = tmp_path / "together", tmp_path / "alone"
    together.mkdir()
    alone.mkdir()
    with pytest.warns(UserWarning):
        velkacq.export_csv(acq, indices, together, False)
    assert sorted(p.name for p in together.iterdir()) == [f"brevan (chunk {k}).csv" for k in range(6)]
    for k in range(6):
        with pytest.warns(UserWarning):
            velkacq.export_csv(acq, indices[1000 * k:1000 * (k + 1)], alone, False)
        assert (together / f"brevan (chunk {k}).csv").read_bytes() == (alone / "brevan (chunk 0).csv").read_bytes()


def test_exports_into_one_folder_at_once_each_write_whole_files(tmp_path):
    import threading

    acq = velkacq.Acquisition(brevan_acquisition(tmp_path, 40))
    alone, shared = tmp_path / "alone", tmp_path / "shared"
    alone.mkdir()
    shared.mkdir()
    indices = [k % 40 for k in range(5000)]
    velkacq.export_csv(acq, indices, alone, False)
    failures = []

    def export():
        try:
            velkacq.export_csv(acq, indices, shared, False)
        except Exception as error:  # noqa: BLE001 - every failure is the finding
            failures.append(error)

    threads = [threading.Thread(target=export) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert sorted(p.name for p in shared.iterdir()) == sorted(p.name for p in alone.iterdir())
    for path in alone.iterdir():
        assert (shared / path.name).read_bytes() == path.read_bytes()


def test_ctrl_c_stops_an_export_between_events_and_leaves_only_whole_files(tmp_path):
    import os
    import signal
    import threading

    acq = velkacq.Acquisition(brevan_acquisition(tmp_path, 100))
    out = tmp_path / "out"
    out.mkdir()
    pieces = 300  # 38 M rows: far longer than the moment the interrupt takes to come
    interrupt = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))

    def first_piece_done(done, total):
        if not interrupt.is_alive() and done == 1000:
            interrupt.start()

    try:
        with pytest.raises(KeyboardInterrupt):
            velkacq.export_csv(acq, list(range(100)) * 10 * pieces, out, False, progress=first_piece_done)
    finally:
        interrupt.cancel()
    written = sorted(out.iterdir())
    assert 1 <= len(written) < pieces
    whole = (out / "brevan (chunk 0).csv").read_bytes()
    assert whole.count(b"\n") == 1 + 128 * 1000
    assert all(p.name.endswith(").csv") and p.read_bytes() == whole for p in written)
