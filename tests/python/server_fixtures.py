"""Starting a velkdaq_core.Server on a free loopback port for a test."""

import socket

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


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "acquisitions"
    root.mkdir()
    running = RunningServer(root)
    running.server.start()
    yield running
    running.server.stop()
