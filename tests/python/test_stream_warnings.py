"""The stream warnings of the status on a live server fed by the simulated board: each raised within a few
seconds of its cause with a text naming it, gone once the cause is mended, and logged once at WARN per
episode."""

import threading
import time
from pathlib import Path

import pytest

from server_fixtures import interrupt_command_line, start_command_line
from test_client import free_udp_address, wait_for
from velkdaq_core import Client
from velkdaq_core.simulate import SimulatedBoard
from velkdaq_core.simulated_events import MODELS


class LoggedRig:
    """A command-line server (its log in files under tmp_path), a client and a simulated board of `model`
    linked to it; `feed` sends events in the background until `starve` or `close`."""

    def __init__(self, tmp_path, model="brevanv3"):
        self.tmp_path = tmp_path
        self.process, port = start_command_line(tmp_path, "--no-token")
        self.client = Client(f"http://127.0.0.1:{port}")
        receiver = free_udp_address()
        self.board = SimulatedBoard(model, receiver)
        self.client.connect_udp(board=self.board.address, receiver=receiver)
        self._stop, self._feeder = threading.Event(), None

    def feed(self, rate=2000):
        self._stop.clear()
        self._feeder = threading.Thread(target=self.board.send, args=(None, rate, self._stop, False), daemon=True)
        self._feeder.start()

    def starve(self):
        if self._feeder:
            self._stop.set()
            self._feeder.join(10)
            self._feeder = None

    def warning(self, kind):
        return next((w for w in self.client.status()["warnings"] if w["kind"] == kind), None)

    def raised_within(self, kind, seconds):
        return wait_for(lambda: self.warning(kind) is not None, seconds)

    def cleared_within(self, kind, seconds):
        return wait_for(lambda: self.warning(kind) is None, seconds)

    def close(self):
        """Stops everything; the WARN records of the server's log."""
        self.starve()
        self.board.close()
        self.client.close()
        code, output = interrupt_command_line(self.process)
        assert code == 0, output
        logs = Path(self.tmp_path) / "data" / "Velk Labs" / "logs"
        text = "".join(log.read_text() for log in logs.iterdir())
        return [line for line in text.splitlines() if "Z warning " in line]


@pytest.fixture
def logged_rig(tmp_path):
    made = []

    def make(model="brevanv3"):
        made.append(LoggedRig(tmp_path, model))
        return made[-1]

    yield make
    for rig in made:
        if rig.process.poll() is None:
            rig.close()


def warned(lines, kind):
    return [line for line in lines if f"{kind}: " in line]


def test_bytes_that_never_make_an_event_are_a_warning_naming_the_stop_word_until_it_is_mended(logged_rig):
    r = logged_rig()
    model = MODELS["brevanv3"]
    r.client.set_data_format(model.name, "deadbeef", model.data_format["answers"])
    with r.client.run("run1", params=model.params):
        r.feed()
        started = time.monotonic()
        assert r.raised_within("no_events_cut", 4), r.client.status()
        assert time.monotonic() - started < 4
        warning = r.warning("no_events_cut")
        assert "event stop word 0xdeadbeef" in warning["text"] and "bytes wait" in warning["text"], warning
        assert warning["since"].endswith("Z") and warning["count"] >= 1
        assert r.client.status()["events_stored"] == 0
        r.client.set_data_format(**model.data_format)
        assert r.cleared_within("no_events_cut", 3), r.client.status()
        assert wait_for(lambda: r.client.status()["events_stored"] > 0)
        # The second it was raised in shows it in the history, however short the episode.
        history = lambda: r.client._call("GET", "/server/history", {"seconds": 60})["samples"]
        assert wait_for(lambda: any("no_events_cut" in s["warnings"] for s in history()), 3), history()
        assert history()[0]["warnings"] == []
    lines = r.close()
    assert len(warned(lines, "no_events_cut")) == 1, lines
    assert "0xdeadbeef" in warned(lines, "no_events_cut")[0]


def test_a_data_format_of_another_model_than_the_output_is_a_warning_until_they_agree(logged_rig):
    r = logged_rig("pelmix_pelm")
    params = dict(MODELS["pelmix_pelm"].params, model="pelmix_tisk")
    r.client.set_data_format(**MODELS["pelmix_pelm"].data_format)
    with r.client.run("run1", params=params):
        assert r.raised_within("model_mismatch", 3), r.client.status()
        text = r.warning("model_mismatch")["text"]
        assert "pelmix_pelm" in text and "pelmix_tisk" in text and "run1" in text, text
        r.client.set_data_format(**MODELS["pelmix_tisk"].data_format)
        assert r.cleared_within("model_mismatch", 3), r.client.status()
    lines = r.close()
    assert len(warned(lines, "model_mismatch")) == 1, lines


def test_no_data_while_recording_is_a_warning_after_the_seconds_set_once_per_quiet_spell(logged_rig):
    r = logged_rig()
    model = MODELS["brevanv3"]
    r.client.set_data_format(**model.data_format)
    assert r.client._call("PUT", "/server/diagnostics", {"no_data_seconds": 1}) == {"no_data_seconds": 1}
    for bad in ["0", "86401", "ten"]:
        with pytest.raises(Exception):
            r.client._call("PUT", "/server/diagnostics", {"no_data_seconds": bad})
    assert r.client._call("GET", "/server/diagnostics") == {"no_data_seconds": 1}
    # Not recording: a quiet board is no fault.
    time.sleep(1.6)
    assert r.warning("no_data") is None
    with r.client.run("run1", params=model.params):
        assert r.raised_within("no_data", 3), r.client.status()
        assert "No data from the board" in r.warning("no_data")["text"]
        r.feed()
        assert r.cleared_within("no_data", 3), r.client.status()
        r.starve()
        assert r.raised_within("no_data", 3), r.client.status()
    assert r.cleared_within("no_data", 3), r.client.status()
    lines = r.close()
    assert len(warned(lines, "no_data")) == 2, lines


@pytest.mark.parametrize("model, wrong", [("brevanv3", {"samples": 32}), ("tiskv3", {"samples": 48})])
def test_stored_events_that_do_not_decode_are_a_warning_naming_the_model_and_lengths_until_they_do(
        logged_rig, model, wrong):
    r = logged_rig(model)
    r.client.set_data_format(**MODELS[model].data_format)
    r.feed(rate=500)
    with r.client.run("wrong", params=dict(MODELS[model].params, **wrong)):
        assert r.raised_within("events_do_not_decode", 3), r.client.status()
        text = r.warning("events_do_not_decode")["text"]
        assert f"expected an event of {model} with channels=4, windows=64, samples={wrong['samples']}" in text, text
        assert "unexpected length of data: actual length " in text, text
    with r.client.run("right", params=MODELS[model].params):
        assert r.cleared_within("events_do_not_decode", 3), r.client.status()
        assert wait_for(lambda: r.client.status()["events_stored"] > 0)
    lines = r.close()
    assert len(warned(lines, "events_do_not_decode")) == 1, lines
