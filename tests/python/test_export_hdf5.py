"""export_hdf5 writes what parsed_events_arrays gives, in both layouts, with and without pedestals, batch by
batch, readable back with h5py; without h5py it says what to install."""

import re
import subprocess
import threading
import sys

import pytest
import yaml

import velkacq
from conftest import TISK_PARAMS, pedestals_bytes, sarnel_event, tiskv3_event, write_acquisition

np = pytest.importorskip("numpy")
h5py = pytest.importorskip("h5py")


def tisk_events(count):
    """Events whose 4 channels hold one window each (labels and values changing with the event)."""
    return [tiskv3_event([(c, (i + 5 * c) % 64, 10 * i + c) for c in range(4)]) for i in range(count)]


@pytest.fixture
def acq(tmp_path):
    path = write_acquisition(tmp_path, "run", dict(TISK_PARAMS), tisk_events(23), registers={"gain": 3})
    table = [[[0.5 * c + w, 1.0] for w in range(64)] for c in range(4)]
    (path / "pedestals_calibration").write_bytes(pedestals_bytes(table))
    return velkacq.Acquisition(path)


def read_back(path):
    with h5py.File(path, "r") as h5:
        return {key: h5[key][()] for key in h5}, dict(h5.attrs)


@pytest.mark.parametrize("pedestals", [False, True])
@pytest.mark.parametrize("layout", ["stacked", "flat"])
@pytest.mark.parametrize("compression", [None, "gzip"])
def test_a_round_trip_gives_the_decoded_arrays(acq, tmp_path, layout, pedestals, compression):
    indices = [3, 0, 22, 5, 5, 17, 9, 1, 2]
    out = tmp_path / "out.h5"
    velkacq.export_hdf5(acq, out, indices, layout=layout, pedestals_correction=pedestals, chunk_events=4,
                        compression=compression)
    expected = acq.parsed_events_arrays(indices, pedestals, layout=layout)
    datasets, attrs = read_back(out)
    keys = {k for k, v in expected.items() if v is not None and k != "channels"}
    assert set(datasets) == keys
    for key in keys:
        assert datasets[key].dtype == expected[key].dtype, key
        assert np.array_equal(datasets[key], expected[key]), key
    assert attrs["layout"] == layout and attrs["events"] == len(indices) and attrs["acquisition"] == "run"
    assert (attrs["model"], attrs["channels"], attrs["windows"], attrs["samples"]) == ("tiskv3", 4, 64, 2)
    assert yaml.safe_load(attrs["metadata"]) == acq.metadata
    if pedestals:
        assert not np.array_equal(datasets["data"], acq.parsed_events_arrays(indices, layout=layout)["data"])


def test_every_event_by_default_and_per_window_timing(tmp_path):
    events = [sarnel_event([(c, (i + c) % 64, 1, i, 1 + c) for c in range(2)]) for i in range(12)]
    params = {"model": "sarnelv1_evalr2", "channels": 2, "windows": 64, "samples": 2, "package_len": 7}
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "s", params, events))
    velkacq.export_hdf5(acq, tmp_path / "s.h5", chunk_events=5)
    datasets, _ = read_back(tmp_path / "s.h5")
    expected = acq.parsed_events_arrays(range(12))
    assert datasets["timing"].shape == (12, 2, 1) and np.array_equal(datasets["timing"], expected["timing"])
    assert np.array_equal(datasets["data"], expected["data"])


def test_a_failure_leaves_no_file(acq, tmp_path):
    out = tmp_path / "out.h5"
    with pytest.raises(IndexError):
        velkacq.export_hdf5(acq, out, [0, 1, 99], chunk_events=2)
    with pytest.raises(ValueError, match="layout"):
        velkacq.export_hdf5(acq, out, layout="wide")
    assert list(tmp_path.glob("*.h5*")) == [] and list(tmp_path.glob(".out.h5*")) == []


def test_events_of_differing_shapes_across_batches_are_named(tmp_path):
    events = tisk_events(4) + [tiskv3_event([(c, w, c) for w in (1, 2) for c in range(4)])]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "mixed", dict(TISK_PARAMS), events))
    with pytest.raises(ValueError, match=r"^event 4 does not have the shape of event 0"):
        velkacq.export_hdf5(acq, tmp_path / "m.h5", chunk_events=4)
    velkacq.export_hdf5(acq, tmp_path / "m.h5", layout="flat", chunk_events=2)
    datasets, attrs = read_back(tmp_path / "m.h5")
    expected = acq.parsed_events_arrays(range(5), layout="flat")
    assert attrs["channels"] == 4
    for key in ("data", "data_offsets", "window_offsets", "time_offsets", "window_labels"):
        assert np.array_equal(datasets[key], expected[key]), key


def test_without_h5py_the_error_says_what_to_install(acq, tmp_path):
    code = (
        "import sys; sys.modules['h5py'] = None\n"
        "import velkacq\n"
        f"acq = velkacq.Acquisition({str(acq.path)!r})\n"
        "try:\n"
        f"    velkacq.export_hdf5(acq, {str(tmp_path / 'x.h5')!r})\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == ("velkacq.export_hdf5 needs the h5py package: pip install h5py "
                                     "(or pip install 'velkdaq[hdf5]')")
    assert not (tmp_path / "x.h5").exists()


def test_a_batch_that_fails_raises_what_parsed_events_arrays_raises_for_it(acq, tmp_path):
    odd = velkacq.Acquisition(write_acquisition(tmp_path, "odd", dict(TISK_PARAMS, model="nosuchboard"),
                                                tisk_events(3)))
    bare = velkacq.Acquisition(write_acquisition(tmp_path, "bare", dict(TISK_PARAMS), tisk_events(3)))
    cases = [
        # (acquisition, indices, pedestals_correction, the batch that fails)
        (acq, [0, 1, 2, 3, 99, 4], False, [99, 4]),
        (acq, range(20, 26), False, range(22, 26)),
        (odd, [0, 1], False, [0, 1]),
        (bare, [0, 1], True, [0, 1]),
    ]
    for source, indices, pedestals, failing in cases:
        with pytest.raises(Exception) as expected:
            source.parsed_events_arrays(failing, pedestals)
        with pytest.raises(expected.type) as raised:
            velkacq.export_hdf5(source, tmp_path / "out.h5", indices, pedestals_correction=pedestals, chunk_events=2)
        assert str(raised.value) == str(expected.value), (indices, pedestals)
        assert list(tmp_path.glob("*.h5*")) == [] and list(tmp_path.glob(".out.h5*")) == []


def test_the_pages_read_leave_the_resident_memory(tmp_path):
    """The export reads each event once: the chunk pages it maps leave the process's resident memory batch by
    batch instead of adding up to the acquisition's size (24 MB here, in batches of 2 MB)."""
    templates = [tiskv3_event([(c, w, i) for c in range(4) for w in range(4)], samples=64) for i in range(64)]
    params = dict(TISK_PARAMS, samples=64)
    path = write_acquisition(tmp_path, "big", params, chunks=[[templates[i % 64] for i in range(4000)]] * 3)
    acq = velkacq.Acquisition(path)
    velkacq.export_hdf5(acq, tmp_path / "warm.h5", range(10))

    def mapped_file_pages():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("RssFile:"))

    before = mapped_file_pages()
    velkacq.export_hdf5(acq, tmp_path / "big.h5", chunk_events=1000)
    assert mapped_file_pages() - before < 8 << 20
    with h5py.File(tmp_path / "big.h5", "r") as h5:
        assert h5["data"].shape == (12_000, 4, 256)
        assert np.array_equal(h5["data"][7_000:7_010], acq.parsed_events_arrays(range(7_000, 7_010))["data"])


@pytest.mark.parametrize("indices", [[1.5, 2.9], np.array([0.7]), ["3"], [1, None],
                                     np.array([2**63 + 2], np.uint64), [2**63], [-1]], ids=str)
def test_indices_parsed_events_arrays_refuses_are_refused_alike(acq, tmp_path, indices):
    with pytest.raises(Exception) as expected:
        acq.parsed_events_arrays(indices)
    with pytest.raises(expected.type) as raised:
        velkacq.export_hdf5(acq, tmp_path / "out.h5", indices)
    # The same words, whichever function the message names.
    assert re.sub(r"^\w+\(\) ", "", str(raised.value)) == re.sub(r"^\w+\(\) ", "", str(expected.value))
    assert list(tmp_path.glob("*.h5*")) == [] and list(tmp_path.glob(".out.h5*")) == []


def test_two_exports_to_one_path_at_once_both_complete(tmp_path):
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "run", dict(TISK_PARAMS), tisk_events(2000)))
    out = tmp_path / "same.h5"
    selections = [range(0, 2000), range(1000, 2000)]
    failures = []

    def export(indices):
        try:
            velkacq.export_hdf5(acq, out, indices, chunk_events=50)
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=export, args=(indices,)) for indices in selections]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []
    datasets, attrs = read_back(out)
    assert attrs["events"] in (2000, 1000)
    expected = acq.parsed_events_arrays(selections[0] if attrs["events"] == 2000 else selections[1])
    assert np.array_equal(datasets["data"], expected["data"])
    assert [p.name for p in tmp_path.iterdir() if p.name != "run"] == ["same.h5"]
