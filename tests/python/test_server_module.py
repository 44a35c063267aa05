import errno
import inspect
import os
import socket
import subprocess
import sys

import pytest
import requests

import velkdaq_core
from conftest import assert_documented
from server_fixtures import free_port, interrupt_command_line, start_command_line


def test_version():
    assert velkdaq_core.__version__ == "0.2.4"


@pytest.mark.parametrize(
    "method, doc",
    [
        ("start", "Start the server\n\nStarts the server operations in the background"),
        ("stop", "Stop the server\n\nThis function stops the server operations."),
        ("is_running", "Check if the server is running."),
    ],
)
def test_methods_show_their_documentation_and_parameter_names(method, doc, tmp_path):
    assert_documented(getattr(velkdaq_core.Server, method), "(self, /)", doc)
    bound = getattr(velkdaq_core.Server(("127.0.0.1", free_port()), str(tmp_path)), method)
    assert str(inspect.signature(bound)) == "()"


def test_construction_starts_nothing_and_parses_ip_literals(tmp_path):
    port = free_port()
    server = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path))
    assert server.is_running() is False
    assert server.address == ("127.0.0.1", port)
    assert server.output_directory == str(tmp_path)
    server.stop()
    server.stop()
    assert velkdaq_core.Server(addr=("[::1]", port), output="out").address == ("::1", port)


@pytest.mark.parametrize("addr", [("localhost", 8000), ("::1", 8000), ("127.0.0.1", 70000), ("1.2.3", 80)])
def test_addresses_that_are_not_ip_socket_addresses(addr):
    with pytest.raises(ValueError):
        velkdaq_core.Server(addr, "out")


@pytest.mark.parametrize("args, name", [((("127.0.0.1",), "o"), "addr"), (("127.0.0.1:80", "o"), "addr"),
                                        ((("127.0.0.1", 80), 5), "output")])
def test_wrong_argument_types_name_the_argument(args, name):
    with pytest.raises(TypeError, match=name):
        velkdaq_core.Server(*args)


def test_start_stop_restart(tmp_path):
    port = free_port()
    server = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    assert server.is_running()
    assert requests.get(f"http://127.0.0.1:{port}/nothing", timeout=5).status_code == 404
    server.stop()
    assert not server.is_running()
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/nothing", timeout=5)
    server.start()
    assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=5).json() == {"acquisitions": []}
    server.stop()


def test_start_on_a_taken_port_fails_with_the_bind_error(tmp_path):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        port = silent.getsockname()[1]
        server = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path))
        with pytest.raises(OSError) as raised:
            server.start()
        assert raised.value.errno == errno.EADDRINUSE
        assert server.is_running() is False
        silent.settimeout(0.2)
        with pytest.raises(socket.timeout):
            silent.accept()  # the failed start sent nothing to the other listener


def test_second_server_on_a_served_port_fails_and_leaves_the_first_alone(tmp_path):
    port = free_port()
    first = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path))
    second = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path / "elsewhere"))
    first.start()
    try:
        with pytest.raises(OSError) as raised:
            second.start()
        assert raised.value.errno == errno.EADDRINUSE
        second.stop()
        # The first server's workers were not stopped by the failed start: they still answer at once.
        reply = requests.get(f"http://127.0.0.1:{port}/acq/output", timeout=2)
        assert reply.status_code == 200 and reply.json() == {"name": None}
        assert first.is_running()
    finally:
        first.stop()


def test_start_twice_keeps_the_first_server_running(tmp_path):
    port = free_port()
    server = velkdaq_core.Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    try:
        with pytest.raises(OSError):
            server.start()
        assert requests.get(f"http://127.0.0.1:{port}/acq/output", timeout=2).json() == {"name": None}
    finally:
        server.stop()
    assert not server.is_running()


def run_script(code, env_extra, timeout=60):
    env = dict(os.environ, **env_extra)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)


def test_log_file_per_process_and_hour(tmp_path):
    port = free_port()
    code = (
        "import ctypes, velkdaq_core, os, time\n"
        "getenv = ctypes.CDLL(None).getenv; getenv.restype = ctypes.c_char_p\n"
        f"s = velkdaq_core.Server(('127.0.0.1', {port}), {str(tmp_path / 'acq')!r})\n"
        "s.start(); s.stop()\n"
        "t = velkdaq_core.Server(('127.0.0.1', %d), 'x'); t.start(); t.stop()\n" % free_port()
        + "print(os.getpid(), getenv(b'_LOG_LEVEL').decode(), time.strftime('%Y-%m-%d-%H', time.gmtime()))\n"
    )
    result = run_script(code, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert result.returncode == 0, result.stderr
    pid, level, stamp = result.stdout.split()[-3:]
    assert level == "velkdaq_core=debug"
    log = tmp_path / "data" / "Velk Labs" / "logs" / f"proc {pid}.{stamp}"
    text = log.read_text()
    assert "Running server on 127.0.0.1:" in text
    assert "debug" in text and "Trying to stop package worker" in text


def test_unusable_log_directory_is_an_os_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    code = (
        "import velkdaq_core\n"
        f"s = velkdaq_core.Server(('127.0.0.1', {free_port()}), 'x')\n"
        "try:\n    s.start()\nexcept OSError as e:\n    print('OSError', e)\n"
    )
    result = run_script(code, {"XDG_DATA_HOME": str(blocker)})
    assert "OSError failed to create log directory" in result.stdout, result.stdout + result.stderr


def test_ctrl_c_stops_the_command_line_server_and_still_reaches_python(tmp_path):
    process, port = start_command_line(tmp_path, output=tmp_path / "acq")
    assert requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=10).status_code == 200
    code, output = interrupt_command_line(process)
    assert code == 0, output
    assert "Interrupted. Cleaning up..." in output
    assert (tmp_path / "acq").is_dir()


def server_log_after(tmp_path, requests_code):
    """The log files of a server in a process of its own, started, sent `requests_code` (Python that
    uses `base` and `requests`) and stopped."""
    port = free_port()
    code = (
        "import velkdaq_core, requests\n"
        f"s = velkdaq_core.Server(('127.0.0.1', {port}), {str(tmp_path / 'acq')!r})\n"
        "s.start()\n"
        f"base = 'http://127.0.0.1:{port}'\n"
        + requests_code
        + "s.stop()\n"
    )
    (tmp_path / "acq").mkdir()
    result = run_script(code, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert result.returncode == 0, result.stderr
    return "".join(log.read_text() for log in (tmp_path / "data" / "Velk Labs" / "logs").iterdir())


def test_a_refusal_logs_its_detail_and_a_taken_receiver_port_its_system_reason(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        text = server_log_after(tmp_path, (
            "requests.post(base + '/acq?name=run1', json={'metadata': 'params: {model: tiskv3}\\nregisters: {}'})\n"
            f"requests.put(base + '/connection/udp?board=127.0.0.1:9&receiver=127.0.0.1:{port}')\n"
        ))
    failures = [line for line in text.splitlines() if "Z error " in line]
    assert len(failures) == 2, failures
    assert 'error=invalid arguments detail="metadata: params: missing field `channels`; metadata is YAML' in failures[0]
    assert (f'error=failed to open a connection detail="receiver 127.0.0.1:{port}: Address already in use (os error 98);'
            in failures[1])
    assert f"udp_open: not done: receiver 127.0.0.1:{port}: Address already in use (os error 98)" in text


def test_log_records_carry_their_span_and_leave_out_the_library(tmp_path):
    text = server_log_after(tmp_path, (
        "metadata = 'params: {model: tiskv3, channels: 1, windows: 1, samples: 1}\\nregisters: {}\\n'\n"
        "requests.post(base + '/acq?name=run1', json={'metadata': metadata})\n"
        "requests.post(base + '/acq?name=.', json={'metadata': metadata})\n"
        "requests.put(base + '/acq/output?name=run1')\n"
    ))
    root = str(tmp_path / "acq")
    # A failing handler logs one ERROR event with the field "error" inside the span named after it.
    failures = [line for line in text.splitlines() if " error " in line]
    assert len(failures) == 1, failures
    assert f'create{{state=ServerState {{ root: "{root}" }} query="name=."}}: error=acquisition name is invalid' in failures[0]
    # Worker records carry the span of the task that logs them.
    assert 'run_storager_task_controller: Changing output acquisition to: "run1"' in text
    assert "run_storager_impl{root=" in text and "run: Starting workers" in text
    # The acquisition library logs through a logger of its own, which the server's logging leaves out.
    assert "Creating acquisition" not in text and "Finalizing chunk" not in text


def test_board_requests_log_their_payload_in_their_span(tmp_path):
    text = server_log_after(tmp_path, (
        "headers = {'Content-Type': 'application/json'}\n"
        "requests.put(base + '/board/raw', data='{\"packages\":[\"ad01\"]}', headers=headers)\n"
        "requests.get(base + '/board/raw', data='{\"packages\":[\"AD02\",\"0c\"]}', headers=headers)\n"
    ))
    state = f'state=ServerState {{ root: "{tmp_path / "acq"}" }} query=""'
    # Without a link both fail; the one ERROR event of each carries the commands it was given.
    assert f'write{{{state} payload="{{\\"packages\\":[\\"ad01\\"]}}"}}: error=there is no connection' in text
    assert f'read{{{state} payload="{{\\"packages\\":[\\"AD02\\",\\"0c\\"]}}"}}: error=there is no connection' in text
