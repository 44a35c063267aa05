"""The server as a hardware server: links to simulated boards on loopback (UDP, a pseudo-terminal, the
simulated D2XX library), raw commands, register reads and recording."""

import ctypes
import os
import socket
import time
from pathlib import Path

import pytest

import velkacq
from board_sim import DATA_FORMAT, PtyBoard, UdpBoard, event_bytes
from server_fixtures import RunningServer, free_port, server  # noqa: F401

METADATA = "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n"


def error_of(response):
    return response.status_code, response.json()["message"]


def eventually(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


@pytest.fixture
def board():
    simulated = UdpBoard()
    yield simulated
    simulated.close()


def connect_udp(server, board):
    receiver = f"127.0.0.1:{free_port_udp()}"
    response = server.put(f"/connection/udp?board={board.address}&receiver={receiver}")
    assert (response.status_code, response.json()) == (200, None)
    return receiver


def free_port_udp():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_raw(server, packages):
    return server.get("/board/raw", json={"packages": packages})


def test_a_recorded_burst_is_stored_byte_exact_and_in_order(server, board):
    receiver = connect_udp(server, board)
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.post("/acq?name=burst", json={"metadata": METADATA}).status_code == 200
    assert server.put("/acq/output?name=burst").status_code == 200
    events = [event_bytes(n) for n in range(300)]
    for n, event in enumerate(events):
        board.send(event, receiver)
        if n % 50 == 49:
            time.sleep(0.005)
    acquisition = velkacq.Acquisition(str(server.root / "burst"))
    assert eventually(lambda: len(velkacq.Acquisition(str(server.root / "burst"))) == len(events))
    acquisition = velkacq.Acquisition(str(server.root / "burst"))
    stored = [acquisition.raw_event(i)["rawdata"] for i in range(len(events))]
    assert stored == events


def sizes(server, name):
    shown = server.get("/acq/show", params={"name": name, "total_size": "true", "allocated_size": "true"}).json()
    return shown["total_size"], shown["allocated_size"]


def test_the_allocated_size_counts_blocks_on_disk_not_a_chunks_preallocated_length(server, board):
    receiver = connect_udp(server, board)
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.post("/acq?name=run1", json={"metadata": METADATA}).status_code == 200
    apparent, allocated = sizes(server, "run1")
    assert apparent == len(METADATA) and allocated >= apparent  # a small file takes a whole block
    assert server.put("/acq/output?name=run1").status_code == 200
    for n in range(200):
        board.send(event_bytes(n), receiver)
    assert eventually(lambda: len(velkacq.Acquisition(str(server.root / "run1"))) == 200)
    # The chunk's file has its preallocated length at once; blocks are taken only as events are written.
    apparent, allocated = sizes(server, "run1")
    assert apparent > 100_000_000 and 200 * 1024 <= allocated < 10_000_000, (apparent, allocated)
    files = [f for f in (server.root / "run1").rglob("*") if f.is_file()]
    assert (apparent, allocated) == (sum(f.stat().st_size for f in files), sum(f.stat().st_blocks * 512 for f in files))


@pytest.mark.parametrize("shuffle_batch", [0, 8])
def test_register_reads_return_answers_in_command_order(server, shuffle_batch):
    board = UdpBoard(shuffle_batch=shuffle_batch)
    try:
        connect_udp(server, board)
        assert server.put(DATA_FORMAT).status_code == 200
        commands = ["AD000000%04X" % register for register in range(8)]
        response = read_raw(server, commands)
        assert response.status_code == 200
        answers = response.json()["packages"]
        assert [answer[12:16] for answer in answers] == ["%04x" % register for register in range(8)]
        written = board.wait_for_commands(8)
        ids = [command[2:4] for command in written]
        assert [bytes.fromhex(answer)[4:6] for answer in answers] == ids
        assert all(answer == answer.lower() for answer in answers)
        assert len(set(ids)) == 8 and b"\0\0" not in ids
    finally:
        board.close()


def test_a_read_without_answer_times_out_and_without_link_is_refused(server):
    quiet = UdpBoard(answering=False)
    try:
        assert error_of(read_raw(server, ["ad00000001"])) == (409, "there is no connection")
        connect_udp(server, quiet)
        assert server.put(DATA_FORMAT).status_code == 200
        assert error_of(read_raw(server, ["ad00000001"])) == (408, "timed out while waiting for a response")
        empty = read_raw(server, [])
        assert (empty.status_code, empty.json()) == (200, {"packages": []})
    finally:
        quiet.close()


def test_write_sends_every_command_in_order(server, board):
    empty = server.put("/board/raw", json={"packages": []})
    assert (empty.status_code, empty.json()) == (200, None)
    assert error_of(server.put("/board/raw", json={"packages": ["0102"]})) == (409, "there is no connection")
    connect_udp(server, board)
    response = server.put("/board/raw", json={"packages": ["0102", "A0B1C2", ""]})
    assert (response.status_code, response.json()) == (200, None)
    assert board.wait_for_commands(3) == [b"\x01\x02", b"\xa0\xb1\xc2", b""]


def test_connection_info_list_clear_and_disconnect(server, board):
    info = server.get("/connection/info")
    assert info.json() == {"connected": False, "connection_type": None, "connection_info": None, "reader_running": False,
                           "reader_end": None}
    assert error_of(server.put("/connection/clear")) == (409, "there is no connection")
    receiver = connect_udp(server, board)
    info = server.get("/connection/info").json()
    assert info["connected"] is True and info["connection_type"] == "udp"
    assert info["connection_info"] == {"board_ip": "127.0.0.1", "board_port": int(board.address.split(":")[1]),
                                       "receiver_ip": "127.0.0.1", "receiver_port": int(receiver.split(":")[1])}
    assert isinstance(server.get("/connection/list").json()["devices"], list)
    assert error_of(server.put("/connection/clear")) == (412, "workers were not started")
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.put("/connection/clear").status_code == 200
    for _ in range(2):
        response = server.put("/connection/disconnect")
        assert (response.status_code, response.json()) == (200, None)
    assert server.get("/connection/info").json()["connected"] is False


def test_reconnecting_with_the_same_receiver_rebinds_it(server, board):
    receiver = connect_udp(server, board)
    again = server.put(f"/connection/udp?board={board.address}&receiver={receiver}")
    assert again.status_code == 200
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
        other.bind(("127.0.0.1", 0))
        taken = "127.0.0.1:%d" % other.getsockname()[1]
        refused = server.put(f"/connection/udp?board={board.address}&receiver={taken}")
        assert error_of(refused) == (400, "failed to open a connection")
        # The system's reason, then what to do.
        assert refused.json()["detail"] == (
            f"receiver {taken}: Address already in use (os error 98); another program may hold the port: give a"
            " free one")
    info = server.get("/connection/info").json()["connection_info"]
    assert info["receiver_port"] == int(receiver.split(":")[1])


def test_a_header_only_datagram_does_not_end_the_link(server, board):
    receiver = connect_udp(server, board)
    assert server.put(DATA_FORMAT).status_code == 200
    board.send_datagram(bytes(16), receiver)
    assert server.get("/connection/info").json()["connected"] is True
    assert server.put("/connection/disconnect").status_code == 200


BAD_INPUTS = [
    ("put", "/connection/udp?board=localhost:1&receiver=127.0.0.1:0", None, 400, "invalid arguments"),
    ("put", "/connection/udp?board=127.0.0.1:70000&receiver=127.0.0.1:0", None, 400, "invalid arguments"),
    ("put", "/connection/udp?board=127.0.0.1&receiver=127.0.0.1:0", None, 400, "invalid arguments"),
    ("put", "/connection/udp?board=::1:5&receiver=127.0.0.1:0", None, 400, "invalid arguments"),
    ("put", "/connection/udp?board=127.0.0.1:5", None, 400, None),
    ("put", "/connection/serial", None, 409, "invalid connection type"),
    ("put", "/connection/serial?port=/nonexistent/tty", None, 400, "failed to open a connection"),
    ("put", "/connection/serial?port=", None, 400, "invalid arguments"),
    ("put", "/connection/serial?baud_rate=fast", None, 400, None),
    ("put", "/connection/serial?timeout_ms=-1", None, 400, None),
    ("put", "/connection/d2xx", None, 409, "there is no connection"),
    ("put", "/connection/d2xx?serial_number=%01", None, 400, "invalid arguments"),
    ("put", "/connection/d2xx?serial_number=SIM%0042", None, 400, "failed to open a connection"),
    ("put", "/connection/serial?port=/dev/tty%00", None, 400, "failed to open a connection"),
    ("put", "/connection/d3xx?serial_number=%00", None, 400, "failed to open a connection"),
    ("put", "/connection/d2xx?read_timeout_ms=5", None, 400, "invalid arguments"),
    ("put", "/connection/d2xx?read_timeout_ms=5&write_timeout_ms=99999999999", None, 409, "there is no connection"),
    ("put", "/connection/d2xx?read_timeout_ms=5&write_timeout_ms=18446744073709551616", None, 400, None),
    ("put", "/connection/d2xx?rts_cts=256", None, 400, None),
    ("put", "/connection/serial?baud_rate=4294967296", None, 400, None),
    ("put", "/connection/d3xx", None, 409, "there is no connection"),
    ("put", "/connection/d3xx?serial_number=FT601", None, 400, "failed to open a connection"),
    ("put", "/board/raw", {"packages": ["0g"]}, 400, "invalid arguments"),
    ("put", "/board/raw", {"packages": ["abc"]}, 400, "invalid arguments"),
    ("get", "/board/raw", {"packages": ["ad000000", "zz"]}, 400, "invalid arguments"),
    ("get", "/board/raw", {"packages": ["ad000000"] * 65536}, 400, "invalid arguments"),
    ("get", "/board/raw", {"packages": ["00"] * 65536}, 400, "invalid arguments"),
    ("put", "/board/raw", {"packages": "00"}, 422, None),
]


@pytest.mark.parametrize("method, path, body, status, message", BAD_INPUTS)
def test_bad_input_is_answered_and_sends_nothing(server, board, method, path, body, status, message):
    response = getattr(server, method)(path, json=body) if body is not None else getattr(server, method)(path)
    assert response.status_code == status
    if message is not None:
        assert response.json()["message"] == message
    else:
        assert response.headers["content-type"].startswith("text/plain")
    assert board.commands == []


def test_bad_input_on_an_open_link_sends_nothing(server, board):
    connect_udp(server, board)
    assert server.put("/board/raw", json={"packages": ["0102", "xyz"]}).status_code == 400
    assert read_raw(server, ["ad000000", "0"]).status_code == 400
    assert server.put("/board/raw", json={"packages": ["ff"]}).status_code == 200
    assert board.wait_for_commands(1) == [b"\xff"]


def test_serial_link_over_a_pseudo_terminal(server):
    pty = PtyBoard()
    try:
        response = server.put(f"/connection/serial?port={pty.port}&baud_rate=9600")
        assert (response.status_code, response.json()) == (200, None)
        info = server.get("/connection/info").json()
        assert info["connection_type"] == "serial"
        assert info["connection_info"] == {"port": pty.port, "baud_rate": 9600, "rts_cts": False}
        assert server.put("/connection/serial?rts_cts=2&timeout_ms=100&baud_rate=19200").status_code == 200
        assert server.put("/connection/serial?timeout_ms=18446744073709551615").status_code == 200
        assert server.put("/connection/serial?timeout_ms=100").status_code == 200
        assert server.get("/connection/info").json()["connection_info"]["baud_rate"] == 19200
        devices = server.get("/connection/list").json()["devices"]
        assert devices[-1] == {"Serial": {"port": pty.port}}

        assert server.put("/board/raw", json={"packages": ["0a0b"]}).status_code == 200
        assert pty.read_exactly(2) == b"\x0a\x0b"
        assert server.put(DATA_FORMAT).status_code == 200
        assert server.put(f"/connection/serial?port={pty.port}").status_code == 200
        reads = []
        import threading

        reader = threading.Thread(target=lambda: reads.append(read_raw(server, ["ad0000000042"])))
        reader.start()
        command = pty.read_exactly(6)
        pty.write(bytes([0xAD, 0, 0, 0, command[2], command[3], 0, 0x42, 0xCA, 0xFE]))
        reader.join(10)
        assert reads[0].status_code == 200
        assert reads[0].json()["packages"] == [bytes([0xAD, 0, 0, 0, command[2], command[3], 0, 0x42, 0xCA, 0xFE]).hex()]
        assert server.put("/connection/clear").status_code == 200

        pty.hang_up()
        assert eventually(lambda: server.get("/connection/info").json()["reader_running"] is False)
        info = server.get("/connection/info").json()
        assert info["connected"] is True
        assert info["reader_end"].startswith("the far end hung up")
        link = server.get("/server/status").json()["link"]
        assert (link["kind"], link["reader_running"]) == ("serial", False)
        assert link["reader_error"]["text"] == info["reader_end"]
        assert server.put("/connection/disconnect").status_code == 200
    finally:
        pty.close()


def d2xx_simulator():
    named = os.environ.get("VELKDAQ_D2XX_LIBRARY")
    if named:
        return Path(named)
    root = Path(__file__).resolve().parents[2]
    found = sorted(root.glob("build/*/tests/sim/libvelk_d2xx_sim.so"))
    return found[0] if found else None


@pytest.fixture
def d2xx(tmp_path, monkeypatch):
    library = d2xx_simulator()
    if library is None:
        pytest.skip("the simulated D2XX library is built with VELKDAQ_BUILD_TESTS=ON")
    monkeypatch.setenv("VELKDAQ_D2XX_LIBRARY", str(library))
    sim = ctypes.CDLL(str(library))
    sim.velk_d2xx_sim_reset()
    sim.velk_d2xx_sim_add_device(b"SIM42", b"Simulated board")
    root = tmp_path / "acquisitions"
    root.mkdir()
    running = RunningServer(root)
    running.server.start()
    yield running, sim
    running.server.stop()
    sim.velk_d2xx_sim_reset()


def sim_calls(sim):
    sim.velk_d2xx_sim_calls.restype = ctypes.c_ulong
    out = ctypes.create_string_buffer(sim.velk_d2xx_sim_calls(None, 0) + (1 << 16))
    sim.velk_d2xx_sim_calls(out, len(out))
    return out.value.decode()


def test_d2xx_link_over_the_simulated_library(d2xx):
    server, sim = d2xx
    response = server.put("/connection/d2xx?serial_number=SIM42&baud_rate=9600")
    assert (response.status_code, response.json()) == (200, None)
    info = server.get("/connection/info").json()
    assert info["connection_type"] == "d2xx"
    assert info["connection_info"]["serial_number"] == "SIM42"
    assert server.put("/connection/d2xx?read_timeout_ms=7&write_timeout_ms=9&rts_cts=1").status_code == 200
    assert "FT_SetTimeouts(7, 9)" in sim_calls(sim)
    # Time-outs the device cannot hold are refused before any device call.
    settings = sim_calls(sim).count("FT_SetTimeouts")
    too_long = server.put("/connection/d2xx?read_timeout_ms=7&write_timeout_ms=4294967296")
    assert error_of(too_long) == (500, "failed to configure connection")
    assert sim_calls(sim).count("FT_SetTimeouts") == settings
    assert server.get("/connection/info").json()["connection_info"]["rts_cts"] is True
    assert error_of(server.put("/connection/serial")) == (409, "invalid connection type")
    assert error_of(server.put("/connection/d3xx")) == (409, "invalid connection type")

    assert server.put("/board/raw", json={"packages": ["c0ffee"]}).status_code == 200
    assert "FT_Write" in sim_calls(sim)
    # Reopening the device the link holds closes it first.
    assert server.put("/connection/d2xx?serial_number=SIM42").status_code == 200
    assert sim.velk_d2xx_sim_open_count() == 1
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.put("/connection/clear").status_code == 200
    assert error_of(server.put("/connection/d2xx?serial_number=NOPE")) == (400, "failed to open a connection")
    assert server.get("/connection/info").json()["connection_info"]["serial_number"] == "SIM42"
    assert server.put("/connection/disconnect").status_code == 200
    assert eventually(lambda: sim.velk_d2xx_sim_open_count() == 0)
