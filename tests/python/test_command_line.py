"""`python -m velkdaq_core` as an operator runs it: it ends with status 0 however the server ends, a start
failure is one line and status 1, the output directory is made, port 0 gets a free port, and a server on
a network address gets a token."""

import os
import re
import signal
import socket
import stat
import subprocess
import sys

import pytest
import requests

import velkdaq_core.__main__ as command_line
from server_fixtures import finish_command_line, start_command_line

TOKEN = "cli-token-0123456789"


@pytest.mark.parametrize("how, ignore_sigint", [
    ("shutdown route", False),
    ("interrupt", False),
    ("terminate", False),
    ("interrupt", True),
    ("terminate", True),
])
def test_the_process_ends_with_status_0_when_the_server_ends(tmp_path, how, ignore_sigint):
    process, port = start_command_line(tmp_path, ignore_sigint=ignore_sigint)
    assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10).status_code == 200
    if how == "shutdown route":
        assert requests.put(f"http://127.0.0.1:{port}/server/shutdown", timeout=10).status_code == 200
    else:
        process.send_signal(signal.SIGINT if how == "interrupt" else signal.SIGTERM)
    code, output = finish_command_line(process)
    assert code == 0, output
    assert "Traceback" not in output
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10)


def test_the_output_directory_is_made_and_port_0_prints_the_port_it_got(tmp_path):
    process, port = start_command_line(tmp_path)
    try:
        assert port != 0
        assert (tmp_path / "new" / "acq").is_dir()
        assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10).json() == {"acquisitions": []}
    finally:
        process.send_signal(signal.SIGINT)
        assert finish_command_line(process)[0] == 0


@pytest.fixture
def taken_port():
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        yield holder.getsockname()[1]


@pytest.mark.parametrize("case", ["taken port", "output is a file", "unresolvable host", "bad token", "missing token file"])
def test_a_start_failure_is_one_line_and_status_1(tmp_path, taken_port, case):
    (tmp_path / "file").write_text("x")
    arguments = {
        "taken port": ["--port", str(taken_port)],
        "output is a file": ["--port", "0", "--output", str(tmp_path / "file")],
        "unresolvable host": ["--port", "0", "--host", "no-such-host.invalid"],
        "bad token": ["--port", "0", "--token", "has space"],
        "missing token file": ["--port", "0", "--token-file", str(tmp_path / "nothing")],
    }[case]
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    arguments = ["--output", str(tmp_path / "acq"), *arguments]
    result = subprocess.run([sys.executable, "-m", "velkdaq_core", *arguments], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velkdaq_core: "), result.stderr
    assert "listening" not in result.stdout


def test_a_host_name_is_resolved(tmp_path):
    process, port = start_command_line(tmp_path, "--host", "localhost")
    try:
        assert requests.get(f"http://localhost:{port}/acq/list", timeout=10).status_code == 200
    finally:
        process.send_signal(signal.SIGTERM)
        assert finish_command_line(process)[0] == 0


@pytest.mark.parametrize("source", ["--token", "--token-file"])
def test_a_token_given_on_loopback_guards_the_server(tmp_path, source):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    process, port = start_command_line(tmp_path, source, TOKEN if source == "--token" else str(token_file))
    try:
        assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10).status_code == 401
        assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10,
                            headers={"Authorization": f"Bearer {TOKEN}"}).status_code == 200
    finally:
        process.send_signal(signal.SIGINT)
        code, output = finish_command_line(process)
    assert code == 0, output
    assert TOKEN not in output  # a token the operator chose is not printed


class RecordingServer:
    """Stands in for the server, so that a network address is taken without listening on one."""
    made = []

    def __init__(self, addr, output, *, token=None, allowed_hosts=None):
        self.addr, self.token, self.allowed_hosts = addr, token, allowed_hosts
        self.stopped = False
        RecordingServer.made.append(self)

    def start(self):
        pass

    @property
    def address(self):
        return (self.addr[0].strip("[]"), 8123)

    def wait(self, timeout=None):
        # The token file exists while the server runs.
        runtime = self.data / "Velk Labs" / "runtime"
        self.files = sorted(runtime.iterdir()) if runtime.exists() else []
        self.seen = [(path.read_text(), stat.S_IMODE(path.stat().st_mode)) for path in self.files]
        self.directory_mode = stat.S_IMODE(runtime.stat().st_mode) if runtime.exists() else None
        return True

    def stop(self):
        self.stopped = True


@pytest.fixture
def recording(tmp_path, monkeypatch):
    RecordingServer.made = []
    RecordingServer.data = tmp_path / "data"
    monkeypatch.setattr(command_line, "Server", RecordingServer)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    return RecordingServer


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.0.2.10"])
def test_a_network_address_without_a_token_argument_gets_a_generated_token(tmp_path, recording, capsys, host):
    assert command_line.main(["--host", host, "--port", "8123", "--output", str(tmp_path / "acq")]) == 0
    [server] = recording.made
    assert server.stopped
    token = server.token
    assert token and len(token) >= 32
    out = capsys.readouterr().out
    assert out.count(token) == 1, out  # the link, once
    [link] = re.findall(r"http://\S+\?token=\S+", out)
    assert link.endswith(f":8123/?token={token}")
    [token_file] = server.files
    assert server.seen == [(token + "\n", 0o600)] and server.directory_mode == 0o700
    assert not token_file.exists()  # removed when the server ended
    if host in ("0.0.0.0", "::"):
        assert socket.gethostname() in server.allowed_hosts and link.startswith(f"http://{socket.gethostname()}:")


@pytest.mark.parametrize("flags, warned", [(["--no-token"], True), ([], False)])
def test_without_a_token_on_purpose_or_on_loopback(tmp_path, recording, capsys, flags, warned):
    host = "0.0.0.0" if warned else "127.0.0.1"
    assert command_line.main(["--host", host, "--output", str(tmp_path / "acq"), *flags]) == 0
    [server] = recording.made
    assert server.token is None
    assert server.files == []
    captured = capsys.readouterr()
    assert ("WARNING" in captured.err) == warned
    assert "?token=" not in captured.out


def test_a_token_file_left_by_a_killed_server_is_replaced_at_start(tmp_path, recording):
    runtime = tmp_path / "data" / "Velk Labs" / "runtime"
    runtime.mkdir(parents=True)
    dead_pid = 2 ** 22 + 17  # above the kernel's largest process id: no process has it
    stale = [runtime / f"server-8123-{dead_pid}.token", runtime / f"server-9000-{dead_pid}.token"]
    for path in stale:
        path.write_text("old-token\n")
    alive = runtime / f"server-9000-{os.getpid()}.token"  # another port, a live process: kept
    alive.write_text("live-token\n")
    assert command_line.main(["--host", "0.0.0.0", "--port", "8123", "--output", str(tmp_path / "acq")]) == 0
    [server] = recording.made
    assert [path.name for path in server.files] == sorted([f"server-8123-{os.getpid()}.token", alive.name])
    assert not any(path.exists() for path in stale) and alive.read_text() == "live-token\n"


def test_a_token_on_the_command_line_is_warned_about(tmp_path, recording, capsys):
    assert command_line.main(["--port", "8123", "--output", str(tmp_path / "acq"), "--token", TOKEN]) == 0
    err = capsys.readouterr().err
    assert "process list" in err and "--token-file" in err and TOKEN not in err
