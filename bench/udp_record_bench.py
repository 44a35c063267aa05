"""Recording rate over UDP: 1 KB events (1,018 bytes: brevanv3 pulses the live spectra decode), one per
datagram, paced in steps of 100 MB/s into a recording
server (`python -m velkdaq_core` in its own process) and into a bare receiver that writes the same
datagrams to a file (recvmmsg and buffered writes, in C++, as is the sender: bench/udp_peer.cpp). For
each step it prints whether each kept every event (byte-exact, in order), the rate the sender reached
beside each, and the processor time each spent per recorded GB (user + system, from /proc and wait4);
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
/server/spectra's fraction_histogrammed), and the run prints it at 100 MB/s (98,232 events/s).

With --loaded, a bulk decode of another acquisition (velkacq, one process per core) runs the whole
time, and the server records five steps at 120 MB/s (gigabit line rate): the loss-free count is printed.

    python3 bench/udp_record_bench.py [seconds] --datagram 1000 1300 8192

With --datagram, the server alone records the same sweep for each shape of stream: one event per
datagram (the aligned shape), then for each N the events as one continuous stream cut into datagrams of
N payload bytes (events straddle datagrams, or several share one). For each shape it prints the highest
loss-free rate, the processor time per recorded GB at 200 MB/s (median of three runs), the server's
peak resident memory over the shape's runs, and the first two beside the aligned shape's.

    python3 bench/udp_record_bench.py [seconds] --gso 40

With --gso N, the sender hands the system up to N datagrams at a time as one buffer to be cut into them
(segmentation offload, as a network card's receive offload hands them on), and the bare receiver asks
for receive offload and forces its file to disk once a second, as the server does its chunks: the
physical-limit side. Both record steps of 500 MB/s up to 3,000 MB/s, for 1 KB datagrams (one event
each) and for 8,972-byte datagrams (the stream of 1 KB events cut into their payloads; at most 7 in a
buffer, the system's limit of 64 KiB). It prints each one's highest loss-free rate and their ratio, the
server's peak resident memory over each shape's runs, and the processor time per recorded GB at 1,000
MB/s of both (the sweep's step and the median of five further runs of each taken in turn). A step
counts only where the sender reached 95 % of its rate beside both receivers; the events are compared
byte for byte one pass through the pool at a time.
"""

import argparse
import math
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import requests  # noqa: E402

from udp_recording import (EVENT_SIZE, HEADER_BYTES, MIN_EVENTS, PLACES, POOL, PeakMemory, pulse_event,  # noqa: E402
                           ServerProcess, bare_step, events_per_second, free_port, per_gb, record_step,
                           shape_pool)
from board_sim import DATA_FORMAT, HEADER  # noqa: E402

STEPS_MB = [100 * k for k in range(1, 13)]  # MB/s
CPU_RATE_MB = 200
CPU_REPEATS = 5
SPECTRA_RATE_MB = 100  # 98,232 events/s
LOADED_RATE_MB = 120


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


OFFLOAD_STEPS_MB = [500 * k for k in range(1, 7)]
OFFLOAD_CPU_RATE_MB = 1000
JUMBO_DATAGRAM = 8972  # the largest UDP datagram a 9000-byte frame carries
MAX_OFFLOAD_BYTES = 65000  # what one buffer of segments may hold


def offload_step(server, shape, segments, board_port, receiver_port, root, events, workdir, mb, seconds, name):
    """One step of a shape at `mb` MB/s of payload into the server and into the bare receiver, both with
    offload: (server kept all, bare kept all, sender reached its rate beside both, the rates reached in
    MB/s, processor s/GB of the server and of the bare receiver)."""
    pool_file, per_pass, payload = shape
    passes = math.ceil(max(MIN_EVENTS, events_per_second(mb) * seconds) / POOL)
    rate, total, datagrams = mb * 1e6 / payload, passes * POOL, passes * per_pass
    kept, reached, cpu = record_step(server, pool_file, board_port, receiver_port, root, name, events, rate, total,
                                     datagrams, segments)
    bare, reached_bare, cpu_bare = bare_step(pool_file, events, rate, total, workdir, datagrams, segments)
    fast_enough = min(reached, reached_bare) >= 0.95 * rate
    return (kept, bare, fast_enough, (reached * payload / 1e6, reached_bare * payload / 1e6),
            per_gb(cpu, total), per_gb(cpu_bare, total))


def run_offload(server, board_port, receiver_port, root, events, workdir, seconds, segments):
    rows = []
    for datagram in [HEADER_BYTES + EVENT_SIZE, JUMBO_DATAGRAM]:
        aligned = datagram == HEADER_BYTES + EVENT_SIZE
        pool_file, per_pass = shape_pool(events, None if aligned else datagram - HEADER_BYTES, workdir)
        shape = (pool_file, per_pass, len(b"".join(events)) / per_pass)
        in_buffer = min(segments, MAX_OFFLOAD_BYTES // datagram)
        label = f"{datagram}-byte datagrams, {in_buffer} a buffer"
        memory = PeakMemory(server.process.pid)
        best, best_bare, cpu_step = 0, 0, None
        server_ok = bare_ok = True
        for mb in OFFLOAD_STEPS_MB:
            kept, bare, fast_enough, sent, cpu, cpu_bare = offload_step(
                server, shape, in_buffer, board_port, receiver_port, root, events, workdir, mb, seconds, f"gso{mb}")
            print(f"  {label}: {mb:>5} MB/s  server {'ok' if kept else 'LOST'}  bare {'ok' if bare else 'LOST'}  "
                  f"sent at {sent[0]:,.0f}, {sent[1]:,.0f} MB/s  cpu s/GB server {cpu:.2f} bare {cpu_bare:.2f}"
                  + ("" if fast_enough else "  (sender too slow: the shape ends here)"), flush=True)
            if mb == OFFLOAD_CPU_RATE_MB:
                cpu_step = (cpu, cpu_bare)
            if not fast_enough:
                break
            server_ok, bare_ok = server_ok and kept, bare_ok and bare
            if server_ok:
                best = mb
            if bare_ok:
                best_bare = mb
            if not (server_ok or bare_ok):
                break
        served, bare = [], []
        for k in range(CPU_REPEATS):
            _, _, _, _, cpu, cpu_bare = offload_step(server, shape, in_buffer, board_port, receiver_port, root, events,
                                                     workdir, OFFLOAD_CPU_RATE_MB, seconds, f"cpu{k}")
            served.append(cpu)
            bare.append(cpu_bare)
        rows.append((label, best, best_bare, cpu_step, statistics.median(served), statistics.median(bare), memory.close()))
    print(f"{'shape':<34} {'loss-free MB/s server':>21} {'bare':>6} {'ratio':>6} {'server peak RSS MiB':>20}   cpu s/GB at "
          f"{OFFLOAD_CPU_RATE_MB} MB/s (step; median of {CPU_REPEATS}): server, bare, ratio")
    for label, best, best_bare, cpu_step, served, bare, peak in rows:
        step = f"{cpu_step[0]:.2f}, {cpu_step[1]:.2f}; " if cpu_step else ""
        print(f"{label:<34} {best:>21} {best_bare:>6} {best / best_bare if best_bare else 0:>6.2f} {peak / 2**20:>20.0f}   "
              f"{step}{served:.2f}, {bare:.2f}, {served / bare if bare else 0:.2f}")


def main():
    parser = argparse.ArgumentParser(description="UDP recording rate of the server beside a bare receiver")
    parser.add_argument("seconds", nargs="?", type=float, default=1.0)
    parser.add_argument("live", nargs="?", type=int, default=0, help="live event-stream clients in a second sweep")
    parser.add_argument("--loaded", action="store_true", help="record at 120 MB/s beside a bulk decode instead")
    parser.add_argument("--datagram", type=int, nargs="+", default=[], metavar="N",
                        help="record each shape (a continuous event stream cut into N-byte datagrams) beside the aligned one")
    parser.add_argument("--gso", type=int, default=0, metavar="N",
                        help="send up to N datagrams a buffer (segmentation offload) beside a bare receiver with receive "
                             "offload, in steps of 500 MB/s")
    parser.add_argument("--sender-cores", metavar="LIST", help="processors for the sender (taskset's list form)")
    parser.add_argument("--receiver-cores", metavar="LIST", help="processors for the server and the bare receiver")
    args = parser.parse_args()
    PLACES.update(sender=args.sender_cores, receiver=args.receiver_cores)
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
            if args.gso:
                run_offload(server, board_port, receiver_port, root, events, workdir, args.seconds, args.gso)
            elif args.datagram:
                run_shapes(server, board_port, receiver_port, root, events, workdir, args.seconds, args.datagram)
            elif args.loaded:
                run_loaded(server, pool_file, board_port, receiver_port, root, events, workdir, args.seconds)
            else:
                run_sweep(server, pool_file, board_port, receiver_port, root, events, workdir, args.seconds, args.live)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
