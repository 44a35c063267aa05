"""Latency of one register read: GET /board/raw with one framed read against a loopback board that
answers at once, over one keep-alive connection; prints p50 and p99 for a server without a token and one
with a token (sent as a bearer header), in alternating rounds so that both see the same machine.

    python3 bench/register_read_bench.py [reads] [rounds]
"""

import http.client
import json
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import requests  # noqa: E402

import velkdaq_core  # noqa: E402
from board_sim import DATA_FORMAT, UdpBoard  # noqa: E402

TOKEN = "bench-token-0123456789abcdef"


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
        board = UdpBoard()
        base = f"http://127.0.0.1:{port}"
        auth = {"Authorization": f"Bearer {token}"} if token else {}
        session = requests.Session()
        session.headers.update(auth)
        session.put(f"{base}/connection/udp?board={board.address}&receiver=127.0.0.1:{free_port(socket.SOCK_DGRAM)}").raise_for_status()
        session.put(base + DATA_FORMAT).raise_for_status()
        body = json.dumps({"packages": ["ad0000000001"]})
        headers = {"content-type": "application/json", **auth}
        connection = http.client.HTTPConnection("127.0.0.1", port)
        latencies = []
        for i in range(reads + 200):
            began = time.perf_counter()
            connection.request("GET", "/board/raw", body=body, headers=headers)
            response = connection.getresponse()
            answer = response.read()
            elapsed = time.perf_counter() - began
            assert response.status == 200, answer
            if i >= 200:  # warm-up
                latencies.append(elapsed * 1e3)
        board.close()
        server.stop()
    return latencies


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results = {"no token": [], "token": []}
    for _ in range(rounds):
        results["no token"] += measure(reads, None)
        results["token"] += measure(reads, TOKEN)
    p50s = {}
    for name, latencies in results.items():
        latencies.sort()
        p50s[name] = statistics.median(latencies)
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        print(f"GET /board/raw, one framed read, {name:8}, {rounds} x {reads} requests: "
              f"p50 {p50s[name]:.3f} ms, p99 {p99:.3f} ms")
    print(f"p50 with a token / without: {p50s['token'] / p50s['no token']:.3f}")


if __name__ == "__main__":
    main()
