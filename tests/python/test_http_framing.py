"""Requests as a network delivers them: whole, in pieces of any size, several in one write, cut off; and
answers larger than the socket takes at once, read by a slow client."""

import json
import os
import socket
import time

import pytest

from server_fixtures import server  # noqa: F401
from test_server_routes import METADATA, create

BODY = json.dumps({"metadata": METADATA}).encode()
# Creates the acquisition "made".
REQUEST = (b"POST /acq?name=made HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))
HEADER_END = REQUEST.index(b"\r\n\r\n") + 4


def read_answer(connection, pending=b""):
    """One answer (head and body by its length) from `connection`; gives (status, body, bytes after it)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        assert chunk, "the server closed the connection before answering"
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next(int(line.split(b":")[1]) for line in lines if line.lower().startswith(b"content-length:"))
    while len(rest) < length:
        chunk = connection.recv(65536)
        assert chunk, "the server closed the connection inside an answer"
        rest += chunk
    return int(lines[0].split(b" ")[1]), rest[:length], rest[length:]


def pieces_at(cuts):
    """REQUEST cut at the given offsets."""
    edges = [0, *cuts, len(REQUEST)]
    return [REQUEST[a:b] for a, b in zip(edges, edges[1:])]


@pytest.mark.parametrize("pieces", [
    pieces_at([]),
    pieces_at(range(1, len(REQUEST))),                 # one byte at a time
    pieces_at([HEADER_END - 3]),                      # inside the blank line that ends the header
    pieces_at([HEADER_END]),                          # header, then body
    pieces_at([HEADER_END + 5]),                      # header and the body's beginning, then its end
    pieces_at([20, HEADER_END - 1, HEADER_END + 1]),  # every part split
], ids=["whole", "bytewise", "inside-blank-line", "header-then-body", "body-split", "all-split"])
def test_a_request_in_pieces_is_answered_as_if_whole(server, pieces):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in pieces:
            connection.sendall(piece)
            time.sleep(0.002)
        status, body, rest = read_answer(connection)
        assert (status, body, rest) == (200, b"null", b"")
        # The connection carries the next request.
        connection.sendall(b"GET /acq/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert read_answer(connection)[:2] == (200, b'{"acquisitions":["made"]}')


def test_requests_written_together_are_answered_in_order(server):
    listing = b"GET /acq/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    unknown = b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as connection:
        connection.sendall(listing + REQUEST + unknown + listing)
        answers, pending = [], b""
        for _ in range(4):
            status, body, pending = read_answer(connection, pending)
            answers.append((status, body))
    assert answers == [(200, b'{"acquisitions":[]}'), (200, b"null"), (404, b""), (200, b'{"acquisitions":["made"]}')]


@pytest.mark.parametrize("cut", [10, HEADER_END, HEADER_END + 3], ids=["in-header", "before-body", "in-body"])
def test_a_request_cut_off_changes_nothing_and_the_server_goes_on(server, cut):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as connection:
        connection.sendall(REQUEST[:cut])
        connection.shutdown(socket.SHUT_WR)
        assert connection.recv(65536) == b""  # closed without an answer: nothing whole arrived
    assert server.get("/acq/list").json() == {"acquisitions": []}


def test_an_answer_larger_than_the_socket_takes_reaches_a_slow_reader_whole(server):
    create(server, "run1")
    body = os.urandom(16 << 20)
    url = "/acq/misc-data?acquisition=run1&type=pedestals_calibration"
    assert server.put(url, data=body).status_code == 200
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as connection:
        connection.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        time.sleep(0.3)  # the server's writes fill both socket buffers and wait
        status, answer, rest = read_answer(connection)
    assert status == 200 and answer == body and rest == b""
