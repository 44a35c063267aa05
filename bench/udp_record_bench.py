"""Recording rate over UDP: 1 KB events, one per datagram, paced at rising rates into a recording server
and into a bare receiver that writes the same datagrams to a file; prints the highest rate at which
each kept every event (byte-exact, in order) and their ratio.

    python3 bench/udp_record_bench.py [events-per-step]
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import requests  # noqa: E402

import velkacq  # noqa: E402
import velkdaq_core  # noqa: E402
from board_sim import DATA_FORMAT, HEADER, event_bytes  # noqa: E402

RATES = [20_000, 40_000, 60_000, 80_000, 100_000, 120_000, 140_000, 160_000, 200_000]
EVENT_SIZE = 1024

BARE_RECEIVER = r"""
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
sock.bind(("127.0.0.1", 0))
sock.settimeout(2.0)
print(sock.getsockname()[1], flush=True)
buffer = bytearray(65536)
with open(sys.argv[1], "wb") as out:
    while True:
        try:
            n = sock.recv_into(buffer)
        except socket.timeout:
            break
        out.write(buffer[16:n])
"""


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def paced_send(sock, target, datagrams, rate):
    """Sends in slices of one millisecond's worth, each slice at its due time."""
    per_slice = max(1, rate // 1000)
    start = time.perf_counter()
    for i in range(0, len(datagrams), per_slice):
        due = start + i / rate
        while time.perf_counter() < due:
            pass
        for datagram in datagrams[i:i + per_slice]:
            sock.sendto(datagram, target)
    return time.perf_counter() - start


def record_step(base, sender, receiver, root, name, events, datagrams, rate):
    requests.post(f"{base}/acq?name={name}", json={"metadata": "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n"}).raise_for_status()
    requests.put(f"{base}/acq/output?name={name}").raise_for_status()
    paced_send(sender, receiver, datagrams, rate)
    path = str(root / name)
    previous, stable_since = -1, time.monotonic()
    while time.monotonic() - stable_since < 1.0:
        count = len(velkacq.Acquisition(path))
        if count != previous:
            previous, stable_since = count, time.monotonic()
        if count == len(events):
            break
        time.sleep(0.05)
    acquisition = velkacq.Acquisition(path)
    if len(acquisition) != len(events):
        return False
    return all(acquisition.raw_event(i)["rawdata"] == event for i, event in enumerate(events))


def bare_step(sender, events, datagrams, rate, workdir):
    out = Path(workdir) / f"bare-{rate}.bin"
    process = subprocess.Popen([sys.executable, "-c", BARE_RECEIVER, str(out)], stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())
    paced_send(sender, ("127.0.0.1", port), datagrams, rate)
    process.wait(timeout=60)
    return out.read_bytes() == b"".join(events)


def highest(results):
    best = 0
    for rate, ok in results:
        if not ok:
            break
        best = rate
    return best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    events = [event_bytes(n, EVENT_SIZE) for n in range(count)]
    datagrams = [HEADER + event for event in events]
    with tempfile.TemporaryDirectory() as workdir:
        root = Path(workdir) / "acquisitions"
        root.mkdir()
        port = free_port()
        server = velkdaq_core.Server(("127.0.0.1", port), str(root))
        server.start()
        base = f"http://127.0.0.1:{port}"
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        sender.bind(("127.0.0.1", 0))
        receiver_port = free_port(socket.SOCK_DGRAM)
        requests.put(f"{base}/connection/udp?board=127.0.0.1:{sender.getsockname()[1]}&receiver=127.0.0.1:{receiver_port}").raise_for_status()
        requests.put(base + DATA_FORMAT).raise_for_status()
        server_results, bare_results = [], []
        for rate in RATES:
            ok = record_step(base, sender, ("127.0.0.1", receiver_port), root, f"rate{rate}", events, datagrams, rate)
            bare = bare_step(sender, events, datagrams, rate, workdir)
            server_results.append((rate, ok))
            bare_results.append((rate, bare))
            print(f"{rate:>8} events/s  server {'ok' if ok else 'LOST'}  bare receiver {'ok' if bare else 'LOST'}", flush=True)
            if not ok and not bare:
                break
        server.stop()
    best_server, best_bare = highest(server_results), highest(bare_results)
    mb = lambda rate: rate * EVENT_SIZE / 1e6  # noqa: E731
    print(f"highest loss-free rate: server {best_server} events/s ({mb(best_server):.1f} MB/s), "
          f"bare receiver {best_bare} events/s ({mb(best_bare):.1f} MB/s)")
    if best_bare:
        print(f"ratio server / bare receiver: {best_server / best_bare:.2f}")


if __name__ == "__main__":
    main()
