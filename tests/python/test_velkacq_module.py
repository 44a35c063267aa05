import collections
import gzip
import inspect
import io
import os
import pathlib
import pickle
import pydoc
import re
import subprocess

import pytest
import yaml

import velkacq
from conftest import (
    TISK_PARAMS,
    address_space_limit,
    assert_documented,
    billion_laughs,
    gzip_bomb,
    pedestals_bytes,
    tiskv3_event,
    write_acquisition,
)


ERRORS = ("ParsingError", "MetadataError", "ExportError", "FullChunkError")


def test_module_registers_exactly_its_members():
    assert velkacq.__all__ == ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv", "to_awkward", "to_dask",
                               *ERRORS, "export_hdf5"]
    public = sorted(name for name in vars(velkacq) if not name.startswith("_"))
    assert public == sorted(velkacq.__all__)
    for hidden in ("IterEvents", "IterBatches"):
        assert not hasattr(velkacq, hidden)


def test_the_exceptions_raised_are_the_ones_importable_from_the_module(tmp_path):
    for name in ERRORS:
        error = getattr(velkacq, name)
        assert (error.__module__, error.__name__, error.__bases__) == ("acquisition", name, (Exception,))
    path = write_acquisition(tmp_path, "odd", dict(TISK_PARAMS, model="nosuchboard"), [tiskv3_event([(0, 1, 1)])])
    with pytest.raises(velkacq.ParsingError):
        velkacq.Acquisition(path)[0]
    with pytest.raises(velkacq.ExportError):
        velkacq.export_csv(velkacq.Acquisition(path), [0], tmp_path / "missing", False)


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (velkacq.list_acquisitions, "(root_dir)", "List all acquisitions in a directory."),
        (velkacq.is_acquisition, "(path)", "Check if a folder is a valid acquisition."),
        (velkacq.export_csv, "(acq, indices, out_dir, pedestals_correction, *, progress=None)",
         "Write the events `indices`"),
        (velkacq.Acquisition.raw_event, "(self, /, index)", "Fetch a raw event as `bytes`."),
        (velkacq.Acquisition.parsed_event, "(self, /, index)",
         "Fetch a parsed event. Requires `velkdaq` to be installed."),
        (velkacq.Acquisition.parsed_event_arrays, "(self, /, index)", "Fetch a parsed event as numpy arrays"),
    ],
)
def test_functions_show_their_documentation_and_parameter_names(function, signature, doc):
    assert_documented(function, signature, doc)


def test_methods_are_documented_in_the_class_help_and_bound_without_self(tisk_acq):
    shown = pydoc.render_doc(velkacq.Acquisition, renderer=pydoc.plaintext)
    assert "raw_event(self, /, index)" in shown and "Fetch a raw event as `bytes`." in shown
    acq = velkacq.Acquisition(tisk_acq)
    assert str(inspect.signature(acq.parsed_event)) == "(index)"
    assert acq.raw_event(index=3) == acq.raw_event(3)
    assert velkacq.Acquisition.raw_event(acq, 3)["pkg_num"] == 3
    assert velkacq.is_acquisition(path=tisk_acq) is True
    with pytest.raises(TypeError):
        velkacq.Acquisition.raw_event(acq, 3, 4)
    with pytest.raises(TypeError):
        acq.raw_event(position=3)


def test_property_documentation():
    assert velkacq.Acquisition.chunk_count.__doc__ == "Get the number of chunks in the acquisition"
    assert velkacq.Acquisition.params.__doc__ == "Get acquisition params."


def test_properties(tisk_acq):
    acq = velkacq.Acquisition(str(tisk_acq))
    assert acq.is_valid is True
    assert acq.path == str(tisk_acq)
    assert acq.name == "run7"
    assert acq.chunk_count == 1
    assert len(acq) == 10
    assert acq.params == TISK_PARAMS
    assert acq.metadata == {"params": TISK_PARAMS, "registers": {}}
    assert acq.metadata is acq.metadata
    for misc in ("readout_metadata", "pedestals_calibration", "adc_to_mv_calibration", "timing_calibration"):
        assert getattr(acq, misc) is None


def test_path_like_arguments_and_type_errors(tisk_acq):
    assert velkacq.Acquisition(pathlib.Path(tisk_acq)).name == "run7"
    assert velkacq.is_acquisition(pathlib.Path(tisk_acq)) is True
    with pytest.raises(TypeError, match="'path'"):
        velkacq.Acquisition(42)
    with pytest.raises(TypeError, match="'root_dir'"):
        velkacq.list_acquisitions(None)
    acq = velkacq.Acquisition(tisk_acq)
    with pytest.raises(OverflowError):
        acq.raw_event(-1)
    with pytest.raises(TypeError, match="'index'"):
        acq.parsed_event("1")


def test_raw_event_dict(tisk_acq):
    acq = velkacq.Acquisition(tisk_acq)
    event = acq.raw_event(7)
    assert list(event) == ["rawdata", "pkg_num", "event_num"]
    assert event["rawdata"] == tiskv3_event([(0, 7, 70)])
    assert event["pkg_num"] == event["event_num"] == 7
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(10)


def test_parsed_event_dict(tisk_acq):
    event = velkacq.Acquisition(tisk_acq).parsed_event(3)
    assert list(event) == ["data", "window_labels", "time", "timing"]
    assert event["data"] == [[30.0, 31.0], [], [], []]
    assert event["window_labels"] == [[3], [], [], []]
    assert event["time"] == [[0, 1], [], [], []]
    assert event["timing"] is None
    assert isinstance(event["data"][0][0], float) and isinstance(event["time"][0][0], int)


@pytest.mark.parametrize(
    "key, exception, message",
    [
        (-1, IndexError, "^index out of bounds$"),
        (slice(None, None, -1), IndexError, "^index out of bounds$"),
        (slice(5, 2, -1), IndexError, "^index out of bounds$"),
        (10, IndexError, "^Index out of bounds$"),
        ("3", TypeError, "^index must be an int or a slice$"),
        (3.0, TypeError, "^index must be an int or a slice$"),
        (None, TypeError, "^index must be an int or a slice$"),
        (2**70, TypeError, "^index must be an int or a slice$"),
        (slice(0, 2, 0), ValueError, "slice step cannot be zero"),
    ],
)
def test_indexing_errors(tisk_acq, key, exception, message):
    acq = velkacq.Acquisition(tisk_acq)
    with pytest.raises(exception, match=message):
        acq[key]


def test_indexing_and_slices(tisk_acq):
    acq = velkacq.Acquisition(tisk_acq)
    assert acq[4]["window_labels"][0] == [4]
    assert [e["window_labels"][0][0] for e in acq[-1:]] == [9]
    assert [e["window_labels"][0][0] for e in acq[1:7:2]] == [1, 3, 5]
    assert [e["window_labels"][0][0] for e in acq[8:100]] == [8, 9]
    assert acq[5:2] == []
    assert acq[len(acq):] == []
    assert acq[True]["window_labels"][0] == [1]


def test_sarnel_event_has_timing_per_channel(tmp_path):
    from conftest import sarnel_event

    params = {"model": "sarnelv1_evalr2", "channels": 2, "windows": 64, "samples": 2, "package_len": 7}
    path = write_acquisition(tmp_path, "s", params, [sarnel_event([(1, 5, 0x001, 0x002, 9)])])
    event = velkacq.Acquisition(path).parsed_event(0)
    assert event["timing"] == [[], [0x1002]]
    assert event["data"] == [[], [9.0, 10.0]]


def test_unknown_model_constructs_but_does_not_decode(tmp_path):
    path = write_acquisition(tmp_path, "odd", dict(TISK_PARAMS, model="nosuchboard"), [tiskv3_event([(0, 1, 1)])])
    acq = velkacq.Acquisition(path)
    with pytest.raises(Exception) as caught:
        acq.parsed_event(0)
    assert type(caught.value).__name__ == "ParsingError"
    assert type(caught.value).__module__ == "acquisition"
    assert type(caught.value).__bases__ == (Exception,)
    assert str(caught.value) == (
        'Failed to parse event: data is from an unsupported board model: no decoder knows the model "nosuchboard" '
        "(model names are exact and case-sensitive); supported models: brevanv3, tiskv3, pelmv2, pelmix_pelm, "
        "pelmix_tisk, sarnelv1_evalr2, dovrel")
    assert list(acq) == []


@pytest.mark.parametrize("event, message", [
    (b"\x01\x02\x03", "unexpected length of data (actual length 3 bytes; expected an event of model tiskv3 with "
                       "channels=4, windows=64, samples=2)"),
    (tiskv3_event([(0, 1, 1)]) + b"\x00\x00", "unexpected length of data (actual length "
     f"{len(tiskv3_event([(0, 1, 1)])) + 2} bytes; expected an event of model tiskv3 with channels=4, windows=64, "
     "samples=2)"),
    (b"", "required data missing when parsing (read as model tiskv3 with channels=4, windows=64, samples=2)"),
])
def test_decoding_failure_message(tmp_path, event, message):
    path = write_acquisition(tmp_path, "bad", dict(TISK_PARAMS), [event])
    with pytest.raises(velkacq.ParsingError) as caught:
        velkacq.Acquisition(path)[0]
    assert str(caught.value) == "Failed to parse event: " + message


def test_iteration_stops_silently_and_resumes_after_growth(tmp_path):
    from conftest import append_events

    path = write_acquisition(tmp_path, "grow", dict(TISK_PARAMS), [tiskv3_event([(0, i, i)]) for i in range(3)])
    acq = velkacq.Acquisition(path)
    it = iter(acq)
    assert iter(it) is it
    assert type(it).__name__ == "IterEvents"
    assert type(it).__doc__ == "Iterator over events in an acquisition"
    assert [e["window_labels"][0][0] for e in it] == [0, 1, 2]
    assert list(it) == []
    append_events(path, 0, [tiskv3_event([(0, 3, 3)]), b"\x00"])
    assert [e["window_labels"][0][0] for e in it] == [3]
    # The undecodable event stops iteration each time it is reached.
    assert list(it) == []


def test_metadata_changes_do_not_change_decoding(tisk_acq):
    acq = velkacq.Acquisition(tisk_acq)
    acq.metadata["params"]["samples"] = 99
    assert acq.params["samples"] == 99
    assert acq[1]["data"][0] == [10.0, 11.0]


def test_params_property_errors(tmp_path):
    path = write_acquisition(tmp_path, "a", dict(TISK_PARAMS))
    acq = velkacq.Acquisition(path)
    del acq.metadata["params"]
    with pytest.raises(KeyError, match="params"):
        acq.params


def test_construction_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match="^Invalid path$"):
        velkacq.Acquisition(tmp_path / "missing")
    (tmp_path / "plain").mkdir()
    with pytest.raises(FileNotFoundError, match="^Invalid path$"):
        velkacq.Acquisition(tmp_path / "plain")

    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "metadata.yml").write_text("params: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        velkacq.Acquisition(broken)

    no_samples = write_acquisition(tmp_path, "nosamples", {"model": "tiskv3", "channels": 4, "windows": 64})
    with pytest.raises(Exception, match="^Could not process metadata: failed to serialized$") as caught:
        velkacq.Acquisition(no_samples)
    assert type(caught.value).__module__ == "acquisition"
    assert type(caught.value).__name__ == "MetadataError"

    latin = tmp_path / "latin"
    latin.mkdir()
    (latin / "metadata.yml").write_bytes(b"params: \xff\n")
    with pytest.raises(OSError, match="^Could not read acquisition: failed to read metadata$"):
        velkacq.Acquisition(latin)


def test_list_acquisitions_skips_what_does_not_open(tmp_path):
    write_acquisition(tmp_path, "good", dict(TISK_PARAMS))
    (tmp_path / "plain").mkdir()
    write_acquisition(tmp_path, "nosamples", {"model": "tiskv3", "channels": 4, "windows": 64})
    found = velkacq.list_acquisitions(tmp_path)
    assert [acq.name for acq in found] == ["good"]
    assert found[0].path == str(tmp_path / "good")
    assert velkacq.list_acquisitions(tmp_path / "missing") == []
    assert velkacq.is_acquisition(tmp_path / "missing") is False
    assert velkacq.is_acquisition(tmp_path / "plain") is False


def test_misc_data_is_unpickled(tisk_acq):
    from conftest import pedestals_bytes

    (tisk_acq / "pedestals_calibration").write_bytes(pedestals_bytes([[[1.0, 2.0]]], note="x"))
    (tisk_acq / "timing_calibration").write_bytes(b"not gzip")
    acq = velkacq.Acquisition(tisk_acq)
    assert acq.pedestals_calibration == {"data": [[[1.0, 2.0]]], "note": "x"}
    import gzip

    with pytest.raises(gzip.BadGzipFile):
        acq.timing_calibration
    (tisk_acq / "readout_metadata").mkdir()
    with pytest.raises(OSError, match="^Could not read acquisition: Is a directory"):
        acq.readout_metadata


def test_events_as_numpy_arrays(tisk_acq):
    np = pytest.importorskip("numpy")
    event = velkacq.Acquisition(tisk_acq).parsed_event_arrays(2)
    assert event["data"][0].dtype == np.float32
    assert event["data"][0].tolist() == [20.0, 21.0]
    assert event["window_labels"][0].dtype == np.uint16
    assert event["time"][0].tolist() == [0, 1]
    assert event["data"][1].size == 0
    assert event["timing"] is None


class _Calls:
    """Pickles as a call of `function` with `args`: what a hostile misc-data file holds."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


def _write_misc(acq_path, value, protocol=4):
    (acq_path / "timing_calibration").write_bytes(gzip.compress(pickle.dumps(value, protocol=protocol)))
    return velkacq.Acquisition(acq_path).timing_calibration


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int16", "uint64"])
def test_misc_data_numpy_arrays_load(tisk_acq, protocol, dtype):
    np = pytest.importorskip("numpy")
    stored = np.arange(24, dtype=dtype).reshape(2, 3, 4)
    loaded = _write_misc(tisk_acq, {"data": stored, "scale": np.float64(0.5)}, protocol)
    assert loaded["data"].dtype == stored.dtype
    assert np.array_equal(loaded["data"], stored)
    assert loaded["scale"] == 0.5


@pytest.mark.parametrize("protocol", [2, 5])
def test_misc_data_plain_values_load(tisk_acq, protocol):
    stored = {
        "lists": [[1.5, 2], [3]],
        "ordered": collections.OrderedDict(b=1, a=2),
        "shapes": ({1, 2}, frozenset({3}), bytearray(b"\x00\xff"), 1 + 2j, b"raw"),
    }
    assert _write_misc(tisk_acq, stored, protocol) == stored


class _PersistentPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return "outside" if obj == "refer elsewhere" else None


def _persistent_stream(marker):
    out = io.BytesIO()
    _PersistentPickler(out, protocol=4).dump({"data": "refer elsewhere"})
    return out.getvalue()


@pytest.mark.parametrize(
    "make_stream, refused",
    [
        (lambda marker: pickle.dumps(_Calls(os.system, f"touch {marker}")), r"global '\w+\.system'"),
        (lambda marker: pickle.dumps(_Calls(eval, f"open({str(marker)!r}, 'w')")), "global 'builtins.eval'"),
        (lambda marker: pickle.dumps(_Calls(subprocess.Popen, ["touch", str(marker)])), "global 'subprocess.Popen'"),
        (lambda marker: pickle.dumps({"ok": [1], "nested": [(_Calls(os.system, f"touch {marker}"),)]}),
         r"global '\w+\.system'"),
        (lambda marker: pickle.dumps(_numpy_object_array(_Calls(os.system, f"touch {marker}"))),
         r"global '\w+\.system'"),
        (lambda marker: pickle.dumps(_Calls(bytearray, 1 << 40), protocol=2), "bytearray of a size"),
        (_persistent_stream, "persistent ids"),
    ],
    ids=["os.system", "builtins.eval", "subprocess.Popen", "global in a container", "global in a numpy object array",
         "bytearray of a size", "persistent id"],
)
def test_misc_data_refuses_other_globals_and_runs_nothing(tisk_acq, tmp_path, make_stream, refused):
    marker = tmp_path / "ran"
    (tisk_acq / "readout_metadata").write_bytes(gzip.compress(make_stream(marker)))
    acq = velkacq.Acquisition(tisk_acq)
    with pytest.raises(pickle.UnpicklingError, match=refused):
        acq.readout_metadata
    assert not marker.exists()


def _numpy_object_array(item):
    np = pytest.importorskip("numpy")
    array = np.empty(2, dtype=object)
    array[:] = [1.0, item]
    return array


def test_misc_data_gzip_bomb_fails_without_expanding(tisk_acq):
    bomb = gzip_bomb(2048)
    assert len(bomb) < 3_000_000
    (tisk_acq / "pedestals_calibration").write_bytes(bomb)
    acq = velkacq.Acquisition(tisk_acq)
    with address_space_limit(512 << 20):
        with pytest.raises(ValueError, match="misc data decompresses to more than 16777216 bytes"):
            acq.pedestals_calibration


@pytest.mark.parametrize(
    "text",
    [
        billion_laughs(9),
        billion_laughs(26, fan_out=1, merge=True),
        "params: {model: tiskv3, channels: 4, windows: 64, samples: 2}\nregisters: {}\n---\nother: 1\n",
        "params: {model: tiskv3, channels: 4, windows: 64, samples: 2}\nregisters: {}\n...\n: {\n",
    ],
    ids=["billion laughs", "nested merge keys", "second document", "invalid text after ..."],
)
def test_metadata_beyond_one_bounded_document_is_refused(tmp_path, text):
    path = tmp_path / "bomb"
    path.mkdir()
    (path / "metadata.yml").write_text(text)
    with pytest.raises(Exception, match="^Could not process metadata: failed to serialized$") as caught:
        velkacq.Acquisition(path)
    assert type(caught.value).__name__ == "MetadataError"
    assert velkacq.list_acquisitions(tmp_path) == []


def test_directory_as_index_file_is_an_invalid_path(tisk_acq):
    (tisk_acq / "0.idx").unlink()
    (tisk_acq / "0.idx").mkdir()
    acq = velkacq.Acquisition(tisk_acq)
    with pytest.raises(FileNotFoundError, match="^Invalid path$"):
        len(acq)
    with pytest.raises(FileNotFoundError, match="^Invalid path$"):
        acq.raw_event(0)


def readme_block(containing):
    """The README's Python block that holds `containing`."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    return next(block for block in blocks if containing in block)


def test_the_readme_reads_exports_and_stores_a_pedestal_table_as_it_says(tmp_path, monkeypatch):
    events = [tiskv3_event([(0, i, 10 * i + 400)]) for i in range(3)]
    (tmp_path / "acquisitions").mkdir()
    write_acquisition(tmp_path / "acquisitions", "run7", dict(TISK_PARAMS), events)
    monkeypatch.chdir(tmp_path)  # a new folder: csv_out does not exist yet
    exec(readme_block('"csv_out"'), {"print": lambda *args: None})
    assert (tmp_path / "csv_out" / "run7 (chunk 0).csv").is_file()
    exec(readme_block("pedestals_calibration"), {})
    corrected = velkacq.Acquisition(tmp_path / "acquisitions" / "run7").parsed_events_arrays([2], True, layout="flat")
    assert corrected["data"][:2].tolist() == [20.0, 21.0]

