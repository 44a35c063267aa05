"""Reading for analysis: the layout the caller chooses, slices, batches, awkward and dask arrays, the
module's version and the acquisition's repr; each checked against single reads of the same files."""

import pathlib
import re
import sys

import pytest

import velkacq
import velkdaq_core
from conftest import TISK_PARAMS, append_chunk, sarnel_event, tiskv3_event, write_acquisition

np = pytest.importorskip("numpy")

SARNEL_PARAMS = {"model": "sarnelv1_evalr2", "channels": 4, "windows": 64, "samples": 2, "package_len": 7}
KEYS = ("data", "window_labels", "time")


@pytest.fixture
def fixed_acq(tmp_path):
    """tiskv3, 9 events in two chunks, every event channels 0 to 3 of one window: one shape."""
    events = [tiskv3_event([(c, i, 10 * i + c) for c in range(4)]) for i in range(9)]
    return velkacq.Acquisition(write_acquisition(tmp_path, "fixed", dict(TISK_PARAMS), chunks=[events[:4], events[4:]]))


@pytest.fixture
def varying_acq(tmp_path):
    """sarnelv1, 9 events in two chunks: channel 1 has one to three timed windows, channel 3 one."""
    events = [sarnel_event([(1, i + k, 1, 2 + k, i) for k in range(1 + i % 3)] + [(3, i, 5, i, 7)]) for i in range(9)]
    return velkacq.Acquisition(write_acquisition(tmp_path, "varying", SARNEL_PARAMS, chunks=[events[:4], events[4:]]))


def lists(batch, key, e, c, channels):
    """Channel c of event e of a batch, in either layout."""
    if "data_offsets" not in batch:
        return batch[key][e][c].tolist()
    offsets = batch[{"data": "data_offsets", "time": "time_offsets"}.get(key, "window_offsets")]
    return batch[key][offsets[e * channels + c]:offsets[e * channels + c + 1]].tolist()


def assert_single_reads(acq, indices, batch):
    channels = acq.params["channels"]
    for e, i in enumerate(indices):
        single = acq.parsed_event(i)
        for c in range(channels):
            for key in KEYS:
                assert lists(batch, key, e, c, channels) == single[key][c], (key, i, c)
            if single["timing"] is not None:
                assert lists(batch, "timing", e, c, channels) == single["timing"][c], (i, c)


SELECTIONS = [
    ("one event", [4], [4]),
    ("empty", [], []),
    ("a slice of all", slice(None), list(range(9))),
    ("a slice with a step", slice(1, None, 3), [1, 4, 7]),
    ("a slice from the end, clipped", slice(-2, 100), [7, 8]),
    ("a reversed slice", slice(None, None, -1), list(range(8, -1, -1))),
    ("an empty slice", slice(5, 2), []),
    ("repeated", [3, 3, 0, 3], [3, 3, 0, 3]),
    ("reversed range", range(8, -1, -2), [8, 6, 4, 2, 0]),
]


@pytest.mark.parametrize("layout", ["stacked", "flat"])
@pytest.mark.parametrize("name, selection, indices", SELECTIONS, ids=[s[0] for s in SELECTIONS])
def test_layouts_of_a_fixed_shape_model(fixed_acq, layout, name, selection, indices):
    batch = fixed_acq.parsed_events_arrays(selection, layout=layout)
    if layout == "stacked":
        assert "data_offsets" not in batch
        assert batch["data"].shape == ((len(indices), 4, 2) if indices else (0, 4, 0))
    else:
        assert batch["channels"] == 4
        assert len(batch["data_offsets"]) == 4 * len(indices) + 1 and batch["data"].ndim == 1
    assert_single_reads(fixed_acq, indices, batch)
    assert fixed_acq.raw_events(selection)[1].shape == (len(indices) + 1,)


@pytest.mark.parametrize("layout", ["stacked", "flat"])
@pytest.mark.parametrize("name, selection, indices", SELECTIONS, ids=[s[0] for s in SELECTIONS])
def test_layouts_of_a_varying_shape_model(varying_acq, layout, name, selection, indices):
    # Channels 0 and 2 never hold samples where 1 and 3 do: no event stacks.
    if layout == "stacked" and indices:
        with pytest.raises(ValueError, match=f"^the channels of event {indices[0]} hold lists of differing lengths"):
            varying_acq.parsed_events_arrays(selection, layout=layout)
        return
    assert_single_reads(varying_acq, indices, varying_acq.parsed_events_arrays(selection, layout=layout))


@pytest.mark.parametrize("indices, named, first", [([0, 1, 2, 3], 2, 0), ([3, 1, 2], 2, 3), (range(4, 0, -1), 2, 4)])
def test_the_stacked_shape_error_names_the_first_differing_event(tmp_path, indices, named, first):
    events = [tiskv3_event([(c, w, i) for w in range(1 + (i == 2)) for c in range(4)]) for i in range(5)]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "t", dict(TISK_PARAMS), events))
    message = f'^event {named} does not have the shape of event {first}, the first requested; layout="flat" reads'
    with pytest.raises(ValueError, match=message):
        acq.parsed_events_arrays(indices)
    assert_single_reads(acq, list(indices), acq.parsed_events_arrays(indices, layout="flat"))


def test_channels_of_differing_lengths_in_the_first_event_do_not_stack(tmp_path):
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "t", dict(TISK_PARAMS), [tiskv3_event([(0, 1, 1), (0, 2, 2)])]))
    with pytest.raises(ValueError, match="^the channels of event 0 hold lists of differing lengths"):
        acq.parsed_events_arrays([0])
    assert acq.parsed_events_arrays([0], layout="flat")["data_offsets"].tolist() == [0, 4, 4, 4, 4]


@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        ({"layout": "ragged"}, ValueError, "'layout' must be \"stacked\" or \"flat\", not 'ragged'"),
        ({"layout": None}, TypeError, "'layout' must be str"),
        ({"indices": slice(0, 5, 0)}, ValueError, "slice step cannot be zero"),
    ],
)
def test_layout_and_slice_arguments(fixed_acq, kwargs, exception, message):
    arguments = {"indices": range(2), **kwargs}
    with pytest.raises(exception, match=re.escape(message)):
        fixed_acq.parsed_events_arrays(**arguments)


@pytest.mark.parametrize(
    "kwargs, batches",
    [
        ({"step_size": 4}, [(0, 4), (4, 8), (8, 9)]),
        ({"step_size": 5, "start": 3, "stop": 7}, [(3, 7)]),
        ({"step_size": 2, "start": 6, "stop": 100}, [(6, 8), (8, 9)]),
        ({"start": 9}, []),
        ({}, [(0, 9)]),
    ],
)
def test_iterate_covers_each_event_once_in_batches(fixed_acq, kwargs, batches):
    seen = [(first, arrays) for first, arrays in fixed_acq.iterate(**kwargs)]
    assert [(first, first + len(arrays["data"])) for first, arrays in seen] == batches
    for first, arrays in seen:
        assert_single_reads(fixed_acq, range(first, first + len(arrays["data"])), arrays)


def test_iterate_reads_events_appended_meanwhile(tmp_path):
    events = [tiskv3_event([(c, i, i) for c in range(4)]) for i in range(12)]
    path = write_acquisition(tmp_path, "growing", dict(TISK_PARAMS), chunks=[events[:5]])
    acq = velkacq.Acquisition(path)
    batches = acq.iterate(step_size=3)
    assert next(batches)[0] == 0
    append_chunk(path, 1, events[5:12])
    firsts = [first for first, _ in batches]
    assert firsts == [3, 6, 9]
    assert_single_reads(acq, range(12), acq.parsed_events_arrays(slice(None)))
    flat = list(acq.iterate(step_size=5, layout="flat", start=10))
    assert len(flat) == 1 and flat[0][1]["data_offsets"].tolist()[-1] == 2 * 2 * 4


def test_iterate_arguments(fixed_acq):
    with pytest.raises(ValueError, match="'step_size' must be at least 1"):
        fixed_acq.iterate(0)
    with pytest.raises(TypeError, match="'stop' must be int"):
        fixed_acq.iterate(stop="5")
    with pytest.raises(ValueError, match="'layout' must be"):
        fixed_acq.iterate(layout="blocks")


@pytest.mark.parametrize("layout", ["flat", "stacked"])
def test_awkward_arrays_hold_what_single_reads_give(varying_acq, fixed_acq, layout):
    ak = pytest.importorskip("awkward")
    acq = varying_acq if layout == "flat" else fixed_acq
    indices = [8, 0, 4, 4, 2] if layout == "flat" else list(range(9))
    batch = acq.parsed_events_arrays(indices, layout=layout)
    events = velkacq.to_awkward(batch)
    assert len(events) == len(indices)
    # Both models record timing: sarnelv1 one value per window (as the single read), tiskv3 one per event.
    assert events.fields == ["data", "window_labels", "time", "timing"]
    for e, i in enumerate(indices):
        single = acq.parsed_event(i)
        for key in KEYS:
            assert ak.to_list(events[e][key]) == single[key], (key, i)
        if layout == "flat":
            assert ak.to_list(events[e]["timing"]) == single["timing"], i
        else:
            assert events[e]["timing"] == batch["timing"][e]
    # The values are the batch's own memory.
    assert np.shares_memory(ak.to_numpy(ak.flatten(events["data"], axis=None)), batch["data"])


def test_to_awkward_without_awkward_says_what_to_install(fixed_acq, monkeypatch):
    monkeypatch.setitem(sys.modules, "awkward", None)
    with pytest.raises(ImportError, match="needs the awkward package"):
        velkacq.to_awkward(fixed_acq.parsed_events_arrays(range(2)))


def test_to_dask_on_a_cluster_of_two_worker_processes_equals_the_direct_read(fixed_acq):
    pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    array = velkacq.to_dask(fixed_acq, step_size=4)
    assert array.shape == (9, 4, 2) and array.dtype == np.float32
    assert array.chunks[0] == (4, 4, 1)
    direct = fixed_acq.parsed_events_arrays(slice(None))["data"]
    assert np.array_equal(array.compute(scheduler="synchronous"), direct)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
            assert np.array_equal(client.compute(array).result(), direct)
            assert np.array_equal(client.compute(array[2:7, 1]).result(), direct[2:7, 1])


def test_to_dask_refuses_a_block_of_another_shape(tmp_path):
    pytest.importorskip("dask.array")
    events = [tiskv3_event([(c, w, i) for w in range(1 + (i == 2)) for c in range(4)]) for i in range(5)]
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "t", dict(TISK_PARAMS), events))
    array = velkacq.to_dask(acq, step_size=1)
    assert np.array_equal(array[:2].compute(scheduler="synchronous"), acq.parsed_events_arrays(range(2))["data"])
    with pytest.raises(ValueError, match=r"^events 2 to 2 have lists of shape \(4, 4\), not \(4, 2\) as event 0 has"):
        array.compute(scheduler="synchronous")


def test_version_is_the_project_version():
    cmake = (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    assert velkacq.__version__ == re.search(r"project\(velkdaq VERSION ([0-9.]+)", cmake).group(1)
    assert velkacq.__version__ == velkdaq_core.__version__


def test_repr_tells_model_geometry_events_chunks_and_size(fixed_acq):
    size = sum(p.stat().st_size for p in pathlib.Path(fixed_acq.path).iterdir())
    assert repr(fixed_acq) == (f"Acquisition({fixed_acq.path!r}, model='tiskv3', channels=4, windows=64, samples=2, "
                               f"events=9, chunks=2, size={size} B)")
