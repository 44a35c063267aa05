import concurrent.futures
import platform

import pytest

from conftest import append_chunk
from server_fixtures import server  # noqa: F401

METADATA = "params:\n  model: tiskv3\n  channels: 4\n  windows: 64\n  samples: 2\nregisters: {}\n"


def error_of(response):
    body = response.json()
    assert list(body) in (["error_id", "message"], ["error_id", "message", "detail"])
    assert response.headers["content-type"] == "application/json"
    return response.status_code, body["error_id"], body["message"]


def detail_of(response):
    """The refusal's detail, after checking that the body is the house error body for invalid arguments."""
    assert error_of(response)[:2] == (400, 1)
    return response.json()["detail"]


def create(server, name, metadata=METADATA):
    return server.post(f"/acq?name={name}", json={"metadata": metadata})


def write_events(path, events):
    append_chunk(path, 0, events)


def test_unknown_paths_and_methods_have_empty_bodies(server):
    missing = server.get("/no/such/route")
    assert (missing.status_code, missing.content) == (404, b"")
    wrong_method = server.put("/server/debug-info")
    assert (wrong_method.status_code, wrong_method.content) == (405, b"")
    assert server.get("/acq/").status_code == 404


@pytest.mark.parametrize(
    "call, status, begins",
    [
        (lambda s: s.get("/acq/show"), 400, "Failed to deserialize query string: "),
        (lambda s: s.get("/acq/event?acquisition=a&index=x"), 400, "Failed to deserialize query string: "),
        (lambda s: s.get("/acq/show?name=a&len=yes"), 400, "Failed to deserialize query string: "),
        (lambda s: s.post("/acq?name=a", data="{", headers={"content-type": "application/json"}), 400,
         "Failed to parse the request body as JSON: "),
        (lambda s: s.post("/acq?name=a", json={"meta": 1}), 422,
         "Failed to deserialize the JSON body into the target type: "),
        (lambda s: s.post("/acq?name=a", data='{"metadata": ""}'), 415,
         "Expected request with `Content-Type: application/json`"),
        (lambda s: s.put("/server/data-format?model=x&events=aa"), 400, "Failed to deserialize query string: "),
    ],
)
def test_framework_rejections(server, call, status, begins):
    response = call(server)
    assert response.status_code == status
    assert response.headers["content-type"].startswith("text/plain")
    assert response.text.startswith(begins)


def test_create_show_list_and_refusals(server):
    assert create(server, "run1").json() is None
    assert (server.root / "run1" / "metadata.yml").is_file()
    assert error_of(create(server, "run1")) == (400, 7, "already exists")
    assert error_of(create(server, "bad", "params: {model: tiskv3, channels: 1, windows: 1, samples: 1}\n")) == (
        400, 1, "invalid arguments")
    for name in (".", "..", "a%2Fb", ""):
        assert error_of(create(server, name)) == (400, 8, "acquisition name is invalid")

    show = server.get("/acq/show?name=run1")
    assert show.json() == {"path": None, "metadata": None, "len": None, "chunk_count": None, "total_size": None,
                           "allocated_size": None}
    assert list(show.json()) == ["path", "metadata", "len", "chunk_count", "total_size", "allocated_size"]
    full = server.get("/acq/show?name=run1&path=true&metadata=true&len=true&chunk_count=true&total_size=true").json()
    assert full["path"] == str(server.root / "run1")
    assert full["metadata"].startswith("params:\n  model: tiskv3")
    assert (full["len"], full["chunk_count"]) == (0, 0)
    assert full["total_size"] == len(full["metadata"])
    assert error_of(server.get("/acq/show?name=nope")) == (400, 9, "no acquisition with the given name")

    create(server, "run2")
    (server.root / "plain").mkdir()
    assert sorted(server.get("/acq/list").json()["acquisitions"]) == ["run1", "run2"]
    everything = server.get("/acq/show-all?len=true").json()
    assert everything == {name: {"path": None, "metadata": None, "len": 0, "chunk_count": None, "total_size": None,
                                 "allocated_size": None} for name in ("run1", "run2")}



def test_events_and_misc_data(server):
    create(server, "run1")
    assert error_of(server.get("/acq/event?acquisition=run1&index=0")) == (400, 10, "event index out of bounds")
    assert error_of(server.get("/acq/event?acquisition=nope&index=0")) == (400, 9, "no acquisition with the given name")
    write_events(server.root / "run1", [b"\x01\x02", b"", b"\xff" * 300])
    third = server.get("/acq/event?acquisition=run1&index=2")
    assert third.headers["content-type"] == "application/octet-stream"
    assert third.content == b"\xff" * 300
    assert server.get("/acq/event?acquisition=run1&index=1").content == b""

    assert error_of(server.get("/acq/misc-data?acquisition=run1&type=gain")) == (400, 1, "invalid arguments")
    assert error_of(server.get("/acq/misc-data?acquisition=run1&type=timing_calibration"))[1] == 1
    blob = bytes(range(256)) * 4000
    assert server.put("/acq/misc-data?acquisition=run1&type=pedestals_calibration", data=blob).json() is None
    assert server.get("/acq/misc-data?acquisition=run1&type=pedestals_calibration").content == blob
    assert error_of(server.put("/acq/misc-data?acquisition=..&type=pedestals_calibration", data=b"x"))[1] == 9


def test_output_selection(server):
    create(server, "run1")
    assert server.get("/acq/output").json() == {"name": None}
    assert server.put("/acq/output?name=run1").json() is None
    assert server.get("/acq/output").json() == {"name": "run1"}
    assert error_of(server.put("/acq/output?name=nope")) == (400, 9, "no acquisition with the given name")
    assert error_of(server.put("/acq/output?name=..")) == (400, 9, "no acquisition with the given name")
    assert server.get("/acq/output").json() == {"name": "run1"}
    assert server.put("/acq/output").json() is None
    assert server.get("/acq/output").json() == {"name": None}


def test_move_and_delete(server, tmp_path):
    create(server, "run1")
    create(server, "run2")
    assert error_of(server.put("/acq/move?source_name=run1&dest_name=run2")) == (400, 1, "invalid arguments")
    assert error_of(server.put("/acq/move?source_name=nope&dest_name=x")) == (400, 8, "acquisition name is invalid")
    assert error_of(server.put("/acq/move?source_name=run1&dest_name=..")) == (400, 1, "invalid arguments")
    assert server.put("/acq/move?source_name=run1&dest_name=renamed").json() is None
    assert (server.root / "renamed" / "metadata.yml").is_file() and not (server.root / "run1").exists()

    outside = tmp_path / "outside"
    outside.mkdir()
    (server.root / "link").symlink_to(outside)
    for name, expected in ((".", 8), ("..", 8), ("a%2Fb", 8), ("missing", 8), ("link", 9)):
        assert error_of(server.delete(f"/acq?name={name}"))[1] == expected, name
    assert outside.is_dir() and server.root.is_dir()

    server.put("/acq/output?name=renamed")
    assert server.delete("/acq?name=renamed").json() is None
    assert not (server.root / "renamed").exists()
    assert server.get("/acq/output").json() == {"name": None}


def test_data_format(server):
    for query in ("model=tiskv3&events=facefaCE&answers=CAFE", "model=brevanv3&events=&answers="):
        response = server.put(f"/server/data-format?{query}")
        assert (response.status_code, response.json()) == (200, None)
    for query in ("model=x&events=abc&answers=", "model=x&events=&answers=zz", "model=x&events=&answers="):
        assert error_of(server.put(f"/server/data-format?{query}")) == (400, 1, "invalid arguments")


ACCEPTED_FORM = "give the stop word's bytes as hex, two digits per byte, without 0x or separators"


@pytest.mark.parametrize("query, named", [
    ("events=0xfaceface&answers=", 'events: "0xfaceface" starts with 0x'),
    ("events=fac&answers=", 'events: "fac" has an odd number of digits (3)'),
    ("events=face&answers=zz", 'answers: "zz" holds a character that is not a hex digit'),
    ("events=face%20face&answers=", 'events: "face face" holds a character that is not a hex digit'),
])
def test_a_stop_word_that_is_not_hex_is_named_with_the_accepted_form(server, query, named):
    detail = detail_of(server.put(f"/server/data-format?model=tiskv3&{query}"))
    assert detail.startswith(named) and ACCEPTED_FORM in detail


@pytest.mark.parametrize("model, quoted", [
    ("brevan3", "brevan3"), ("Brevanv3", "Brevanv3"), ("", ""), ("tiskv3 ", "tiskv3 "),
    # Cut at a character, never inside one, so that the body stays UTF-8.
    ("\u00e9" * 65, "\u00e9" * 64 + "..."),
])
def test_a_model_no_decoder_knows_is_refused_naming_the_supported_models(server, model, quoted):
    supported = server.get("/server/status").json()["supported_models"]
    response = server.put("/server/data-format", params={"model": model, "events": "face", "answers": "cafe"})
    assert detail_of(response) == (f'model: no decoder knows the model "{quoted}" (model names are exact and '
                                   f'case-sensitive); supported models: {", ".join(supported)}')
    # Refused, so nothing changed: the server still has no data format.
    assert server.get("/server/status").json()["data_format"] is None


TISK_PARAMS = "  model: tiskv3\n  channels: 4\n  windows: 64\n  samples: 2\n"
METADATA_FORM = ("metadata is YAML with `params` (model, then channels, windows and samples as unsigned integers, "
                 "then any further keys) and `registers` (a mapping)")


@pytest.mark.parametrize("metadata, named", [
    ("params:\n  model: tiskv3\n  channels: 4\n  windows: 64\nregisters: {}\n", "params: missing field `samples`"),
    ("params:\n" + TISK_PARAMS, "missing field `registers`"),
    ("params:\n  model: tiskv3\n  channels: four\n  windows: 64\n  samples: 2\nregisters: {}\n",
     "params.channels: expected an unsigned integer"),
    ("params:\n  model: tiskv3\n  channels: -4\n  windows: 64\n  samples: 2\nregisters: {}\n",
     "params.channels: expected an unsigned integer"),
    ("params:\n" + TISK_PARAMS + "registers: [1, 2\n", "error at line 7, column 1: end of sequence flow not found"),
    ("params:\n  model: tiskv3\n   channels: 4\n", "error at line 3, column 12: illegal map value"),
    ("params:\n  model: brevan3\n  channels: 4\n  windows: 64\n  samples: 2\nregisters: {}\n",
     'params.model: no decoder knows the model "brevan3" (model names are exact and case-sensitive); '
     "supported models: brevanv3, tiskv3, "),
    # What a YAML loader would read otherwise than the decoder does, or could not load at all.
    ("params:\n" + TISK_PARAMS + "  n_footers: 2\n  n_footers: 5\nregisters: {}\n",
     "params: duplicate field `n_footers`"),
    ("base: &b {n_footers: 5}\nparams:\n" + TISK_PARAMS + "  <<: *b\nregisters: {}\n",
     "params: merge keys (`<<`) are not read in params; write the keys out"),
    ("params:\n" + TISK_PARAMS + "registers: {dac: {? [a, b] : c}}\n",
     "registers.dac: a key that is a list or a mapping cannot be loaded; use a text or a number"),
    ("params:\n" + TISK_PARAMS + "registers: {? : 1}\n",
     "registers: a key that is a list or a mapping cannot be loaded; use a text or a number"),
    ("params:\n" + TISK_PARAMS + "registers: {a: !mine 1}\n", "registers.a: no YAML loader knows the tag `!mine`"),
    ("params:\n" + TISK_PARAMS + "registers: !<tag:example.org,2027:v> {}\n",
     "registers: no YAML loader knows the tag `!<tag:example.org,2027:v>`"),
    ("params:\n" + TISK_PARAMS + "registers: {a: [!!python/object:os.system x]}\n",
     "registers.a: no YAML loader knows the tag `!!python/object:os.system`"),
    ("params:\n" + TISK_PARAMS + "  gain: !!str {b: 1}\nregisters: {}\n",
     "params.gain: the tag `!!str` is for a scalar, not a mapping"),
    ("params:\n" + TISK_PARAMS + "registers: {a: !!map [1]}\n", "registers.a: the tag `!!map` is for a mapping, not a list"),
    ("params:\n" + TISK_PARAMS + "registers: {r: {<<: 1}}\n",
     "registers.r: a merge key (`<<`) needs a mapping or a list of mappings"),
    pytest.param("params:\n" + TISK_PARAMS + "registers: {a: " + "[" * 1000 + "]" * 1000 + "}\n",
                 "error at line 6, column 2016: nested too deeply", id="nested too deeply"),
])
def test_refused_metadata_is_named_with_its_fault(server, metadata, named):
    detail = detail_of(create(server, "run1", metadata))
    assert detail.startswith("metadata: " + named), detail
    assert detail.endswith(METADATA_FORM)
    assert not (server.root / "run1").exists()


# Registers as a client may write them; the stored file must read back, with the YAML loader velkacq uses,
# as the text sent reads.
@pytest.mark.parametrize("registers", [
    "{a: 'one\n\n  two  \n three', b: \"x \\\n  y\\t\\  \", c: '  both ends  '}",
    "\n  a: |+\n    line\n\n  b: >-\n    folded\n    text\n\n    next\n",
    "{a: \"\\U0001F600 \\u00e9\", \"\\u00e9\": \\u00e9}",
    "{base: &b {x: 1}, r: {<<: *b, y: 2}, s: [*b, *b]}",
    # Characters the loader refuses unescaped, and line breaks it folds.
    "{a: \"\\x7f\", b: \"\\x85\\u2028\\u2029\", c: \"\\x07\\x9f\\ufeff\\0\"}",
    "{\"key\\x7f\": 1, \"line\\u2028break\": 2}",
], ids=["folded quotes", "block scalars", "escapes", "merge and aliases", "unreadable raw", "in keys"])
def test_stored_metadata_reads_back_as_sent(server, registers):
    yaml = pytest.importorskip("yaml")
    metadata = "params:\n" + TISK_PARAMS + "registers: " + registers + "\n"
    assert create(server, "run1", metadata).status_code == 200
    stored = (server.root / "run1" / "metadata.yml").read_text()
    assert yaml.safe_load(stored) == yaml.safe_load(metadata), stored


def test_debug_info(server, tmp_path):
    create(server, "run1")
    info = server.get("/server/debug-info").json()
    assert list(info) == ["system", "disk_usage", "working_dir"]
    assert info["working_dir"] == str(server.root)
    assert info["disk_usage"] == len(METADATA)
    system = info["system"]
    assert list(system) == ["name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory",
                            "used_memory", "total_swap", "used_swap", "networks", "process", "up_time"]
    release = platform.freedesktop_os_release()
    assert (system["name"], system["os_version"]) == (release["NAME"], release.get("VERSION_ID"))
    assert system["total_memory"] > system["used_memory"] > 0
    assert system["cpus"] and list(system["cpus"][0]) == ["name", "brand", "vendor_id", "usage", "frequency"]
    assert list(system["process"]) == ["name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read", "run_time"]
    assert system["process"]["memory"] > 0
    assert "lo" in system["networks"]


def test_debug_info_of_a_missing_root(tmp_path):
    from server_fixtures import RunningServer

    missing = RunningServer(tmp_path / "not-yet")
    missing.server.start()
    try:
        info = missing.get("/server/debug-info").json()
        assert (info["disk_usage"], info["working_dir"]) == (0, str(tmp_path / "not-yet"))
    finally:
        missing.server.stop()


def test_shutdown_stops_the_workers_but_keeps_answering(server):
    response = server.put("/server/shutdown")
    assert (response.status_code, response.content) == (200, b"")
    assert server.get("/server/debug-info").status_code == 200
    assert error_of(server.get("/acq/output")) == (408, 13, "timed out while waiting for a response")


def test_two_hundred_concurrent_clients(server):
    import requests

    create(server, "run1")
    write_events(server.root / "run1", [bytes([i]) * 100 for i in range(50)])
    paths = ["/acq/list", "/acq/show?name=run1&len=true", "/acq/event?acquisition=run1&index=7"]

    def client(number):
        with requests.Session() as http:
            results = []
            for round_ in range(3):
                path = paths[(number + round_) % 3]
                response = http.get(server.url(path), timeout=30)
                results.append((path, response.status_code, response.content))
            return results

    with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
        outcomes = [r for rs in pool.map(client, range(200)) for r in rs]
    assert len(outcomes) == 600
    for path, status, content in outcomes:
        assert status == 200, path
        if "event" in path:
            assert content == bytes([7]) * 100
        elif "show" in path:
            assert b'"len":50' in content
        else:
            assert content == b'{"acquisitions":["run1"]}'
    assert server.server.is_running()
