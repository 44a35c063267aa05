"""The pieces of the UDP recording benchmark (bench/udp_record_bench.py): the recording server and the
bare receiver in processes of their own, the paced sender (bench/udp_peer.cpp), each held to its
processors when asked, and the byte-exact check of what they stored."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import requests  # noqa: E402

import velkacq  # noqa: E402
from board_sim import HEADER  # noqa: E402

# brevanv3 events of one 125-sample window per channel of 4, 1,018 bytes each, so that the live spectra
# decode every event they sample: a pulse over a flat baseline, its height differing from event to event.
CHANNELS, SAMPLES = 4, 125
METADATA = f"params:\n  model: brevanv3\n  channels: {CHANNELS}\n  windows: 64\n  samples: {SAMPLES}\nregisters: {{}}\n"
EVENT_SIZE = 2 * (3 + CHANNELS * (1 + SAMPLES) + 2)
MIN_EVENTS = 300_000
POOL = 4096  # distinct events, sent in turn
TICK = os.sysconf("SC_CLK_TCK")
HEADER_BYTES = len(HEADER)



def pulse_event(n):
    """Event n: every word below 0x8000 (never a stop word's first byte), the event stop word closing it."""
    words = [n & 0x7FFF, 0x2222, 0x3333]
    for channel in range(CHANNELS):
        words.append(channel << 10)
        height = 200 + (n * 7 + channel * 50) % 3000
        words += [(100 + channel + (height if sample == 40 else 0)) << 1 for sample in range(SAMPLES)]
    words += [0xFACE, 0xFACE]
    return struct.pack(f">{len(words)}H", *words)


def events_per_second(mb):
    return round(mb * 1e6 / EVENT_SIZE)



# Where the sender and the receivers run (--sender-cores, --receiver-cores): lists of processors, or
# None for anywhere.
PLACES = {"sender": None, "receiver": None}


def placed(role, command):
    """`command` held to the processors given for `role`, if any."""
    return command if PLACES[role] is None else ["taskset", "-c", PLACES[role], *command]



def udp_peer():
    """The C++ sender and bare receiver (bench/udp_peer.cpp), from any build folder that has it."""
    found = sorted(ROOT.glob("build/*/bench/udp_peer"), key=lambda path: path.stat().st_mtime, reverse=True)
    if not found:
        sys.exit("build bench/udp_peer first: cmake -DVELKDAQ_BUILD_BENCH=ON ..., target udp_peer")
    return str(found[0])



def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]



def cpu_seconds(pid):
    """User + system processor time of a running process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK



def paced_send(pool_file, port, rate, total, source_port=0, segments=0):
    """Sends `total` datagrams of the pool to 127.0.0.1:port at `rate`, up to `segments` in one buffer
    (0: one datagram a send); returns the rate reached."""
    out = subprocess.run(placed("sender", [udp_peer(), "send", pool_file, "127.0.0.1", str(port), str(rate), str(total),
                                           str(source_port), str(segments)]),
                         check=True, capture_output=True, text=True).stdout
    return float(out)



def sent_in_order(read, events, total):
    """Whether `read(first, count)` gives the bytes of events first.. first+count-1 as sent: the pool's
    events over and over, compared one pass through the pool at a time."""
    whole = b"".join(events)
    for first in range(0, total, len(events)):
        count = min(len(events), total - first)
        if read(first, count) != whole[:count * EVENT_SIZE]:
            return False
    return True



class ServerProcess:
    """The recording server as it is shipped, `python -m velkdaq_core`, in a process of its own."""

    def __init__(self, root):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(placed("receiver", [sys.executable, "-m", "velkdaq_core", "--port", str(self.port),
                                                            "--output", str(root)]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
        deadline = time.monotonic() + 30
        while True:
            try:
                requests.get(f"{self.base}/server/status", timeout=1).raise_for_status()
                return
            except requests.RequestException:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise SystemExit("the server did not start")
                time.sleep(0.1)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        try:
            requests.put(f"{self.base}/server/shutdown", timeout=5)
        except requests.RequestException:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()



def record_step(server, pool_file, board_port, receiver_port, root, name, events, rate, total, datagrams=None,
                segments=0):
    """Sends `datagrams` of the pool (default `total`, one event each) at `rate` datagrams a second, up to
    `segments` in a buffer, and expects `total` events. Returns (every event kept, the rate the sender
    reached, processor seconds the server spent)."""
    base = server.base
    requests.post(f"{base}/acq?name={name}", json={"metadata": METADATA}).raise_for_status()
    requests.put(f"{base}/acq/output?name={name}").raise_for_status()
    cpu_before = server.cpu()
    reached = paced_send(pool_file, receiver_port, rate, total if datagrams is None else datagrams, board_port, segments)
    path = str(root / name)
    previous, stable_since = -1, time.monotonic()
    while time.monotonic() - stable_since < 1.0:
        count = len(velkacq.Acquisition(path))
        if count != previous:
            previous, stable_since = count, time.monotonic()
        if count == total:
            break
        time.sleep(0.02)
    cpu = server.cpu() - cpu_before
    # Read before the output changes: a new output begins new spectra.
    server.fraction_histogrammed = requests.get(f"{base}/server/spectra").json()["fraction_histogrammed"]
    requests.put(f"{base}/acq/output").raise_for_status()
    lost = {key: value for key, value in requests.get(f"{base}/server/status").json()["lost"].items() if value}
    acquisition = velkacq.Acquisition(path)
    kept = len(acquisition) == total
    if kept:
        def read(first, count):
            stored, offsets = acquisition.raw_events(range(first, first + count))
            return stored.tobytes() if all(b - a == EVENT_SIZE for a, b in zip(offsets[:-1], offsets[1:])) else None

        kept = sent_in_order(read, events, total)
    shutil.rmtree(path)
    if not kept:
        print(f"    server lost events; its status counts {lost or 'no loss of its own'}", flush=True)
    return kept, reached, cpu



def bare_step(pool_file, events, rate, total, workdir, datagrams=None, segments=0):
    """As `record_step`, for the bare receiver; with `segments`, its socket asks for receive offload and
    it forces its file to disk once a second."""
    out = Path(workdir) / f"bare-{rate}.bin"
    offload = ["1", "1000"] if segments else []
    process = subprocess.Popen(placed("receiver", [udp_peer(), "receive", str(out), "500", *offload]),
                               stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())
    reached = paced_send(pool_file, port, rate, total if datagrams is None else datagrams, 0, segments)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    process.stdout.close()
    with open(out, "rb") as received:
        kept = sent_in_order(lambda first, count: received.read(count * EVENT_SIZE), events, total)
        kept = kept and not received.read(1)
    out.unlink()
    return kept, reached, usage.ru_utime + usage.ru_stime



def per_gb(cpu, total):
    return cpu / (total * EVENT_SIZE / 1e9)



class PeakMemory:
    """The peak resident memory of a process, sampled every 10 ms until closed."""

    def __init__(self, pid):
        self.pid, self.peak = pid, 0
        self.running = threading.Event()
        self.running.set()
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()

    def _sample(self):
        while self.running.is_set():
            for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    self.peak = max(self.peak, int(line.split()[1]) * 1024)
            time.sleep(0.01)

    def close(self):
        self.running.clear()
        self.thread.join()
        return self.peak



def shape_pool(events, datagram, workdir):
    """The pool file of a shape: one event per datagram (`datagram` None), or the events as one continuous
    stream cut into payloads of `datagram` bytes (the last one of a pass shorter), so that sending the
    pool over and over sends the events over and over. Returns the file and its datagram count."""
    stream = b"".join(events)
    payloads = events if datagram is None else [stream[at:at + datagram] for at in range(0, len(stream), datagram)]
    path = Path(workdir) / f"pool-{datagram or 'aligned'}.bin"
    with open(path, "wb") as pool:
        for payload in payloads:
            pool.write((len(HEADER) + len(payload)).to_bytes(4, "little") + HEADER + payload)
    return str(path), len(payloads)
