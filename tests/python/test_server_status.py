"""GET /server/status: the run as the person at the board sees it, counted by the workers themselves."""

import threading
import time

from board_sim import DATA_FORMAT, event_bytes
from server_fixtures import server  # noqa: F401
from test_board_link import METADATA, board, connect_udp, eventually  # noqa: F401


def status(server):
    response = server.get("/server/status")
    assert response.status_code == 200
    return response.json()


def test_before_anything_is_set_the_status_says_so(server):
    now = status(server)
    assert now["output"] is None and now["recording"] is False
    assert now["data_format"] is None and now["link"] is None
    assert now["events_stored"] == 0 and now["event_rate"] == 0
    assert set(now["lost"].values()) == {0}
    assert now["last_errors"] == {"reader": None, "packager": None, "storage": None}
    assert now["storage"]["free_bytes"] > 0 and now["storage"]["seconds_until_full"] is None
    assert now["started_at"].endswith("Z")


def test_a_streaming_board_is_counted_with_its_rates_and_losses(server, board):
    receiver = connect_udp(server, board)
    # Bytes before a data format are lost, and counted.
    board.send(event_bytes(0), receiver)
    assert eventually(lambda: status(server)["lost"]["bytes_before_data_format"] == 1024)
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.post("/acq?name=run", json={"metadata": METADATA}).status_code == 200
    assert server.put("/acq/output?name=run").status_code == 200

    streaming = threading.Event()
    streaming.set()
    sent = []

    def stream():
        n = 0
        while streaming.is_set():
            board.send(event_bytes(n % 100), receiver)
            n += 1
            if n % 20 == 0:
                time.sleep(0.01)
        sent.append(n)

    sender = threading.Thread(target=stream)
    sender.start()
    try:
        assert eventually(lambda: status(server)["event_rate"] > 0, 5)
        during = status(server)
        assert during["byte_rate"] > 0 and during["recording"] is True and during["output"] == "run"
        assert during["storage"]["seconds_until_full"] > 0
        assert during["link"] == {"kind": "udp", "reader_running": True, "reader_error": None}
        assert during["data_format"] == {"model": "brevanv3", "event_stop_word": "faceface", "answer_stop_word": "cafe"}
    finally:
        streaming.clear()
        sender.join()
    assert eventually(lambda: status(server)["events_stored"] == sent[0])
    assert status(server)["bytes_stored"] == sent[0] * 1024
    assert eventually(lambda: status(server)["event_rate"] == 0, 5)

    board.send_datagram(b"short", receiver)
    assert eventually(lambda: status(server)["lost"]["malformed_datagrams"] == 1)
    reader_error = status(server)["last_errors"]["reader"]
    assert "malformed" in reader_error["text"] and reader_error["time"].endswith("Z")
    assert status(server)["link"]["reader_running"] is True
