"""The simulated board: its events decode with velkacq to the pulses it put in, for every model; it answers
register reads; its command line sends what it says, answers on its board address and stops on Ctrl-C or SIGTERM."""

import re
import signal
import socket
import subprocess
import sys

import pytest

import velkacq
from conftest import write_acquisition
from velkdaq_core.simulate import DATAGRAM_PAYLOAD, HEADER, SimulatedBoard, answer_to, socket_address
from velkdaq_core.simulated_events import MODELS, EventSource, Pulses, Spectrum


def decoded_as_simulated(acq, event):
    """Whether velkacq decodes `event` as the simulator made it: samples, window labels and timing."""
    decoded = acq[event.index]
    return (decoded["data"] == [[float(v) for v in channel] for channel in event.data]
            and decoded["window_labels"] == event.window_labels
            and decoded["timing"] == event.timing)


@pytest.mark.parametrize("model", list(MODELS))
def test_every_model_decodes_to_the_pulses_put_in(tmp_path, model):
    events = EventSource(model, seed=7).take(50)
    acq = velkacq.Acquisition(write_acquisition(tmp_path, model, dict(MODELS[model].params), [e.raw for e in events]))
    assert [e.index for e in events if not decoded_as_simulated(acq, e)] == []
    stop = bytes.fromhex(MODELS[model].events)
    per_event = len(events[0].timing[0]) * len(events[0].timing) if events[0].timing else 1
    for event in events:
        # The stop word ends the event (sarnelv1_evalr2: each of its packages) and occurs nowhere else, and
        # the answer stop word not at all: the packager cuts the stream exactly into these events.
        assert event.raw.endswith(stop) and event.raw.count(stop) == per_event
        assert bytes.fromhex("cafe") not in event.raw
        samples = len(event.data[0])
        assert samples == 2 * MODELS[model].params["samples"] and all(len(c) == samples for c in event.data)


@pytest.mark.parametrize("spectrum, low, high", [("flat:1000:2000", 1000, 2000), ("gauss:800:10", 740, 860),
                                                  ("exp:300", 0, 5000)])
def test_pulse_heights_follow_the_spectrum_above_the_pedestal(spectrum, low, high):
    pulses = Pulses(spectrum=Spectrum.parse(spectrum), noise=2.0)
    events = EventSource("tiskv3", pulses, seed=1).take(100)
    heights = [h for e in events for h in e.heights]
    assert all(low <= h <= high for h in heights)
    for event in events:
        for channel, (samples, height) in enumerate(zip(event.data, event.heights)):
            # The peak stands `height` above the channel's pedestal, within the noise.
            assert abs(max(samples) - (pulses.pedestal + 10 * channel) - height) < 8 * pulses.noise + 1
            assert sorted(samples)[len(samples) // 4] == pytest.approx(pulses.pedestal + 10 * channel, abs=12)


@pytest.mark.parametrize("text", ["gauss:1", "lines:5", "exp:x", "flat"])
def test_a_malformed_spectrum_is_refused(text):
    with pytest.raises(ValueError, match="gauss:MEAN:SIGMA"):
        Spectrum.parse(text)


def test_the_same_seed_gives_the_same_events():
    first, again = (EventSource("dovrel", seed=3).take(5) for _ in range(2))
    assert [e.raw for e in first] == [e.raw for e in again]
    assert EventSource("dovrel", seed=3).next().raw != EventSource("dovrel", seed=4).next().raw


def test_register_commands():
    registers = {0x0012: 0xBEEF}
    cases = [
        ("ad00123400120000", "ad00000012 34beefcafe"),  # a read: its id, the register's value
        ("ad0099990013", "ad0000009999 0000cafe"),      # a register never written reads 0
        ("ac0000130102", None),                         # a write: no answer
        ("ad0001020013", "ad0000000102 0102cafe"),      # ... and the read sees it
        ("ad0001", None),                               # too short to carry a register
        ("0102030405", None),                           # not a command
    ]
    for command, answer in cases:
        expected = None if answer is None else bytes.fromhex(answer.replace(" ", ""))
        assert answer_to(bytes.fromhex(command), registers) == expected, command


@pytest.mark.parametrize("text, address", [("127.0.0.1:5000", ("127.0.0.1", 5000)), ("[::1]:7", ("::1", 7))])
def test_socket_addresses(text, address):
    assert socket_address(text) == address


@pytest.mark.parametrize("text", ["localhost:5000", "127.0.0.1", "::1:5", "[127.0.0.1]:5", "1.2.3.4:70000"])
def test_socket_addresses_refused(text):
    with pytest.raises(ValueError):
        socket_address(text)


@pytest.fixture
def receiver():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    yield sock
    sock.close()


def receive_stream(sock, size):
    """Datagrams up to `size` bytes after their headers: each begins with the header and carries at most
    the payload; their payloads joined."""
    stream = b""
    while len(stream) < size:
        datagram = sock.recv(65536)
        assert datagram[:16] == HEADER and 16 < len(datagram) <= 16 + DATAGRAM_PAYLOAD
        stream += datagram[16:]
    return stream


def test_events_stream_across_datagrams_and_answers_go_between_them(receiver):
    to = "127.0.0.1:%d" % receiver.getsockname()[1]
    with SimulatedBoard("brevanv3", to) as board:
        sent = board.send(20)
        assert receive_stream(receiver, sum(len(e.raw) for e in sent)) == b"".join(e.raw for e in sent)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.sendto(bytes.fromhex("ad0000070001"), socket_address(board.address))
        sock.close()
        assert receiver.recv(65536) == HEADER + bytes.fromhex("ad00000000070000cafe")


def test_the_command_line_sends_its_events_answers_reads_and_stops_on_ctrl_c(receiver):
    to = "127.0.0.1:%d" % receiver.getsockname()[1]
    process = subprocess.Popen([sys.executable, "-m", "velkdaq_core.simulate", "--model", "tiskv3", "--to", to,
                                "--count", "5", "--rate", "1000", "--board", "127.0.0.1:0", "--seed", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = process.stdout.readline()
        board = re.search(r"board at (\S+) sending to (\S+)", first)
        assert board and board[2] == to, first
        assert process.stdout.readline() == 'data format: {"model": "tiskv3", "events": "face", "answers": "cafe"}\n'
        assert process.stdout.readline().startswith('params: {"model": "tiskv3", "channels": 4')
        expected = b"".join(e.raw for e in EventSource("tiskv3", seed=2).take(5))
        assert receive_stream(receiver, len(expected)) == expected
        assert process.stdout.readline() == "sent 5 events; answering register reads until Ctrl-C\n"
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.sendto(bytes.fromhex("ad0012340000"), socket_address(board[1]))
        sock.close()
        assert receiver.recv(65536)[16:] == bytes.fromhex("ad00000012340000cafe")
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 0
    finally:
        process.kill()
        process.wait()


def test_the_command_line_stops_on_sigterm_while_sending(receiver):
    to = "127.0.0.1:%d" % receiver.getsockname()[1]
    process = subprocess.Popen([sys.executable, "-m", "velkdaq_core.simulate", "--model", "dovrel", "--to", to,
                                "--board", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert receiver.recv(65536)[:16] == HEADER
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == 0
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("arguments, message", [
    (["--model", "nosuch", "--to", "127.0.0.1:1"], "invalid choice: 'nosuch'"),
    (["--model", "tiskv3", "--to", "localhost:1"], "--to: "),
    (["--model", "tiskv3", "--to", "127.0.0.1:1", "--spectrum", "lines"], "gauss:MEAN:SIGMA"),
    (["--model", "tiskv3", "--to", "127.0.0.1:1", "--count", "-1"], "cannot be negative"),
])
def test_the_command_line_refuses_bad_arguments(arguments, message):
    done = subprocess.run([sys.executable, "-m", "velkdaq_core.simulate", *arguments], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2 and message in done.stderr


def test_a_board_address_in_use_is_one_line(receiver):
    taken = "127.0.0.1:%d" % receiver.getsockname()[1]
    done = subprocess.run([sys.executable, "-m", "velkdaq_core.simulate", "--model", "tiskv3", "--to", taken,
                           "--board", taken], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1 and done.stderr.startswith(f"simulate: cannot take the board address {taken}")
