"""Recording rate over UDP: 1 KB events, one per datagram, paced at rising rates into a recording server
and into a bare receiver that writes the same datagrams to a file (recvmmsg and buffered writes, in C++,
as is the sender: bench/udp_peer.cpp); prints the highest rate at which
each kept every event (byte-exact, in order) and their ratio.

Each step lasts `seconds` (default 3), far more than the receive buffers hold, so a receiver that falls
behind loses events. The events cycle through a pool of distinct ones; a lost or reordered event shifts
every later one and fails the byte-exact check. A step whose sender could not reach its rate is marked
and ends the run: the figure is then the sender's, not the receivers'.

    python3 bench/udp_record_bench.py [seconds] [live clients]

With live clients (for example 4), the server's sweep runs twice, once with that many clients reading
GET /server/events?waveforms=20 the whole time and once without, and the two loss-free rates are printed
side by side: what watching the run costs the recording.
"""

import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import requests  # noqa: E402

import velkacq  # noqa: E402
import velkdaq_core  # noqa: E402
from board_sim import DATA_FORMAT, HEADER, event_bytes  # noqa: E402

RATES = [50_000, 100_000, 125_000, 150_000, 175_000, 200_000, 225_000, 250_000, 300_000, 400_000]
EVENT_SIZE = 1024
POOL = 4096  # distinct events, sent in turn

ROOT = Path(__file__).resolve().parents[1]


def udp_peer():
    """The C++ sender and bare receiver (bench/udp_peer.cpp), from any build folder that has it."""
    found = sorted(ROOT.glob("build/*/bench/udp_peer"))
    if not found:
        sys.exit("build bench/udp_peer first: cmake -DVELKDAQ_BUILD_BENCH=ON ..., target udp_peer")
    return str(found[0])


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def paced_send(pool_file, port, rate, total, source_port=0):
    """Sends `total` datagrams of the pool to 127.0.0.1:port at `rate`; returns the rate reached."""
    out = subprocess.run([udp_peer(), "send", pool_file, "127.0.0.1", str(port), str(rate), str(total), str(source_port)],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def expected_stream(events, total):
    whole, rest = divmod(total, len(events))
    return b"".join(events) * whole + b"".join(events[:rest])


def record_step(base, pool_file, board_port, receiver_port, root, name, events, rate, total):
    requests.post(f"{base}/acq?name={name}", json={"metadata": "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n"}).raise_for_status()
    requests.put(f"{base}/acq/output?name={name}").raise_for_status()
    reached = paced_send(pool_file, receiver_port, rate, total, board_port)
    path = str(root / name)
    previous, stable_since = -1, time.monotonic()
    while time.monotonic() - stable_since < 1.0:
        count = len(velkacq.Acquisition(path))
        if count != previous:
            previous, stable_since = count, time.monotonic()
        if count == total:
            break
        time.sleep(0.05)
    requests.put(f"{base}/acq/output").raise_for_status()
    acquisition = velkacq.Acquisition(path)
    if len(acquisition) != total:
        return False, reached
    stored, offsets = acquisition.raw_events(range(total))
    kept = all(offsets[k + 1] - offsets[k] == EVENT_SIZE for k in range(0, total, 997))
    return kept and stored.tobytes() == expected_stream(events, total), reached


def bare_step(pool_file, events, rate, total, workdir):
    out = Path(workdir) / f"bare-{rate}.bin"
    process = subprocess.Popen([udp_peer(), "receive", str(out), "1000"], stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())
    reached = paced_send(pool_file, port, rate, total)
    process.wait(timeout=120)
    kept = out.read_bytes() == expected_stream(events, total)
    out.unlink()
    return kept, reached


class LiveClients:
    """`count` clients reading the server's event stream with 20 waveforms a second until closed."""

    def __init__(self, base, count):
        self.running = threading.Event()
        self.running.set()
        self.events = 0
        self.threads = [threading.Thread(target=self._read, args=(base,)) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def _read(self, base):
        while self.running.is_set():
            with requests.get(f"{base}/server/events?waveforms=20", stream=True, timeout=30) as response:
                for line in response.iter_lines():
                    if line.startswith(b"event: "):
                        self.events += 1
                    if not self.running.is_set():
                        break

    def close(self):
        self.running.clear()
        for thread in self.threads:
            thread.join()


def highest(results):
    best = 0
    for rate, ok in results:
        if not ok:
            break
        best = rate
    return best


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    events = [event_bytes(n, EVENT_SIZE) for n in range(POOL)]
    datagrams = [HEADER + event for event in events]
    with tempfile.TemporaryDirectory() as workdir:
        root = Path(workdir) / "acquisitions"
        root.mkdir()
        port = free_port()
        server = velkdaq_core.Server(("127.0.0.1", port), str(root))
        server.start()
        base = f"http://127.0.0.1:{port}"
        pool_file = str(Path(workdir) / "pool.bin")
        with open(pool_file, "wb") as pool:
            for datagram in datagrams:
                pool.write(len(datagram).to_bytes(4, "little") + datagram)
        receiver_port = free_port(socket.SOCK_DGRAM)
        board_port = free_port(socket.SOCK_DGRAM)
        requests.put(f"{base}/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:{receiver_port}").raise_for_status()
        requests.put(base + DATA_FORMAT).raise_for_status()
        watched = int(sys.argv[2]) if len(sys.argv) > 2 else 0
        sweeps = [0, watched] if watched else [0]
        server_results = {clients: [] for clients in sweeps}
        bare_results = []
        for rate in RATES:
            total = int(rate * seconds)
            reached, kept = [], {}
            for clients in sweeps:
                live = LiveClients(base, clients) if clients else None
                try:
                    ok, sent = record_step(base, pool_file, board_port, receiver_port, root, f"rate{rate}", events, rate, total)
                finally:
                    if live:
                        live.close()
                shutil.rmtree(root / f"rate{rate}")
                kept[clients] = ok
                reached.append(sent)
            bare, sent_bare = bare_step(pool_file, events, rate, total, workdir)
            reached.append(sent_bare)
            slow_sender = min(reached) < 0.95 * rate
            for clients in sweeps:
                server_results[clients].append((rate, kept[clients] and not slow_sender))
            bare_results.append((rate, bare and not slow_sender))
            states = "  ".join(f"server{f' +{c} live' if c else ''} {'ok' if kept[c] else 'LOST'}" for c in sweeps)
            print(f"{rate:>8} events/s ({total} events)  {states}  bare receiver {'ok' if bare else 'LOST'}  "
                  f"sent at {', '.join(f'{r:,.0f}' for r in reached)}/s"
                  + ("  (sender too slow: the run ends here)" if slow_sender else ""), flush=True)
            if slow_sender or (not any(kept.values()) and not bare):
                break
        server.stop()
    best_server, best_bare = highest(server_results[0]), highest(bare_results)
    mb = lambda rate: rate * EVENT_SIZE / 1e6  # noqa: E731
    print(f"highest loss-free rate: server {best_server} events/s ({mb(best_server):.1f} MB/s), "
          f"bare receiver {best_bare} events/s ({mb(best_bare):.1f} MB/s)")
    if best_bare:
        print(f"ratio server / bare receiver: {best_server / best_bare:.2f}")
    if watched:
        best_watched = highest(server_results[watched])
        print(f"with {watched} live clients: server {best_watched} events/s ({mb(best_watched):.1f} MB/s)"
              + (f", {best_watched / best_server:.2f} of the unwatched rate" if best_server else ""))


if __name__ == "__main__":
    main()
