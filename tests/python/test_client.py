"""velkdaq_core.Client against a live server and the simulated board: runs through the context manager,
register reads, the live stream, and failures raised with their kind, message and detail."""

import http.server
import json
import socket
import threading
import time

import pytest
import yaml

import velkacq
import velkdaq_core
from server_fixtures import RunningServer, server  # noqa: F401
from test_simulator import decoded_as_simulated
from velkdaq_core import Client, ServerError
from velkdaq_core.simulate import SimulatedBoard
from velkdaq_core.simulated_events import MODELS


def free_udp_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % probe.getsockname()[1]


def wait_for(condition, limit=10.0):
    """Whether `condition` came true within `limit` seconds (it is not asked again once it has)."""
    deadline = time.monotonic() + limit
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


class Rig:
    """A server, a client of it and a simulated board of `model` linked to it with its data format set."""

    def __init__(self, server, model):
        self.server = server
        self.client = Client(server.base)
        receiver = free_udp_address()
        self.board = SimulatedBoard(model, receiver)
        self.client.connect_udp(board=self.board.address, receiver=receiver)
        self.client.set_data_format(**self.board.model.data_format)

    def stored(self):
        return self.client.status()["events_stored"]

    def close(self):
        self.board.close()
        self.client.close()


@pytest.fixture
def rig(server):
    """Makes a `Rig` of the given model (default brevanv3) on the test's server; closes it afterwards."""
    made = []

    def make(model="brevanv3"):
        made.append(Rig(server, model))
        return made[-1]

    yield make
    for r in made:
        r.close()


@pytest.mark.parametrize("model", list(MODELS))
def test_a_run_stores_every_event_sent_as_the_simulator_made_it(server, rig, model):
    r = rig(model)
    registers = {"threshold": 12, "gain": [1, 2]}
    with r.client.run("run1", params=r.board.model.params, registers=registers) as name:
        assert name == "run1" and r.client.output() == "run1"
        sent = r.board.send(300, rate=5000)
        assert wait_for(lambda: r.stored() == 300), r.client.status()
    assert r.client.output() is None and r.client.status()["recording"] is False
    acq = velkacq.Acquisition(server.root / "run1")
    assert len(acq) == 300
    assert [e.index for e in sent if not decoded_as_simulated(acq, e)] == []
    assert acq.metadata == {"params": r.board.model.params, "registers": registers}
    assert r.client.status()["lost"] == dict.fromkeys(r.client.status()["lost"], 0)


def test_the_simulator_covers_every_model_the_server_supports(server):
    with Client(server.base) as client:
        assert sorted(client.status()["supported_models"]) == sorted(MODELS)


def test_an_exception_in_the_block_still_ends_the_run(server, rig):
    r = rig()
    with pytest.raises(KeyError):
        with r.client.run("run2", params=r.board.model.params):
            r.board.send(10)
            assert wait_for(lambda: r.stored() == 10)
            raise KeyError("the operator's script failed")
    assert r.client.output() is None
    r.board.send(10)
    time.sleep(0.2)
    assert len(velkacq.Acquisition(server.root / "run2")) == 10


def test_a_run_ended_while_the_board_sends_keeps_whole_events_in_order(server, rig):
    r = rig("sarnelv1_evalr2")
    stop = threading.Event()
    sent = []
    sender = threading.Thread(target=lambda: sent.extend(r.board.send(None, rate=2000, stop=stop)))
    sender.start()
    try:
        with r.client.run("busy", params=r.board.model.params):
            assert wait_for(lambda: r.stored() >= 200)
        stored = r.stored()
        time.sleep(0.3)
        assert r.stored() == stored
    finally:
        stop.set()
        sender.join()
    acq = velkacq.Acquisition(server.root / "busy")
    assert len(acq) == stored
    # What was stored is a run of consecutive events as they were sent, none cut or doubled.
    first = [e.raw for e in sent].index(acq.raw_event(0)["rawdata"])
    assert [acq.raw_event(i)["rawdata"] for i in range(stored)] == [e.raw for e in sent[first:first + stored]]


def test_two_clients_reading_registers_at_once_each_get_their_answers(rig, server):
    r = rig()
    r.board.registers.update({k: 0x1000 + k for k in range(64)})
    failures = []

    def read(first):
        with Client(server.base) as client:
            for k in range(first, 64, 2):
                answers = client.read_registers([f"ad000000{k:04x}", f"ad000000{k:04x}"])
                if [a[6:8] for a in answers] != [(0x1000 + k).to_bytes(2, "big")] * 2:
                    failures.append((k, answers))

    readers = [threading.Thread(target=read, args=(first,)) for first in (0, 1)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    assert failures == [] and r.board.reads_answered == 128


def test_a_run_leaves_an_output_that_another_client_set_meanwhile(server, rig):
    r = rig()
    r.client.create("other", params=r.board.model.params)
    with r.client.run("mine", params=r.board.model.params):
        Client(server.base).set_output("other")
    assert r.client.output() == "other"


def test_a_run_that_cannot_be_created_sets_no_output(server, rig):
    r = rig()
    r.client.create("taken", params=r.board.model.params)
    with pytest.raises(ServerError) as failure:
        with r.client.run("taken", params=r.board.model.params):
            pytest.fail("the block ran")
    assert failure.value.kind == "AlreadyExists" and r.client.output() is None


def test_register_reads_and_writes_through_the_simulator(rig):
    r = rig()
    r.board.registers.update({0x0010: 0x1234, 0x0011: 0xABCD})
    r.client.write(["ac0000120777", bytes.fromhex("ac0000100001")])
    answers = r.client.read_registers([bytes.fromhex("ad0000000010"), "AD0000000011", "ad0000000012", "ad0000000099"])
    # Each answer repeats the id the server stamped into its command and carries the register's value.
    ids = [int.from_bytes(a[4:6], "big") for a in answers]
    assert len(set(ids)) == 4 and 0 not in ids
    assert [a[6:8].hex() for a in answers] == ["0001", "abcd", "0777", "0000"]
    assert all(a[:4] == b"\xad\0\0\0" and a.endswith(b"\xca\xfe") for a in answers)
    assert r.client.read_registers([]) == []


def test_one_connection_carries_every_request(server):
    with Client(server.base) as client:
        for _ in range(5):
            client.acquisitions()
        first = client._connection.sock.getsockname()
        client.status()
        assert client._connection.sock.getsockname() == first


def next_or_refused(client):
    try:
        return next(client.watch())[0]
    except ServerError:
        return None


def test_the_live_stream_is_bounded_and_closed_when_left(rig):
    r = rig()
    # While as many streams are open as may be, another is refused; closing one closes its connection, and the
    # server takes a new one as soon as it has seen the close.
    held = [r.client.watch() for _ in range(64)]
    assert all(next(stream)[0] == "status" for stream in held)
    with pytest.raises(ServerError) as refused:
        next(r.client.watch())
    assert (refused.value.kind, refused.value.status) == ("TooManyLiveStreams", 503)
    held.pop().close()
    assert wait_for(lambda: next_or_refused(r.client) == "status", 5)
    for stream in held:
        stream.close()
    assert wait_for(lambda: next_or_refused(r.client) == "status", 5)
    statuses = list(r.client.watch(count=2))
    assert [e for e, _ in statuses] == ["status", "status"] and "events_stored" in statuses[1][1]
    started = time.monotonic()
    assert list(r.client.watch(seconds=0.5)) != []
    assert time.monotonic() - started < 3
    with r.client.run("live", params=r.board.model.params):
        r.board.send(5)
        assert wait_for(lambda: r.stored() == 5)
        waveform = next(d for e, d in r.client.watch(waveforms=20, seconds=5) if e == "waveform")
    assert waveform["index"] == 4 and waveform["model"] == "brevanv3"


FAILURES = [
    # (call, status, kind, message)
    (lambda c: c.read_registers(["ad0000000001"]), 409, "NoConnection", "there is no connection"),
    (lambda c: c.write(["ac0000000001"]), 409, "NoConnection", "there is no connection"),
    (lambda c: c.connect_udp(board="localhost:1", receiver="127.0.0.1:0"), 400, "InvalidArguments",
     "invalid arguments"),
    (lambda c: c.connect_serial(), 409, "InvalidConnectionType", "invalid connection type"),
    (lambda c: c.connect_d2xx(baud_rate=9600), 409, "NoConnection", "there is no connection"),
    (lambda c: c.set_output("nosuch"), 400, "NoSuchAcquisition", "no acquisition with the given name"),
    (lambda c: c.create("a/b", params={"model": "tiskv3", "channels": 4, "windows": 64, "samples": 2}), 400,
     "InvalidAcquisitionName", "acquisition name is invalid"),
    (lambda c: c.create("bad", params={"model": "tiskv3"}), 400, "InvalidArguments", "invalid arguments"),
    (lambda c: next(c.watch(waveforms=99)), 400, "InvalidArguments", "invalid arguments"),
]


@pytest.mark.parametrize("call, status, kind, message", FAILURES)
def test_failures_raise_with_the_kind_and_message(server, call, status, kind, message):
    with Client(server.base) as client:
        with pytest.raises(ServerError) as failure:
            call(client)
        error = failure.value
        assert (error.status, error.kind, error.message) == (status, kind, message)
        assert error.error_id == velkdaq_core.client.KINDS.index(kind)
        assert str(error).startswith(f"{kind}: {message}")
        assert client.acquisitions() == []  # the client goes on after a failure


def test_a_refusal_carries_the_servers_detail(server):
    with Client(server.base) as client:
        with pytest.raises(ServerError) as failure:
            client.set_data_format("Brevanv3", b"\xfa\xce", b"\xca\xfe")
        assert failure.value.detail.startswith('model: no decoder knows the model "Brevanv3"')
        assert str(failure.value).endswith(f"supported models: {', '.join(client.status()['supported_models'])})")
        # A receiver port another program holds: the system's reason.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind(("127.0.0.1", 0))
            taken = "127.0.0.1:%d" % other.getsockname()[1]
            with pytest.raises(ServerError) as failure:
                client.connect_udp(board="127.0.0.1:9", receiver=taken)
        assert failure.value.kind == "OpenConnectionFailed", failure.value
        assert f"receiver {taken}: Address already in use" in failure.value.detail


def test_a_wrong_or_missing_token_is_refused(tmp_path):
    running = RunningServer(tmp_path)
    running.server = velkdaq_core.Server(("127.0.0.1", running.port), str(tmp_path), token="s3cret-token")
    running.server.start()
    try:
        assert Client(running.base, token="s3cret-token").acquisitions() == []
        for token in (None, "wrong"):
            with pytest.raises(ServerError) as failure:
                Client(running.base, token=token).status()
            assert (failure.value.status, failure.value.kind) == (401, "Unauthorized")
    finally:
        running.server.stop()


class CannedServer(http.server.BaseHTTPRequestHandler):
    """Answers every request with the next canned (status, body) and closes the connection after
    `serve_per_connection` responses without saying so, as a server whose idle time-out ran out does."""

    protocol_version = "HTTP/1.1"
    answers = []
    serve_per_connection = 100
    connections = 0

    def handle(self):
        type(self).connections += 1
        for _ in range(self.serve_per_connection):
            self.handle_one_request()
            if self.close_connection:
                return

    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        status, body = self.answers.pop(0)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_PUT = do_POST = answer

    def log_message(self, *args):
        pass


@pytest.fixture
def canned():
    CannedServer.answers, CannedServer.connections, CannedServer.serve_per_connection = [], 0, 100
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CannedServer)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield CannedServer, f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("body, kind, message, detail", [
    (b'{"error_id":9,"message":"no acquisition with the given name","detail":"run3 is not in /data"}',
     "NoSuchAcquisition", "no acquisition with the given name", "run3 is not in /data"),
    (b'{"error_id":4,"message":"there is no connection"}', "NoConnection", "there is no connection", None),
    (b'{"error_id":99,"message":"new"}', "Unknown", "new", None),
    (b"Failed to deserialize query string: missing name", None, "Failed to deserialize query string: missing name",
     None),
])
def test_the_error_body_gives_kind_message_and_detail(canned, body, kind, message, detail):
    handler, url = canned
    handler.answers = [(400, body)]
    with pytest.raises(ServerError) as failure:
        Client(url).set_output("run3")
    assert (failure.value.kind, failure.value.message, failure.value.detail) == (kind, message, detail)
    if detail:
        assert str(failure.value) == f"{kind}: {message} ({detail})"


def test_a_connection_the_server_dropped_while_idle_is_opened_again(canned):
    handler, url = canned
    handler.serve_per_connection = 2
    handler.answers = [(200, json.dumps({"acquisitions": [str(i)]}).encode()) for i in range(5)]
    with Client(url) as client:
        assert [client.acquisitions() for _ in range(5)] == [[str(i)] for i in range(5)]
    assert handler.connections == 3


@pytest.mark.parametrize("stop_word, registers", [
    ("FA5A", {"dac": {"ch0": 17}, "mode": "fast"}),
    # Texts that read as numbers, flags or nothing when unquoted stay texts in the stored file.
    ("1234", {"trigger": "0x10", "enabled": "true", "gain": "007", "off": "null", "empty": "", "list": [1, "2"]}),
    # Characters the client's YAML writer escapes as \_, \N, \L and \P: a no-break space in a unit, line
    # breaks in a note, also in a key.
    ("FA5A", {"unit": "10\u00a0mV", "note": "one\x85two\u2028three\u2029four", "\u00a0\x85": ["\x85"]}),
    # Bytes, also as list items.
    ("FA5A", {"blobs": [b"\x01\x02", b""], "raw": b"\xff" * 100, "nested": [[b"x"]]}),
])
def test_create_sends_the_dicts_as_metadata_text(server, stop_word, registers):
    params = {"model": "sarnelv1_evalr2", "channels": 4, "windows": 64, "samples": 32, "stop_word": stop_word}
    with Client(server.base) as client:
        client.create("r", params=params, registers=registers)
        assert client.acquisitions() == ["r"]
    text = (server.root / "r" / "metadata.yml").read_text()
    assert yaml.safe_load(text) == {"params": params, "registers": registers}


@pytest.mark.parametrize("url", ["127.0.0.1:8000", "ftp://127.0.0.1/", "http://"])
def test_a_url_that_is_not_http_is_refused(url):
    with pytest.raises(ValueError):
        Client(url)


def test_a_command_that_is_not_hexadecimal_is_refused_before_sending(canned):
    handler, url = canned
    with pytest.raises(ValueError):
        Client(url).write(["ad0g"])
    assert handler.connections == 0
