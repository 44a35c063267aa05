"""Latency of one register read: GET /board/raw with one framed read against a loopback board that
answers at once, over one keep-alive connection; prints p50 and p99 for a server without a token and one
with a token (sent as a bearer header), in alternating rounds so that both see the same machine.

The board runs in a process of its own, blocked in its receive as a board's firmware waits for a
command, so that neither the client nor the board waits for the other's interpreter lock. Its bare
round trip (a framed read sent to it straight from the client, its answer awaited) is printed as the
floor under every register read.

Each is measured twice: through Python's http.client, as a script would ask, and through a lean client
that writes prebuilt request bytes to the socket and reads the answer by its length, so that the
figure is the server's rather than the client's. Beside them, for scale: a trivial request
(GET /connection/info) through the lean client. Then the reads again while another client, in a
process of its own, sends a long write on the same link every 2 ms (PUT /board/raw of 64 commands of
1 KiB): a read that comes while a write is under way waits for it to be written whole.

    python3 bench/register_read_bench.py [reads] [rounds]
"""

import http.client
import json
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import requests  # noqa: E402

import velkdaq_core  # noqa: E402
from board_sim import DATA_FORMAT, HEADER, answer_for  # noqa: E402

TOKEN = "bench-token-0123456789abcdef"
WRITE_PERIOD = 0.002  # between the long writes of the writing client


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def measure(reads, token):
    """Latencies in ms of `reads` register reads after 200 of warm-up."""
    with tempfile.TemporaryDirectory() as root:
        port = free_port()
        server = velkdaq_core.Server(("127.0.0.1", port), root, token=token)
        server.start()
        board = BoardProcess()
        base = f"http://127.0.0.1:{port}"
        auth = {"Authorization": f"Bearer {token}"} if token else {}
        session = requests.Session()
        session.headers.update(auth)
        session.put(f"{base}/connection/udp?board={board.address}&receiver=127.0.0.1:{free_port(socket.SOCK_DGRAM)}").raise_for_status()
        session.put(base + DATA_FORMAT).raise_for_status()
        body = json.dumps({"packages": ["ad0000000001"]})
        headers = {"content-type": "application/json", **auth}
        connection = http.client.HTTPConnection("127.0.0.1", port)

        def through_http_client():
            connection.request("GET", "/board/raw", body=body, headers=headers)
            response = connection.getresponse()
            answer = response.read()
            assert response.status == 200, answer

        lean = LeanClient(port)
        bearer = f"Authorization: Bearer {token}\r\n".encode() if token else b""
        read_request = (b"GET /board/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer +
                        b"Content-Length: %d\r\n\r\n%s" % (len(body), body.encode()))
        info_request = b"GET /connection/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + b"\r\n"
        latencies = {"register read, http.client": timed(through_http_client, reads),
                     "register read, lean client": timed(lambda: lean.ask(read_request), reads),
                     "GET /connection/info, lean client": timed(lambda: lean.ask(info_request), reads),
                     "bare UDP round trip to the board": bare_round_trips(board.port, reads)}
        writer = WriterProcess(port, token)
        latencies["read beside a long write, http.client"] = timed(through_http_client, reads)
        latencies["read beside a long write, lean client"] = timed(lambda: lean.ask(read_request), reads)
        latencies["(long writes done meanwhile)"] = [float(writer.close())]
        lean.close()
        board.close()
        server.stop()
    return latencies


def timed(ask, reads):
    """Latencies in ms of `reads` calls of `ask` after 200 of warm-up."""
    latencies = []
    for i in range(reads + 200):
        began = time.perf_counter()
        ask()
        if i >= 200:
            latencies.append((time.perf_counter() - began) * 1e3)
    return latencies


class BoardProcess:
    """The answering board of the tests, in a process of its own: `python3 register_read_bench.py --board`."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__, "--board"], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.address = f"127.0.0.1:{self.port}"

    def close(self):
        self.process.kill()
        self.process.wait()


class WriterProcess:
    """A client that keeps a long write queued: `python3 register_read_bench.py --writer PORT [TOKEN]`."""

    def __init__(self, port, token):
        self.process = subprocess.Popen([sys.executable, __file__, "--writer", str(port)] + ([token] if token else []),
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "writing"

    def close(self):
        """Stops the writer; the number of writes it made."""
        self.process.terminate()
        out, _ = self.process.communicate(timeout=10)
        return int(out.split()[-1]) if out.split() else 0


def write_forever(port, token):
    """PUT /board/raw of 64 commands of 1 KiB every `WRITE_PERIOD` (or at once after one that took
    longer), for at most 10 minutes."""
    import signal

    body = json.dumps({"packages": ["11" * 1024] * 64}).encode()
    bearer = f"Authorization: Bearer {token}\r\n".encode() if token else b""
    request = (b"PUT /board/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer +
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    client = LeanClient(port)
    writes = 0
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    print("writing", flush=True)
    until = time.monotonic() + 600
    due = time.monotonic()
    while not stopped and time.monotonic() < until:
        client.ask(request)
        writes += 1
        due = max(due + WRITE_PERIOD, time.monotonic() - WRITE_PERIOD)
        time.sleep(max(0.0, due - time.monotonic()))
    print(writes, flush=True)


def serve_board():
    """Answers every framed read at once, from a blocking receive; prints its port first."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        command, peer = sock.recvfrom(65536)
        if len(command) >= 6 and command[0] == 0xAD:
            sock.sendto(HEADER + answer_for(command), peer)


def bare_round_trips(board_port, reads):
    """Latencies in ms of framed reads sent straight to the board, each answer awaited."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect(("127.0.0.1", board_port))
        command = bytes.fromhex("ad0000000001")

        def ask():
            sock.send(command)
            sock.recv(65536)

        return timed(ask, reads)


class LeanClient:
    """A keep-alive HTTP/1.1 client that costs next to nothing: prebuilt requests, answers read by length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def ask(self, request):
        self.sock.sendall(request)
        data = self.pending
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(65536)
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        assert lines[0].split(b" ")[1] == b"200", head
        length = next(int(line.split(b":")[1]) for line in lines if line.lower().startswith(b"content-length:"))
        while len(rest) < length:
            rest += self.sock.recv(65536)
        self.pending = rest[length:]

    def close(self):
        self.sock.close()


def main():
    if sys.argv[1:] == ["--board"]:
        serve_board()
        return
    if sys.argv[1:2] == ["--writer"]:
        write_forever(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)
        return
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results = {}
    for _ in range(rounds):
        for name, token in (("no token", None), ("token", TOKEN)):
            for way, latencies in measure(reads, token).items():
                results.setdefault((name, way), []).extend(latencies)
    p50s = {}
    for (name, way), latencies in results.items():
        if way.startswith("("):
            print(f"{way:34} {name:8}: {sum(latencies):.0f} in {rounds} rounds")
            continue
        latencies.sort()
        p50s[(name, way)] = statistics.median(latencies)
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        print(f"{way:34} {name:8} {rounds} x {reads}: p50 {p50s[(name, way)]:.3f} ms, p99 {p99:.3f} ms")
    for way in ("register read, http.client", "register read, lean client"):
        print(f"p50 with a token / without ({way}): {p50s[('token', way)] / p50s[('no token', way)]:.3f}")


if __name__ == "__main__":
    main()
