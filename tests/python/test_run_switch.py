"""Runs switched while the board sends at 10,000 events/s: every event lands in exactly one run, in the
order sent."""

import threading
import time

import numpy as np

import velkacq
from server_fixtures import server  # noqa: F401
from test_client import rig, wait_for  # noqa: F401


def stored_raw(acq):
    """The raw bytes of every event of `acq`, in order."""
    if len(acq) == 0:
        return []
    data, offsets = acq.raw_events(range(len(acq)))
    data, offsets = bytes(np.asarray(data)), list(np.asarray(offsets))
    return [data[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]


def send_in_background(board, count, rate):
    """Starts sending `count` events at `rate` a second; the thread and the events it sends."""
    events = board.source.take(count)
    sender = threading.Thread(target=board.send_events, args=(events, rate))
    sender.start()
    return sender, events


def test_run_switches_while_the_board_sends_lose_nothing(server, rig):
    r = rig()
    names = ["switch%d" % i for i in range(6)]
    for name in names:
        r.client.create(name, r.board.model.params)
    r.client.set_output(names[0])
    sender, sent = send_in_background(r.board, 15_000, 10_000)
    for name in names[1:]:
        time.sleep(0.2)
        r.client.set_output(name)
    sender.join()
    runs = [velkacq.Acquisition(server.root / name) for name in names]
    assert wait_for(lambda: sum(len(acq) for acq in runs) == len(sent)), [len(acq) for acq in runs]
    r.client.set_output(None)
    stored = [stored_raw(acq) for acq in runs]
    assert all(len(events) > 0 for events in stored), [len(events) for events in stored]
    assert sum(stored, []) == [e.raw for e in sent]
    assert r.client.status()["lost"] == dict.fromkeys(r.client.status()["lost"], 0)


def test_events_received_without_an_output_are_dropped_and_counted(server, rig):
    r = rig()
    r.client.create("late", r.board.model.params)
    r.board.send(50)
    assert wait_for(lambda: r.client.status()["lost"]["events_without_output"] == 50)
    r.client.set_output("late")
    sent = r.board.send(20)
    acq = velkacq.Acquisition(server.root / "late")
    assert wait_for(lambda: len(acq) == 20)
    r.client.set_output(None)
    assert stored_raw(acq) == [e.raw for e in sent]
