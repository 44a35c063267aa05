"""Run limits on a live server with the simulated board: at a limit the run ends, or goes on in the next
run (NAME-001, ...) with the same metadata and misc data, every event in exactly one run, in order."""

import time

import numpy as np

import velkacq
from conftest import pedestals_bytes
from server_fixtures import server  # noqa: F401
from test_client import rig, wait_for  # noqa: F401
from test_run_switch import send_in_background, stored_raw


def test_rollover_at_10000_events_a_second_splits_the_stream_without_a_loss_or_a_double(server, rig):
    r = rig()
    names = ["scan", "scan-001", "scan-002", "scan-003"]
    with r.client.run("scan", params=r.board.model.params, registers={"gain": 3}, operator="Ada",
                      max_events=2500) as name:
        params = r.board.model.params
        pedestals = pedestals_bytes(np.zeros((params["channels"], 1024, params["samples"]), dtype=np.float32))
        assert server.put("/acq/misc-data", params={"acquisition": name, "type": "pedestals_calibration"},
                          data=pedestals).status_code == 200
        sender, sent = send_in_background(r.board, 10_000, 10_000)
        sender.join()
        runs = [velkacq.Acquisition(server.root / n) for n in names]
        assert wait_for(lambda: [len(acq) for acq in runs] == [2500] * 4), [len(acq) for acq in runs]
        # The fourth run is full: the recording has gone on in the fifth, which the status names.
        assert wait_for(lambda: r.client.output() == "scan-004")
        assert r.client.status()["output"] == "scan-004"
    assert r.client.output() is None
    assert sum((stored_raw(acq) for acq in runs), []) == [e.raw for e in sent]
    assert len(velkacq.Acquisition(server.root / "scan-004")) == 0
    metadata = (server.root / "scan" / "metadata.yml").read_bytes()
    records = {x["name"]: x for x in r.client.runs()}
    for number, n in enumerate(names + ["scan-004"], start=1):
        assert (server.root / n / "metadata.yml").read_bytes() == metadata
        assert (server.root / n / "pedestals_calibration").read_bytes() == pedestals
        record = records[n]
        assert (record["run_number"], record["operator"], record["limits"]["max_events"]) == (number, "Ada", 2500)
        assert (record["events"], record["ended_by"]) == ((2500, "limit") if n in names else (0, "stopped"))
    assert r.client.status()["lost"] == dict.fromkeys(r.client.status()["lost"], 0)


def test_max_bytes_ends_the_run_before_the_event_that_would_pass_it(server, rig):
    r = rig()
    r.client.create("small", r.board.model.params)
    events = r.board.source.take(30)
    size = len(events[0].raw)
    r.client.set_output("small", max_bytes=10 * size + size // 2)
    r.board.send_events(events, rate=10_000)
    assert wait_for(lambda: r.client.status()["lost"]["events_without_output"] == 20), r.client.status()["lost"]
    acq = velkacq.Acquisition(server.root / "small")
    assert stored_raw(acq) == [e.raw for e in events[:10]]
    assert r.client.output() is None
    run = acq.run_info
    assert (run["events"], run["bytes"], run["ended_by"]) == (10, 10 * size, "limit")
    assert not (server.root / "small-001").exists()


def test_max_seconds_ends_a_run_even_without_events(server, rig):
    r = rig()
    r.client.create("timed", r.board.model.params)
    started = time.monotonic()
    r.client.set_output("timed", max_seconds=1)
    assert wait_for(lambda: r.client.output() is None, 5)
    assert time.monotonic() - started >= 1.0
    run = velkacq.Acquisition(server.root / "timed").run_info
    assert (run["ended_by"], run["events"], run["limits"]["max_seconds"]) == ("limit", 0, 1)
    # A later stop does not overwrite why it ended.
    r.client.set_output(None)
    assert velkacq.Acquisition(server.root / "timed").run_info["ended_by"] == "limit"
