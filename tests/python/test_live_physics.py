"""The live spectra, history and metrics, checked against what was sent: histograms equal numpy's over
velkacq's decode of the same events, the saved spectra read back equal, the history and the metrics count
what was stored."""

import socket
import time

import numpy as np
import pytest
import requests

import velkacq
from server_fixtures import server  # noqa: F401
from test_client import rig, wait_for  # noqa: F401

BASELINE = 8


def features(waveform):
    samples = np.asarray(waveform, dtype=np.float64)
    if samples.size == 0:
        return None
    baseline = samples[:BASELINE].sum() / min(BASELINE, samples.size)
    return samples.max() - baseline, (samples - baseline).sum(), int(samples.argmax())


def expected_counts(acq, channel, quantity, edges):
    values = [features(acq[i]["data"][channel]) for i in range(len(acq))]
    index = ("amplitude", "integral", "peak_position").index(quantity)
    counts, _ = np.histogram([v[index] for v in values if v is not None], bins=np.asarray(edges))
    return counts.tolist()


@pytest.mark.parametrize("model", ["brevanv3", "sarnelv1_evalr2", "pelmix_pelm"])
def test_the_spectra_equal_numpy_over_the_decoded_events_and_are_saved_with_the_run(server, rig, model):
    r = rig(model)
    assert server.put("/server/spectra?bins=256&amplitude_low=0&amplitude_high=2048&integral_low=-4096"
                      "&integral_high=65536").status_code == 200
    with r.client.run("spectra", params=r.board.model.params):
        r.board.send(300, rate=3000)
        assert wait_for(lambda: r.stored() == 300)
        assert wait_for(lambda: server.get("/server/spectra").json()["events_histogrammed"] == 300, 5)
        live = server.get("/server/spectra").json()
    assert live["output"] == "spectra" and live["fraction_histogrammed"] == 1.0
    acq = velkacq.Acquisition(server.root / "spectra")
    assert len(live["channels"]) == len(acq[0]["data"])
    for channel in live["channels"]:
        for quantity in ("amplitude", "integral", "peak_position"):
            histogram = channel[quantity]
            assert len(histogram["edges"]) == len(histogram["counts"]) + 1
            assert histogram["counts"] == expected_counts(acq, channel["channel"], quantity, histogram["edges"]), \
                (channel["channel"], quantity)
        assert sum(channel["amplitude"]["counts"]) + channel["amplitude"]["underflow"] + \
            channel["amplitude"]["overflow"] == 300
    assert wait_for(lambda: acq.spectra() is not None, 3)
    saved = acq.spectra()
    assert saved["channels"] == live["channels"] and saved["events_histogrammed"] == 300


def test_settings_that_make_no_histogram_are_refused_and_change_nothing(server):
    before = server.get("/server/spectra").json()["settings"]
    for query in ("bins=0", "bins=4097", "amplitude_low=10&amplitude_high=10", "integral_high=-1e9", "threshold=nan"):
        assert server.put(f"/server/spectra?{query}").status_code == 400, query
    assert server.get("/server/spectra").json()["settings"] == before


def test_the_history_and_the_metrics_count_what_was_stored(server, rig):
    r = rig()
    assert len(r.client.read_registers(["ad0000000010", "ad0000000011"])) == 2
    with r.client.run("counted", params=r.board.model.params):
        r.board.send(500, rate=1000)
        assert wait_for(lambda: r.stored() == 500)
        time.sleep(2.2)  # the last events' second is recorded
        samples = server.get("/server/history?seconds=120").json()["samples"]
        assert r.client.history(120)[:len(samples)] == samples
        metrics = server.get("/metrics")
        stored_bytes = r.client.status()["bytes_stored"]
    assert sum(s["events"] for s in samples) == 500
    assert sum(s["bytes"] for s in samples) == stored_bytes > 0
    assert all(s["free_bytes"] > 0 and set(s["lost"]) >= {"kernel_receive_drops"} for s in samples)
    assert [b["time"] - a["time"] for a, b in zip(samples, samples[1:])] == [1] * (len(samples) - 1)
    assert metrics.headers["content-type"].startswith("text/plain; version=0.0.4")
    lines = dict(line.rsplit(" ", 1) for line in metrics.text.splitlines() if not line.startswith("#"))
    assert lines["velkdaq_events_stored_total"] == "500"
    assert lines['velkdaq_lost_total{cause="malformed_datagrams"}'] == "0"
    assert lines['velkdaq_register_reads_total{outcome="answered"}'] == "2"
    assert lines['velkdaq_register_reads_total{outcome="timed_out"}'] == "0"
    assert "# TYPE velkdaq_events_stored_total counter" in metrics.text


def test_the_metrics_are_behind_the_same_access_rules(tmp_path):
    import velkdaq_core
    from server_fixtures import free_port
    port = free_port()
    guarded = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path), token="metrics-token-0123")
    guarded.start()
    try:
        url = f"http://127.0.0.1:{port}/metrics"
        assert requests.get(url, timeout=10).status_code == 401
        assert requests.get(url, headers={"Authorization": "Bearer metrics-token-0123"}, timeout=10).status_code == 200
    finally:
        guarded.stop()


def open_stream(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(b"GET /server/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return connection


def first_event(connection):
    """The status line and the first event's name of a stream."""
    received = b""
    while True:
        head, separator, body = received.partition(b"\r\n\r\n")
        if separator and (not head.startswith(b"HTTP/1.1 200") or b"\n\n" in body):
            return int(head.split(b" ", 2)[1]), body.split(b"\n", 1)[0] if b"\n\n" in body else None
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("the stream ended before its first event")
        received += chunk


def test_streams_beside_a_recording_share_one_status_and_a_closed_one_frees_its_slot_at_once(server, rig):
    r = rig()
    streams = [open_stream(server.port) for _ in range(64)]
    try:
        with r.client.run("watched", params=r.board.model.params):
            r.board.send(200, rate=2000)
            assert [first_event(s) for s in streams] == [(200, b"event: status")] * 64
            refused = open_stream(server.port)
            status, _ = first_event(refused)
            refused.close()
            assert status == 503
            for _ in range(20):  # a slot is free as soon as the server sees its client close, every time
                streams.pop().close()
                started = time.monotonic()
                while True:
                    replacement = open_stream(server.port)
                    if first_event(replacement)[0] == 200:
                        break
                    replacement.close()
                    time.sleep(0.01)
                assert time.monotonic() - started < 0.5
                streams.append(replacement)
            assert wait_for(lambda: r.stored() == 200)
    finally:
        for s in streams:
            s.close()
