"""Starting a velkdaq_core.Server on a free loopback port for a test, in this process or as the command
line in a child process."""

import os
import re
import signal
import socket
import subprocess
import sys

import pytest
import requests

import velkdaq_core


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RunningServer:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.server = velkdaq_core.Server(("127.0.0.1", self.port), str(root))
        self.base = f"http://127.0.0.1:{self.port}"
        self.http = requests.Session()

    def url(self, path):
        return self.base + path

    def get(self, path, **kwargs):
        return self.http.get(self.url(path), timeout=10, **kwargs)

    def put(self, path, **kwargs):
        return self.http.put(self.url(path), timeout=10, **kwargs)

    def post(self, path, **kwargs):
        return self.http.post(self.url(path), timeout=10, **kwargs)

    def delete(self, path, **kwargs):
        return self.http.delete(self.url(path), timeout=10, **kwargs)


def start_command_line(tmp_path, *flags, output=None, env=None, ignore_sigint=False):
    """`python -m velkdaq_core` as an operator runs it, on a port of its own choice (port 0), its log files
    under tmp_path/data and its recording in `output` (default tmp_path/new/acq, which it creates);
    `env` adds to the environment. Returns the process and the port it printed once it listens."""
    if output is None:
        output = tmp_path / "new" / "acq"
    environment = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), **(env or {}))
    process = subprocess.Popen(
        [sys.executable, "-m", "velkdaq_core", "--port", "0", "--output", str(output), *flags],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        # As a shell starts a background job (`nohup ... &`): SIGINT ignored from the start.
        preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None)
    # Log lines come first; the server prints its address once it runs.
    for line in process.stdout:
        if "listening on" in line:
            return process, int(re.search(r"listening on http://\S+:(\d+)/", line)[1])
    process.kill()
    raise AssertionError("the server printed no address: " + process.communicate()[0])


def finish_command_line(process, timeout=30):
    """Waits for the command-line server to end; its exit status and what it printed after its address."""
    try:
        output, _ = process.communicate(timeout=timeout)
    finally:
        process.kill()
        process.wait()
    return process.returncode, output


def interrupt_command_line(process, timeout=30):
    """Ctrl-C to the command-line server, then `finish_command_line`."""
    process.send_signal(signal.SIGINT)
    return finish_command_line(process, timeout)


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "acquisitions"
    root.mkdir()
    running = RunningServer(root)
    running.server.start()
    yield running
    running.server.stop()
