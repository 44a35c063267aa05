"""Recording rate over UDP: 1 KB events (1,018 bytes: brevanv3 pulses that the live spectra decode), one
per datagram, paced in steps of 100 MB/s into a recording server (`python -m velkdaq_core` in its own
process) and into a bare receiver that writes the same datagrams to a file (recvmmsg and buffered writes,
in C++, as is the sender: bench/udp_peer.cpp). For each step it prints whether each kept every event
(byte-exact, in order), the rate the sender reached beside each, and the processor time each spent per recorded GB (user + system, from /proc and wait4);
then the highest loss-free rate of each, their ratio, and the processor time per GB of both at 200 MB/s,
from the sweep and as the median of five further runs of each taken in turn.

A step lasts `seconds` (default 1) and at least 300,000 events, far more than the receive buffers hold,
so a receiver that falls behind loses events. The events cycle through a pool of distinct ones; a lost or
reordered event shifts every later one and fails the byte-exact check. A step counts only where the
sender reached 95 % of its rate beside both receivers; the first step where it did not ends the run.

    python3 bench/udp_record_bench.py [seconds] [live clients] [--loaded]

With live clients (for example 4), the server's sweep runs twice, once with that many clients reading
GET /server/events?waveforms=20 the whole time and once without, and the two loss-free rates are printed
side by side, with the processor time per GB of both at 200 MB/s: what watching the run costs the
recording. Every step also prints the fraction of stored events the live spectra histogrammed (GET
/server/spectra's fraction_histogrammed, read before the run stops), and the run prints it at 100 MB/s
(98,232 events/s).

With --loaded, a bulk decode of another acquisition (velkacq, one process per core) runs the whole
time, and the server records five steps at 120 MB/s (gigabit line rate): the loss-free count is printed.

    python3 bench/udp_record_bench.py [seconds] --datagram 1000 1300 8192

With --datagram, the server alone records the same sweep for each shape of stream: one event per
datagram (the aligned shape), then for each N the events as one continuous stream cut into datagrams of
N payload bytes (events straddle datagrams, or several share one). For each shape it prints the highest
loss-free rate, the processor time per recorded GB at 200 MB/s (median of three runs), the server's
peak resident memory over the shape's runs, and the first two beside the aligned shape's.
"""

import argparse
import math
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import requests  # noqa: E402

import velkacq  # noqa: E402
from board_sim import DATA_FORMAT, HEADER  # noqa: E402

# brevanv3 events of one 125-sample window per channel of 4, 1,018 bytes each, so that the live spectra
# decode every event they sample: a pulse over a flat baseline, its height differing from event to event.
CHANNELS, SAMPLES = 4, 125
METADATA = f"params:\n  model: brevanv3\n  channels: {CHANNELS}\n  windows: 64\n  samples: {SAMPLES}\nregisters: {{}}\n"
EVENT_SIZE = 2 * (3 + CHANNELS * (1 + SAMPLES) + 2)
STEPS_MB = [100 * k for k in range(1, 13)]  # MB/s
CPU_RATE_MB = 200
CPU_REPEATS = 5
SPECTRA_RATE_MB = 100  # 98,232 events/s
LOADED_RATE_MB = 120
MIN_EVENTS = 300_000
POOL = 4096  # distinct events, sent in turn
TICK = os.sysconf("SC_CLK_TCK")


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


def paced_send(pool_file, port, rate, total, source_port=0):
    """Sends `total` datagrams of the pool to 127.0.0.1:port at `rate`; returns the rate reached."""
    out = subprocess.run([udp_peer(), "send", pool_file, "127.0.0.1", str(port), str(rate), str(total), str(source_port)],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def expected_stream(events, total):
    whole, rest = divmod(total, len(events))
    return b"".join(events) * whole + b"".join(events[:rest])


class ServerProcess:
    """The recording server as it is shipped, `python -m velkdaq_core`, in a process of its own."""

    def __init__(self, root):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen([sys.executable, "-m", "velkdaq_core", "--port", str(self.port), "--output", str(root)],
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

    fraction_histogrammed = None  # of the last step's events, by the live spectra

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


def record_step(server, pool_file, board_port, receiver_port, root, name, events, rate, total, datagrams=None):
    """Sends `datagrams` of the pool (default `total`, one event each) at `rate` datagrams a second and
    expects `total` events. Returns (every event kept, the rate the sender reached, processor seconds
    the server spent)."""
    base = server.base
    requests.post(f"{base}/acq?name={name}", json={"metadata": METADATA}).raise_for_status()
    requests.put(f"{base}/acq/output?name={name}").raise_for_status()
    cpu_before = server.cpu()
    reached = paced_send(pool_file, receiver_port, rate, total if datagrams is None else datagrams, board_port)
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
        stored, offsets = acquisition.raw_events(range(total))
        kept = all(offsets[k + 1] - offsets[k] == EVENT_SIZE for k in range(0, total, 997))
        kept = kept and stored.tobytes() == expected_stream(events, total)
    shutil.rmtree(path)
    if not kept:
        print(f"    server lost events; its status counts {lost or 'no loss of its own'}", flush=True)
    return kept, reached, cpu


def bare_step(pool_file, events, rate, total, workdir):
    """As `record_step`, for the bare receiver."""
    out = Path(workdir) / f"bare-{rate}.bin"
    process = subprocess.Popen([udp_peer(), "receive", str(out), "500"], stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())
    reached = paced_send(pool_file, port, rate, total)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    process.stdout.close()
    kept = out.read_bytes() == expected_stream(events, total)
    out.unlink()
    return kept, reached, usage.ru_utime + usage.ru_stime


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


LOADER = """
import sys, velkacq
acquisition = velkacq.Acquisition(sys.argv[1])
while True:
    acquisition.parsed_events_arrays(range(len(acquisition)))
"""


class BulkDecodeLoad:
    """One process per core decoding another acquisition's events over and over until closed."""

    def __init__(self, workdir):
        from velkacq_bench import brevanv3_event, write_acquisition

        events = [brevanv3_event(n) for n in range(20_000)]
        path = write_acquisition(workdir, "load", events)
        self.processes = [subprocess.Popen([sys.executable, "-c", LOADER, path]) for _ in range(os.cpu_count() or 2)]

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()


def per_gb(cpu, total):
    return cpu / (total * EVENT_SIZE / 1e9)


def highest(results):
    best = 0
    for rate, ok in results:
        if not ok:
            break
        best = rate
    return best


def run_sweep(server, pool_file, board_port, receiver_port, root, events, workdir, seconds, watched):
    sweeps = [0, watched] if watched else [0]
    server_results = {clients: [] for clients in sweeps}
    bare_results, cpu_figures, watched_cpu, fractions = [], {}, {}, {}
    for mb in STEPS_MB:
        rate = events_per_second(mb)
        total = max(MIN_EVENTS, int(rate * seconds))
        reached, kept, cpu = [], {}, {}
        fraction = None
        for clients in sweeps:
            live = LiveClients(server.base, clients) if clients else None
            try:
                kept[clients], sent, cpu[clients] = record_step(server, pool_file, board_port, receiver_port, root,
                                                                f"rate{mb}", events, rate, total)
                if not clients:
                    fraction = server.fraction_histogrammed
            finally:
                if live:
                    live.close()
            reached.append(sent)
        bare, sent_bare, cpu_bare = bare_step(pool_file, events, rate, total, workdir)
        reached.append(sent_bare)
        slow_sender = min(reached) < 0.95 * rate
        for clients in sweeps:
            server_results[clients].append((mb, kept[clients] and not slow_sender))
        bare_results.append((mb, bare and not slow_sender))
        cpu_figures[mb] = (per_gb(cpu[0], total), per_gb(cpu_bare, total))
        if watched:
            watched_cpu[mb] = per_gb(cpu[watched], total)
        fractions[mb] = fraction
        states = "  ".join(f"server{f' +{c} live' if c else ''} {'ok' if kept[c] else 'LOST'}" for c in sweeps)
        print(f"{mb:>5} MB/s ({total} events)  {states}  bare {'ok' if bare else 'LOST'}  "
              f"sent at {', '.join(f'{r * EVENT_SIZE / 1e6:,.0f}' for r in reached)} MB/s  "
              f"cpu s/GB server {cpu_figures[mb][0]:.2f}"
              + (f" (+{watched} live {watched_cpu[mb]:.2f})" if watched else "") + f" bare {cpu_figures[mb][1]:.2f}"
              + f"  histogrammed {fraction:.3f}"
              + ("  (sender too slow: the run ends here)" if slow_sender else ""), flush=True)
        if slow_sender or (not any(kept.values()) and not bare):
            break
    best_server, best_bare = highest(server_results[0]), highest(bare_results)
    if SPECTRA_RATE_MB in fractions:
        print(f"fraction of stored events the live spectra histogrammed at {events_per_second(SPECTRA_RATE_MB):,} "
              f"events/s: {fractions[SPECTRA_RATE_MB]:.3f}")
    print(f"highest loss-free rate: server {best_server} MB/s, bare receiver {best_bare} MB/s")
    if best_bare:
        print(f"ratio server / bare receiver: {best_server / best_bare:.2f}")
    if CPU_RATE_MB in cpu_figures:
        served, bare = cpu_figures[CPU_RATE_MB]
        print(f"processor time per recorded GB at {CPU_RATE_MB} MB/s: server {served:.2f} s, bare receiver {bare:.2f} s"
              + (f", ratio {served / bare:.2f}" if bare else ""))
        served, bare, seen = cpu_repeated(server, pool_file, board_port, receiver_port, root, events, workdir, seconds,
                                          watched)
        print(f"the same, median of {CPU_REPEATS} further alternating runs: server {served:.2f} s, bare receiver "
              f"{bare:.2f} s, ratio {served / bare:.2f}"
              + (f"; server with {watched} live clients {seen:.2f} s, {seen / served:.2f} x unwatched" if watched else ""))
    if watched:
        best_watched = highest(server_results[watched])
        print(f"with {watched} live clients: server {best_watched} MB/s"
              + (f", {best_watched / best_server:.2f} of the unwatched rate" if best_server else ""))


def cpu_repeated(server, pool_file, board_port, receiver_port, root, events, workdir, seconds, watched=0):
    """Processor time per recorded GB at CPU_RATE_MB of server, bare receiver and (with `watched` live
    clients) the watched server, each the median of CPU_REPEATS runs taken in turn. One run's figure swings
    with what the machine does meanwhile (on a virtual machine, above all with the first touch of memory the
    page cache takes), by as much as 2x."""
    rate = events_per_second(CPU_RATE_MB)
    total = max(MIN_EVENTS, int(rate * seconds))
    served, bare, seen = [], [], []
    for repeat in range(CPU_REPEATS):
        _, _, cpu = record_step(server, pool_file, board_port, receiver_port, root, f"cpu{repeat}", events, rate, total)
        served.append(per_gb(cpu, total))
        _, _, cpu = bare_step(pool_file, events, rate, total, workdir)
        bare.append(per_gb(cpu, total))
        if watched:
            live = LiveClients(server.base, watched)
            try:
                _, _, cpu = record_step(server, pool_file, board_port, receiver_port, root, f"seen{repeat}", events,
                                        rate, total)
            finally:
                live.close()
            seen.append(per_gb(cpu, total))
    return statistics.median(served), statistics.median(bare), statistics.median(seen) if seen else None


def run_loaded(server, pool_file, board_port, receiver_port, root, events, workdir, seconds):
    load = BulkDecodeLoad(workdir)
    try:
        time.sleep(2)  # the decoders are under way before the first event
        rate = events_per_second(LOADED_RATE_MB)
        total = max(MIN_EVENTS, int(rate * seconds))
        kept_steps = 0
        for step in range(5):
            kept, sent, cpu = record_step(server, pool_file, board_port, receiver_port, root, f"loaded{step}", events,
                                          rate, total)
            kept_steps += kept
            print(f"{LOADED_RATE_MB} MB/s under load, step {step + 1} ({total} events): {'ok' if kept else 'LOST'}  "
                  f"sent at {sent * EVENT_SIZE / 1e6:,.0f} MB/s  cpu s/GB server {per_gb(cpu, total):.2f}", flush=True)
        print(f"loaded machine: {kept_steps} of 5 steps at {LOADED_RATE_MB} MB/s kept every event")
    finally:
        load.close()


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


def shape_step(server, shape, board_port, receiver_port, root, events, mb, seconds, name):
    """One step of a shape at `mb` MB/s of payload: whole passes through the pool, at least MIN_EVENTS."""
    pool_file, per_pass, payload = shape
    passes = math.ceil(max(MIN_EVENTS, events_per_second(mb) * seconds) / POOL)
    rate = mb * 1e6 / payload
    kept, reached, cpu = record_step(server, pool_file, board_port, receiver_port, root, name, events, rate,
                                     passes * POOL, passes * per_pass)
    return kept, reached >= 0.95 * rate, reached * payload / 1e6, per_gb(cpu, passes * POOL)


def run_shapes(server, board_port, receiver_port, root, events, workdir, seconds, datagrams):
    results = []
    for datagram in [None] + datagrams:
        pool_file, per_pass = shape_pool(events, datagram, workdir)
        shape = (pool_file, per_pass, len(b"".join(events)) / per_pass)
        label = "one event per datagram" if datagram is None else f"{datagram}-byte datagrams"
        memory = PeakMemory(server.process.pid)
        best, lost = 0, False
        for mb in STEPS_MB:
            kept, fast_enough, sent_mb, cpu = shape_step(server, shape, board_port, receiver_port, root, events, mb,
                                                        seconds, f"shape{mb}")
            print(f"  {label}: {mb:>5} MB/s {'ok' if kept else 'LOST'}  sent at {sent_mb:,.0f} MB/s  cpu s/GB {cpu:.2f}"
                  + ("" if fast_enough else "  (sender too slow)"), flush=True)
            if not (kept and fast_enough):
                lost = fast_enough
                break
            best = mb
        cpus = [shape_step(server, shape, board_port, receiver_port, root, events, CPU_RATE_MB, seconds, f"cpu{k}")[3]
                for k in range(3)]
        # Without a loss the sweep ended at the sender's limit (or its last step): the rate is a floor.
        results.append((label, f"{best}" if lost else f">={best}", best, statistics.median(cpus), memory.close()))
    aligned_rate, aligned_cpu = results[0][2], results[0][3]
    print(f"{'shape':<26} {'loss-free MB/s':>14} {'x aligned':>9} {'cpu s/GB at ' + str(CPU_RATE_MB):>16} {'x aligned':>9}"
          f" {'peak RSS MiB':>12}")
    for label, text, best, cpu, peak in results:
        print(f"{label:<26} {text:>14} {best / aligned_rate if aligned_rate else 0:>9.2f} {cpu:>16.2f}"
              f" {cpu / aligned_cpu:>9.2f} {peak / 2**20:>12.0f}")


def main():
    parser = argparse.ArgumentParser(description="UDP recording rate of the server beside a bare receiver")
    parser.add_argument("seconds", nargs="?", type=float, default=1.0)
    parser.add_argument("live", nargs="?", type=int, default=0, help="live event-stream clients in a second sweep")
    parser.add_argument("--loaded", action="store_true", help="record at 120 MB/s beside a bulk decode instead")
    parser.add_argument("--datagram", type=int, nargs="+", default=[], metavar="N",
                        help="record each shape (a continuous event stream cut into N-byte datagrams) beside the aligned one")
    args = parser.parse_args()
    events = [pulse_event(n) for n in range(POOL)]
    with tempfile.TemporaryDirectory() as workdir:
        root = Path(workdir) / "acquisitions"
        root.mkdir()
        server = ServerProcess(root)
        try:
            pool_file = str(Path(workdir) / "pool.bin")
            with open(pool_file, "wb") as pool:
                for event in events:
                    datagram = HEADER + event
                    pool.write(len(datagram).to_bytes(4, "little") + datagram)
            receiver_port = free_port(socket.SOCK_DGRAM)
            board_port = free_port(socket.SOCK_DGRAM)
            requests.put(f"{server.base}/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:{receiver_port}").raise_for_status()
            requests.put(server.base + DATA_FORMAT).raise_for_status()
            if args.datagram:
                run_shapes(server, board_port, receiver_port, root, events, workdir, args.seconds, args.datagram)
            elif args.loaded:
                run_loaded(server, pool_file, board_port, receiver_port, root, events, workdir, args.seconds)
            else:
                run_sweep(server, pool_file, board_port, receiver_port, root, events, workdir, args.seconds, args.live)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
