"""Run records on a live server with the simulated board: written when a run starts, refreshed while it
records, finished with why it ended (stopped, shutdown), left as unknown by a killed server; listed by
GET /acq/runs and read by velkacq's run_info."""

import datetime
import os
import signal
import threading

import pytest
import requests
import yaml

import velkacq
import velkdaq_core
from server_fixtures import RunningServer, server, start_command_line  # noqa: F401
from test_client import Rig, rig, wait_for  # noqa: F401
from velkdaq_core import Client
from velkdaq_core.simulated_events import MODELS

PARAMS = dict(MODELS["brevanv3"].params)
METADATA = yaml.safe_dump({"params": PARAMS, "registers": {}})

NO_LOSS = {"bytes_before_data_format": 0, "events_without_output": 0, "malformed_datagrams": 0,
           "oversize_packages": 0, "oversize_bytes": 0, "events_dropped_by_storage": 0, "kernel_receive_drops": 0}


def utc(text):
    assert text.endswith("Z"), text
    return datetime.datetime.fromisoformat(text[:-1]).replace(tzinfo=datetime.timezone.utc)


def test_a_stopped_run_keeps_who_when_what_and_why(server, rig):
    r = rig()
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    with r.client.run("first", params=r.board.model.params, operator="Ada", comment="pedestal scan"):
        assert velkacq.Acquisition(server.root / "first").run_info["ended_by"] == "unknown"
        sent = r.board.send(100)
        assert wait_for(lambda: r.stored() == 100)
    after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    run = velkacq.Acquisition(server.root / "first").run_info
    assert {k: run[k] for k in ("run_number", "name", "operator", "comment", "events", "bytes", "lost", "ended_by")} == {
        "run_number": 1, "name": "first", "operator": "Ada", "comment": "pedestal scan", "events": 100,
        "bytes": sum(len(e.raw) for e in sent), "lost": NO_LOSS, "ended_by": "stopped"}
    assert before < utc(run["started_at"]) <= utc(run["stopped_at"]) < after
    assert run["data_format"]["model"] == r.board.model.data_format["model"]
    info = run["link"]["info"]
    assert run["link"]["kind"] == "udp" and "%s:%d" % (info["board_ip"], info["board_port"]) == r.board.address
    assert run["server_version"] == velkdaq_core.__version__
    assert run["limits"] == {"max_events": None, "max_bytes": None, "max_seconds": None, "rollover": False}


def test_runs_are_numbered_on_and_listed_and_a_switch_ends_the_old_one(server, rig):
    r = rig()
    for name in ("one", "two", "three"):
        r.client.create(name, r.board.model.params)
    r.client.set_output("one")
    r.board.send(10)
    assert wait_for(lambda: r.stored() == 10)
    r.client.set_output("two")
    r.board.send(20)
    assert wait_for(lambda: r.stored() == 20)
    r.client.set_output(None)
    # Losses count only what happened during the run.
    r.board.send(5)
    assert wait_for(lambda: r.client.status()["lost"]["events_without_output"] == 5)
    r.client.set_output("three")
    r.client.set_output(None)
    runs = r.client.runs()
    assert [(x["run_number"], x["name"], x["events"], x["ended_by"]) for x in runs] == [
        (1, "one", 10, "stopped"), (2, "two", 20, "stopped"), (3, "three", 0, "stopped")]
    assert all(x["lost"] == NO_LOSS for x in runs)
    assert velkacq.Acquisition(server.root / "two").run_info == runs[1]


def test_a_run_moved_while_recording_keeps_one_record_under_its_new_name(server, rig):
    r = rig()
    with r.client.run("before", params=r.board.model.params):
        r.board.send(10)
        assert wait_for(lambda: r.stored() == 10)
        assert r.client._call("PUT", "/acq/move", {"source_name": "before", "dest_name": "after"}) is None
        r.client.set_output(None)
    assert [(x["name"], x["events"], x["ended_by"]) for x in r.client.runs()] == [("after", 10, "stopped")]


def test_a_server_shut_down_while_recording_ends_the_run_as_shutdown(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    running = RunningServer(root)
    running.server.start()
    try:
        r = Rig(running, "brevanv3")
        r.client.create("night", r.board.model.params)
        r.client.set_output("night")
        r.board.send(30)
        assert wait_for(lambda: r.stored() == 30)
    finally:
        running.server.stop()
        r.close()
    run = velkacq.Acquisition(root / "night").run_info
    assert (run["ended_by"], run["events"]) == ("shutdown", 30) and run["stopped_at"] is not None


def drain(process):
    """Reads what the server prints, lest a full pipe stop it."""
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()


def test_a_killed_server_leaves_its_run_unknown_with_the_counts_of_the_last_refresh(tmp_path):
    root = tmp_path / "new" / "acq"
    process, port = start_command_line(tmp_path)
    drain(process)
    try:
        client = Rig(type("Base", (), {"base": f"http://127.0.0.1:{port}"}), "brevanv3")
        client.client.create("crash", client.board.model.params)
        client.client.set_output("crash", operator="Ada")
        client.board.send(40)
        acq = velkacq.Acquisition(root / "crash")
        assert wait_for(lambda: (acq.run_info or {}).get("events") == 40)
        client.board.send(25)
        assert wait_for(lambda: client.stored() == 65)
        process.send_signal(signal.SIGKILL)
        process.wait(10)
    finally:
        process.kill()
        client.close()
    run = acq.run_info
    assert (run["ended_by"], run["stopped_at"], run["operator"]) == ("unknown", None, "Ada")
    # Refreshed every 2 s: the kill came within the refresh after the first 40.
    assert run["events"] in (40, 65)
    assert len(acq) == 65
    assert [name for name in os.listdir(root / "crash") if name.endswith(".json")] == ["run.json"]
    # The run number is counted on after a restart.
    process, port = start_command_line(tmp_path)
    drain(process)
    try:
        with Client(f"http://127.0.0.1:{port}") as again:
            again.create("after", PARAMS)
            again.set_output("after")
            again.set_output(None)
            assert [x["run_number"] for x in again.runs()] == [1, 2]
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(30)


@pytest.mark.parametrize("query", [
    {"name": "bad", "max_events": "0"}, {"name": "bad", "max_bytes": "-1"}, {"name": "bad", "max_seconds": "soon"},
    {"name": "bad", "max_events": "1.5"}, {"name": "bad", "rollover": "yes"}, {"max_events": "10"},
    {"operator": "Ada"}, {"name": "bad", "comment": "x" * 5000},
])
def test_bad_limits_are_refused_and_change_nothing(server, query):
    assert server.post("/acq", params={"name": "bad"}, json={"metadata": METADATA}).status_code == 200
    response = server.put("/acq/output", params=query)
    assert response.status_code == 400, response.text
    assert server.get("/acq/output").json()["name"] is None
    assert not (server.root / "bad" / "run.json").exists()


def test_run_info_is_none_without_a_record(server):
    assert server.post("/acq", params={"name": "plain"}, json={"metadata": METADATA}).status_code == 200
    assert velkacq.Acquisition(server.root / "plain").run_info is None
    assert requests.get(server.url("/acq/runs"), timeout=10).json() == {"runs": []}
