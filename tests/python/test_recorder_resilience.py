"""The server as a recorder under trouble, against simulated boards on loopback: foreign datagrams, stray
short datagrams, a board that stops reading, a disconnect while reads wait, the output acquisition moved
or deleted while it records, and a flood of answers."""

import os
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests

import velkacq
from board_sim import DATA_FORMAT, HEADER, PtyBoard, UdpBoard, answer_for, event_bytes
from server_fixtures import free_port, server  # noqa: F401
from test_board_link import METADATA, board, connect_udp, error_of, eventually, free_port_udp, read_raw  # noqa: F401


def stored(root, name):
    acquisition = velkacq.Acquisition(str(root / name))
    return [acquisition.raw_event(i)["rawdata"] for i in range(len(acquisition))]


def start_recording(server, name):
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.post(f"/acq?name={name}", json={"metadata": METADATA}).status_code == 200
    assert server.put(f"/acq/output?name={name}").status_code == 200


def send_events(board, receiver, events):
    for n, event in enumerate(events):
        board.send(event, receiver)
        if n % 50 == 49:
            time.sleep(0.005)


def test_datagrams_from_another_sender_during_a_reconnect_are_never_recorded(server, board):
    receiver = connect_udp(server, board)
    start_recording(server, "run")
    host, port = receiver.rsplit(":", 1)
    flooding = threading.Event()
    flooding.set()

    def flood():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as foreign:
            n = 0
            while flooding.is_set():
                foreign.sendto(HEADER + event_bytes(100_000 + n % 50), (host, int(port)))
                n += 1

    sender = threading.Thread(target=flood)
    sender.start()
    try:
        for _ in range(3):
            again = server.put(f"/connection/udp?board={board.address}&receiver={receiver}")
            assert again.status_code == 200
            time.sleep(0.05)
    finally:
        flooding.clear()
        sender.join()
    events = [event_bytes(n) for n in range(50)]
    send_events(board, receiver, events)
    assert eventually(lambda: len(stored(server.root, "run")) >= len(events))
    time.sleep(0.1)
    assert stored(server.root, "run") == events


@pytest.mark.parametrize("length", [0, 1, 16])
def test_a_short_datagram_is_dropped_and_the_recording_goes_on(server, board, length):
    receiver = connect_udp(server, board)
    start_recording(server, "run")
    events = [event_bytes(n) for n in range(20)]
    send_events(board, receiver, events[:10])
    board.send_datagram(bytes(range(length)), receiver)
    send_events(board, receiver, events[10:])
    assert eventually(lambda: len(stored(server.root, "run")) == len(events))
    assert stored(server.root, "run") == events
    assert server.get("/connection/info").json()["connected"] is True


def test_a_disconnect_ends_waiting_reads_and_frees_the_receiver_at_once(server):
    quiet = UdpBoard(answering=False)
    try:
        receiver = connect_udp(server, quiet)
        assert server.put(DATA_FORMAT).status_code == 200
        reads = []
        # 100 unanswered reads wait 5 s unless the disconnect ends them.
        reader = threading.Thread(target=lambda: reads.append(read_raw(server, ["ad000000%04x" % n for n in range(100)])))
        reader.start()
        quiet.wait_for_commands(100)
        assert server.put("/connection/disconnect").status_code == 200
        reader.join(3)
        assert not reader.is_alive()
        assert error_of(reads[0]) == (408, "timed out while waiting for a response")
        again = server.put(f"/connection/udp?board={quiet.address}&receiver={receiver}")
        assert (again.status_code, again.json()) == (200, None)
    finally:
        quiet.close()


def test_a_serial_peer_that_stops_reading_holds_neither_the_server_nor_the_link(server):
    pty = PtyBoard()
    try:
        assert server.put(f"/connection/serial?port={pty.port}&timeout_ms=18446744073709551615").status_code == 200
        # Nobody reads the far end: the terminal's buffer fills and every write waits for room.
        stalled = []
        big = {"packages": ["00" * 65536]}
        writers = [threading.Thread(target=lambda: stalled.append(server.put("/board/raw", json=big)))
                   for _ in range(3)]
        readers = [threading.Thread(target=lambda: stalled.append(read_raw(server, ["ad000000" + "00" * 65536])))
                   for _ in range(8)]
        for thread in writers + readers:
            thread.start()
        time.sleep(0.5)
        # Files, the link's description and the disconnect are served while the board stalls.
        quick = requests.Session()
        assert quick.get(server.url("/acq/list"), timeout=2).status_code == 200
        assert quick.get(server.url("/connection/info"), timeout=2).json()["connected"] is True
        assert quick.put(server.url("/connection/disconnect"), timeout=3).status_code == 200
        assert quick.get(server.url("/connection/info"), timeout=2).json()["connected"] is False
        for thread in writers + readers:
            thread.join(8)
            assert not thread.is_alive()
        assert all(response.status_code in (408, 409, 500) for response in stalled)
    finally:
        pty.close()


def test_moving_the_output_keeps_recording_into_the_moved_acquisition(server, board):
    receiver = connect_udp(server, board)
    start_recording(server, "run")
    events = [event_bytes(n) for n in range(60)]
    send_events(board, receiver, events[:20])
    assert eventually(lambda: len(stored(server.root, "run")) == 20)
    assert server.put("/acq/move?source_name=run&dest_name=moved").json() is None
    assert server.get("/acq/output").json() == {"name": "moved"}
    assert server.post("/acq?name=run", json={"metadata": METADATA}).status_code == 200
    send_events(board, receiver, events[20:])
    assert eventually(lambda: len(stored(server.root, "moved")) == len(events))
    assert stored(server.root, "moved") == events
    assert stored(server.root, "run") == []
    assert not (server.root / "run" / "0.bin").exists()


def test_deleting_the_output_stops_the_recording_before_the_files_go(server, board):
    receiver = connect_udp(server, board)
    start_recording(server, "run")
    send_events(board, receiver, [event_bytes(n) for n in range(20)])
    assert eventually(lambda: len(stored(server.root, "run")) == 20)
    assert server.delete("/acq?name=run").json() is None
    assert server.get("/acq/output").json() == {"name": None}
    send_events(board, receiver, [event_bytes(n) for n in range(20, 40)])
    time.sleep(0.2)
    assert not (server.root / "run").exists()
    assert server.get("/acq/list").json() == {"acquisitions": []}


def log_bytes(log_home):
    logs = log_home / "Velk Labs" / "logs"
    return sum(path.stat().st_size for path in logs.iterdir()) if logs.exists() else 0


def test_a_flood_of_answers_writes_a_bounded_log(tmp_path):
    port = free_port()
    console = tmp_path / "console.log"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    with open(console, "wb") as out:
        process = subprocess.Popen([sys.executable, "-m", "velkdaq_core", "--port", str(port), "--output",
                                    str(tmp_path / "acq")], env=env, stdout=out, stderr=out)
    board = UdpBoard(answering=False)
    try:
        base = f"http://127.0.0.1:{port}"
        end = time.monotonic() + 30
        while True:
            try:
                requests.get(base + "/acq/list", timeout=1)
                break
            except requests.RequestException:
                assert time.monotonic() < end, "server did not come up"
                time.sleep(0.05)
        receiver = f"127.0.0.1:{free_port_udp()}"
        assert requests.put(f"{base}/connection/udp?board={board.address}&receiver={receiver}", timeout=5).ok
        assert requests.put(base + DATA_FORMAT, timeout=5).ok
        before = log_bytes(tmp_path / "data") + console.stat().st_size
        # About 1.2 million answers in 3 s, 100 to a datagram.
        answers = b"".join(answer_for(bytes([0xAD, 0, n >> 8, n & 0xFF, 0, 1])) for n in range(100))
        host, receiver_port = receiver.rsplit(":", 1)
        deadline = time.monotonic() + 3
        sent = 0
        while time.monotonic() < deadline:
            board.sock.sendto(HEADER + answers, (host, int(receiver_port)))
            sent += 100
        # The server still answers at once after the flood.
        assert requests.get(base + "/acq/list", timeout=5).ok
        time.sleep(0.5)
        grown = log_bytes(tmp_path / "data") + console.stat().st_size - before
        assert sent > 100_000
        assert grown < 200_000, f"{grown} bytes of log for {sent} answers"
    finally:
        board.close()
        process.kill()
        process.wait()
