"""The recording path on every shape of stream a board sends, against the server as shipped (its own
process, so that its resident memory can be read from /proc): events straddling datagrams, several in
one, longer than one, joined from fragments, no stop word, a wrong one, the output cleared while the
board sends, a full disk. Each shape checks that every event is stored byte for byte and in order, that
memory stays within what the recording holds plus a fixed pool, and that reconfiguring answers at once."""

import os
import random
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

import velkacq
from board_sim import HEADER
from server_fixtures import finish_command_line, start_command_line

METADATA = "params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: 64\nregisters: {}\n"
EVENT_STOP = b"\xfa\xce\xfa\xce"
FORMAT = "/server/data-format?model={model}&events={events}&answers=cafe"
MIB = 1 << 20
# What the recording path may hold beside the data it holds: receive regions and their pool, chunk
# writers, the latest event. The bound is on growth with the data; this part stays the same.
FIXED_POOL = 64 * MIB
# A reconfiguration answers within 100 ms whatever the stream does; the bound allows a busy machine.
RECONFIGURE_LIMIT = 0.5


def stream_event(n, size):
    """Event n: `size` bytes ending in the event stop word, no other stop word byte inside."""
    body = random.Random(n).randbytes(size - 8).translate(bytes.maketrans(b"\xfa\xca", b"\x01\x02"))
    return n.to_bytes(4, "little").translate(bytes.maketrans(b"\xfa\xca", b"\x01\x02")) + body + EVENT_STOP


def cut(stream, size):
    """A continuous stream as the payloads of datagrams of `size` bytes."""
    return [stream[at:at + size] for at in range(0, len(stream), size)]


def fragment(number, size):
    """A fragment of the fragment-joining model: its number in bytes 3 to 5, `size` bytes in all."""
    head = bytes([1, 2, 3, 0x10 | number >> 12, 0x20 | (number >> 8) & 0x0F, number & 0xFF, 0])
    body = random.Random(number).randbytes(size - len(head) - 4).translate(bytes.maketrans(b"\xfa\xca", b"\x01\x02"))
    return head + body + EVENT_STOP


def rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class Recorder:
    """The command-line server, its log read as it comes, and a board on loopback that sends datagrams."""

    def __init__(self, tmp_path):
        self.root = tmp_path / "acquisitions"
        self.root.mkdir()
        self.process, port = start_command_line(tmp_path, output=self.root)
        self.log = []
        self._reader = threading.Thread(target=lambda: self.log.extend(self.process.stdout), daemon=True)
        self._reader.start()
        self.base = f"http://127.0.0.1:{port}"
        self.http = requests.Session()
        self.board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.board.bind(("127.0.0.1", 0))
        self.board.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 * MIB)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.receiver = probe.getsockname()
        board = "127.0.0.1:%d" % self.board.getsockname()[1]
        assert self.put(f"/connection/udp?board={board}&receiver=127.0.0.1:{self.receiver[1]}").status_code == 200
        self.peak = 0
        self._sampling = None

    def put(self, path):
        return self.http.put(self.base + path, timeout=10)

    def timed_put(self, path):
        began = time.monotonic()
        response = self.put(path)
        assert response.status_code == 200, response.text
        return time.monotonic() - began

    def status(self):
        return self.http.get(self.base + "/server/status", timeout=10).json()

    def record(self, name, model="brevanv3", events="facefACE"):
        assert self.put(FORMAT.format(model=model, events=events)).status_code == 200
        assert self.http.post(f"{self.base}/acq?name={name}", json={"metadata": METADATA}, timeout=10).ok
        assert self.put(f"/acq/output?name={name}").status_code == 200

    def send(self, payloads, rate, seconds=None, stop=None):
        """Sends the payloads (each after the header) at `rate` bytes a second, in turn until `seconds`
        have passed when given; the index of the first payload not sent."""
        began = time.monotonic()
        sent_bytes = 0
        n = 0
        while True:
            if seconds is None and n == len(payloads):
                return n
            elapsed = time.monotonic() - began
            if seconds is not None and elapsed >= seconds or stop is not None and stop.is_set():
                return n
            ahead = sent_bytes / rate - elapsed
            if ahead > 0.002:
                time.sleep(ahead)
            payload = payloads[n % len(payloads)]
            self.board.sendto(HEADER + payload, self.receiver)
            sent_bytes += len(payload) + len(HEADER)
            n += 1

    def sample_memory(self):
        """Keeps the peak resident memory of the server in `peak` until `stop_sampling`."""
        self.peak = rss(self.process.pid)
        done = threading.Event()

        def sample():
            while not done.wait(0.01):
                self.peak = max(self.peak, rss(self.process.pid))

        thread = threading.Thread(target=sample)
        thread.start()
        self._sampling = (done, thread)

    def stop_sampling(self):
        done, thread = self._sampling
        done.set()
        thread.join()
        return self.peak

    def stored(self, name, count=None, limit=10.0):
        """The events of acquisition `name` once `count` are there; without a count, once their number
        has stayed the same for half a second."""
        path = str(self.root / name)
        deadline = time.monotonic() + limit
        previous, still_since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = len(velkacq.Acquisition(path))
            if count is not None and now >= count or count is None and time.monotonic() - still_since > 0.5:
                break
            if now != previous:
                previous, still_since = now, time.monotonic()
            time.sleep(0.02)
        acquisition = velkacq.Acquisition(path)
        total = len(acquisition)
        if total == 0:
            return []
        data, offsets = acquisition.raw_events(range(total))
        data = data.tobytes()
        return [data[offsets[k]:offsets[k + 1]] for k in range(total)]

    def close(self):
        self.board.close()
        try:
            self.http.put(self.base + "/server/shutdown", timeout=5)
        except requests.RequestException:
            pass
        finish_command_line(self.process)


@pytest.fixture
def recorder(tmp_path):
    running = Recorder(tmp_path)
    yield running
    running.close()


def within_memory_bound(peak, baseline, held):
    return peak - baseline <= 1.25 * held + FIXED_POOL


def continuous(events, size):
    return cut(b"".join(events), size)


# Shape: (events, datagram payloads, rate in bytes a second).
SHAPES = {
    "one event per datagram": lambda: (lambda e: (e, e, 20e6))([stream_event(n, 1024) for n in range(16000)]),
    "1024-byte events in 1000-byte datagrams": lambda: (lambda e: (e, continuous(e, 1000), 20e6))(
        [stream_event(n, 1024) for n in range(16000)]),
    "1024-byte events in 1300-byte datagrams": lambda: (lambda e: (e, continuous(e, 1300), 20e6))(
        [stream_event(n, 1024) for n in range(16000)]),
    "eight events per 8 KiB datagram": lambda: (lambda e: (e, continuous(e, 8192), 40e6))(
        [stream_event(n, 1024) for n in range(32000)]),
    "64 KiB events over 1400-byte datagrams": lambda: (lambda e: (e, continuous(e, 1400), 20e6))(
        [stream_event(n, 65536) for n in range(256)]),
}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_every_shape_is_stored_byte_exact_in_bounded_memory_and_reconfigures_at_once(recorder, shape):
    events, payloads, rate = SHAPES[shape]()
    recorder.record("run")
    baseline = rss(recorder.process.pid)
    recorder.sample_memory()
    recorder.send(payloads, rate)
    stored = recorder.stored("run", len(events))
    peak = recorder.stop_sampling()
    assert len(stored) == len(events)
    assert stored == events
    # Nothing is held for long while the disk keeps up: the pool is all the memory the stream may take.
    assert within_memory_bound(peak, baseline, 0), f"{(peak - baseline) / MIB:.0f} MiB more while recording"
    status = recorder.status()
    assert status["bytes_received"] >= sum(map(len, payloads))
    assert status["bytes_awaiting_stop_word"] == 0
    # The output cleared and set again, the data format set again, while the board keeps sending.
    stop = threading.Event()
    sender = threading.Thread(target=recorder.send, args=(payloads, rate, 10.0, stop))
    sender.start()
    try:
        time.sleep(0.3)
        assert recorder.timed_put("/acq/output") < RECONFIGURE_LIMIT
        assert recorder.timed_put(FORMAT.format(model="brevanv3", events="facefACE")) < RECONFIGURE_LIMIT
        assert recorder.http.post(f"{recorder.base}/acq?name=again", json={"metadata": METADATA}, timeout=10).ok
        assert recorder.timed_put("/acq/output?name=again") < RECONFIGURE_LIMIT
        time.sleep(0.2)
        assert recorder.timed_put("/connection/clear") < RECONFIGURE_LIMIT
        assert recorder.timed_put("/connection/disconnect") < RECONFIGURE_LIMIT
    finally:
        stop.set()
        sender.join()
    assert recorder.status()["lost"]["events_without_output"] > 0
    assert recorder.status()["link"] is None


def test_events_joined_from_fragments_are_stored_whole_in_bounded_memory(recorder):
    # 400 events of 8 fragments of 1 KB; the numbers of one event lie together, the next event's far away.
    events, payloads = [], []
    for n in range(400):
        parts = [fragment((n * 2000 + k) % 65536, 1024) for k in range(8)]
        events.append(b"".join(parts))
        payloads += parts
    recorder.record("run", model="sarnelv1_evalr2")
    baseline = rss(recorder.process.pid)
    recorder.sample_memory()
    recorder.send(payloads, 10e6)
    stored = recorder.stored("run", len(events))
    peak = recorder.stop_sampling()
    assert stored == events
    assert within_memory_bound(peak, baseline, 0)
    assert recorder.timed_put("/acq/output") < RECONFIGURE_LIMIT


def test_a_stream_without_stop_word_is_held_once_and_counted_while_it_waits(recorder):
    # 24 MiB without a stop word, one small datagram at a time as a slow board sends them, then events.
    endless = random.Random(1).randbytes(24 * MIB).translate(bytes.maketrans(b"\xfa\xca", b"\x01\x02"))
    events = [stream_event(n, 1024) for n in range(100)]
    recorder.record("run")
    baseline = rss(recorder.process.pid)
    recorder.sample_memory()
    recorder.send(cut(endless, 1024), 12e6)
    deadline = time.monotonic() + 10
    while recorder.status()["bytes_awaiting_stop_word"] < len(endless) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert recorder.status()["bytes_awaiting_stop_word"] == len(endless)
    # The fix is taken at once while the bytes wait; the bytes go with the packager's restart.
    assert recorder.timed_put(FORMAT.format(model="brevanv3", events="facefACE")) < RECONFIGURE_LIMIT
    assert recorder.status()["bytes_awaiting_stop_word"] == 0
    recorder.send(cut(endless[:MIB], 1024) + events, 12e6)
    stored = recorder.stored("run", len(events))
    peak = recorder.stop_sampling()
    assert stored == [endless[:MIB] + events[0]] + events[1:]
    assert within_memory_bound(peak, baseline, len(endless)), f"{(peak - baseline) / MIB:.0f} MiB for 24 MiB waiting"


def test_a_wrong_stop_word_is_visible_and_the_right_one_is_taken_at_once(recorder):
    events = [stream_event(n, 1024) for n in range(12000)]
    recorder.record("run", events="facefacf")
    baseline = rss(recorder.process.pid)
    recorder.sample_memory()
    stop = threading.Event()
    sent = []
    sender = threading.Thread(target=lambda: sent.append(recorder.send(events, 8e6, stop=stop)))
    sender.start()
    try:
        time.sleep(0.5)
        waiting = recorder.status()["bytes_awaiting_stop_word"]
        assert waiting > 1 * MIB
        assert recorder.timed_put(FORMAT.format(model="brevanv3", events="facefACE")) < RECONFIGURE_LIMIT
    finally:
        sender.join()
    stored = recorder.stored("run")
    peak = recorder.stop_sampling()
    # From some event after the fix on, every one, in order.
    assert 0 < len(stored) < len(events)
    assert stored == events[len(events) - len(stored):]
    assert within_memory_bound(peak, baseline, len(events) * 1024)


@pytest.mark.parametrize("rate", [1e6, 50e6])
def test_events_while_no_output_is_set_are_dropped_counted_and_said(recorder, rate):
    events = [stream_event(n, 1024) for n in range(4096)]
    payloads = continuous(events, 8192)
    recorder.record("run")
    stop = threading.Event()
    sent = []
    sender = threading.Thread(target=lambda: sent.append(recorder.send(payloads, rate, 10.0, stop)))
    sender.start()
    try:
        time.sleep(0.3)
        assert recorder.timed_put("/acq/output") < RECONFIGURE_LIMIT
        baseline = rss(recorder.process.pid)
        recorder.sample_memory()
        time.sleep(2.5)
        peak = recorder.stop_sampling()
        lost = recorder.status()["lost"]["events_without_output"]
        assert recorder.http.post(f"{recorder.base}/acq?name=next", json={"metadata": METADATA}, timeout=10).ok
        assert recorder.timed_put("/acq/output?name=next") < RECONFIGURE_LIMIT
        time.sleep(0.5)
    finally:
        stop.set()
        sender.join()
    # About what 2.5 s at the rate brings, and nothing of it kept.
    assert lost >= 0.5 * 2.5 * rate / 1024
    assert within_memory_bound(peak, baseline, 0), f"{(peak - baseline) / MIB:.0f} MiB more without an output"
    assert any("board events arrive but no output is set: dropping them" in line for line in recorder.log)
    # The next output starts with whole events, in order, from where it was set.
    stored = recorder.stored("next")
    assert stored
    first = events.index(stored[0])
    assert stored == [events[(first + k) % len(events)] for k in range(len(stored))]


def mount_small_disk(path, size):
    path.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True)
    return done.returncode == 0


def test_a_full_disk_holds_events_in_bounded_memory_and_stores_them_all_in_order_later(recorder):
    disk = recorder.root / "full"
    if os.geteuid() != 0 or not mount_small_disk(disk, "48m"):
        pytest.skip("cannot mount a tmpfs here")
    try:
        (disk / "metadata.yml").write_text(METADATA)
        filler = disk / "filler"
        out = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(out, bytes(64 * 1024)) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            os.close(out)
        assert recorder.put(FORMAT.format(model="brevanv3", events="facefACE")).status_code == 200
        assert recorder.put("/acq/output?name=full").status_code == 200
        events = [stream_event(n, 1024) for n in range(20000)]
        baseline = rss(recorder.process.pid)
        recorder.sample_memory()
        recorder.send(events, 5e6)
        time.sleep(0.3)
        peak = recorder.stop_sampling()
        assert recorder.status()["storage"]["free_bytes"] is not None
        assert len(recorder.stored("full")) < len(events)
        assert within_memory_bound(peak, baseline, len(events) * 1024), \
            f"{(peak - baseline) / MIB:.0f} MiB for {len(events) * 1024 / MIB:.0f} MiB held"
        filler.unlink()
        assert recorder.stored("full", len(events), limit=15) == events
        assert recorder.status()["lost"]["events_dropped_by_storage"] == 0
    finally:
        recorder.put("/acq/output")
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


UDP_SEGMENT = 103  # the socket option of segmentation offload (linux/udp.h)


def offload_bursts(events, payload, per_burst):
    """The events as one stream in `payload`-byte datagrams, grouped into bursts of `per_burst`, as a
    segmenting sender hands them over: all of one size but the last, which is shorter by a third, and in
    every fifth burst a segment of 10 bytes (shorter than a header). Returns the bursts (lists of
    datagrams) and the count of short ones."""
    stream = b"".join(events)
    bursts, at, short = [], 0, 0
    while at < len(stream):
        burst = []
        while len(burst) < per_burst - 1 and at < len(stream):
            burst.append(HEADER + stream[at:at + payload])
            at += payload
        if len(bursts) % 5 == 4 and len(burst[-1]) == len(HEADER) + payload:
            burst.append(HEADER[:10])
            short += 1
        elif at < len(stream):
            burst.append(HEADER + stream[at:at + payload * 2 // 3])
            at += payload * 2 // 3
        bursts.append(burst)
    return bursts, short


def test_segmented_sends_are_recorded_as_their_datagrams_and_as_plain_sends_are(recorder):
    # 1,040-byte segments (a 1 KB payload each) carrying 1500-byte events, so that events straddle both
    # segments and bursts; sent as segmented buffers the system hands whole to the link's socket, then
    # the same datagrams one by one.
    events = [stream_event(n, 1500) for n in range(3000)]
    bursts, short = offload_bursts(events, 1024, 20)
    datagrams = [datagram for burst in bursts for datagram in burst]
    malformed_before = recorder.status()["lost"]["malformed_datagrams"]
    recorder.record("offloaded")
    baseline = rss(recorder.process.pid)
    recorder.sample_memory()
    for burst in bursts:
        control = [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("=H", len(burst[0])))]
        assert recorder.board.sendmsg([b"".join(burst)], control, 0, recorder.receiver) == sum(map(len, burst))
    assert recorder.stored("offloaded", len(events)) == events
    assert within_memory_bound(recorder.stop_sampling(), baseline, 0)
    status = recorder.status()
    assert status["lost"]["malformed_datagrams"] - malformed_before == short
    assert status["lost"]["kernel_receive_drops"] == 0
    recorder.record("plain")
    for datagram in datagrams:
        recorder.board.sendto(datagram, recorder.receiver)
    assert recorder.stored("plain", len(events)) == events
    assert recorder.status()["lost"]["malformed_datagrams"] - malformed_before == 2 * short
    assert recorder.put("/acq/output").status_code == 200
    for name in ("0.bin", "0.idx"):
        assert (recorder.root / "offloaded" / name).read_bytes() == (recorder.root / "plain" / name).read_bytes()
