"""The server against hostile and careless clients: oversized and malformed requests, names that are not
text, file-system traps inside the root, concurrent uploads and leftovers of a killed server."""

import concurrent.futures
import json
import os
import socket
import subprocess
import sys
import time

import pytest
import requests

from server_fixtures import RunningServer, free_port, server  # noqa: F401
from test_server_routes import METADATA, create, error_of


def raw_exchange(port, data, read_timeout=5):
    """Sends raw bytes and returns everything the server answers before it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as connection:
        try:
            connection.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while chunk := connection.recv(65536):
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


@pytest.mark.parametrize("request_bytes, status", [
    (b"PUT /acq/move HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000000\r\n\r\nx", 413),
    (b"PUT /acq/move HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551615\r\n\r\nx", 413),
    (b"PUT /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\nx", 400),
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /acq/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431),
    (b"PUT /acq/misc-data?acquisition=a&type=readout_metadata HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     b"Content-Length: 1000000000000000\r\n\r\nx", 400),  # no such acquisition: refused before the body
])
def test_oversized_and_malformed_requests_get_a_status_and_end_nothing(server, request_bytes, status):
    answer = raw_exchange(server.port, request_bytes)
    assert status_of(answer) == status, answer[:200]
    assert server.get("/acq/list").json() == {"acquisitions": []}


def test_a_chunked_body_past_the_bound_is_refused_while_it_arrives(server):
    def chunks():
        piece = b"x" * (1 << 20)
        for _ in range(64):
            yield piece

    try:
        reply = requests.post(server.url("/acq?name=big"), data=chunks(), timeout=30,
                              headers={"Content-Type": "application/json"})
        assert reply.status_code == 413
    except requests.ConnectionError:
        pass  # the server may close before the client has finished sending
    assert server.get("/acq/list").json() == {"acquisitions": []}


def test_expect_continue_is_answered_before_the_body(server):
    create(server, "run1")
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as connection:
        body = b"calibration bytes"
        connection.sendall(b"PUT /acq/misc-data?acquisition=run1&type=timing_calibration HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        assert connection.recv(4096).startswith(b"HTTP/1.1 100 Continue")
        connection.sendall(body)
        assert status_of(connection.recv(4096)) == 200
    assert (server.root / "run1" / "timing_calibration").read_bytes() == body


def test_large_upload_streams_to_disk_and_keeps_the_connection(server):
    create(server, "run1")
    body = os.urandom(1 << 20) * 24  # larger than any in-memory body
    url = "/acq/misc-data?acquisition=run1&type=pedestals_calibration"
    assert server.put(url, data=body).json() is None
    assert server.get(url).content == body
    assert server.get("/acq/list").json() == {"acquisitions": ["run1"]}  # same keep-alive session


def test_concurrent_uploads_store_one_whole_body_and_leave_no_staging(server):
    create(server, "run1")
    bodies = [bytes([k]) * (3 << 20) for k in range(1, 7)]
    url = server.url("/acq/misc-data?acquisition=run1&type=adc2mv_calibration")
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        replies = list(pool.map(lambda body: requests.put(url, data=body, timeout=30), bodies))
    assert [reply.status_code for reply in replies] == [200] * 6
    assert (server.root / "run1" / "adc2mv_calibration").read_bytes() in bodies
    assert sorted(os.listdir(server.root / "run1")) == ["adc2mv_calibration", "metadata.yml"]


def test_names_that_are_not_text_are_refused_and_listed_safely(server):
    for name in ("%FF%FE", "a%0Ab", "tab%09", "%7F", ".velkdaq-creating-1"):
        assert error_of(create(server, name)) == (400, 8, "acquisition name is invalid"), name
    create(server, "run1")
    assert error_of(server.put("/acq/move?source_name=run1&dest_name=%C3%28")) == (400, 1, "invalid arguments")
    # A name made on the file system by something else is listed as valid JSON text.
    odd = os.fsencode(str(server.root)) + b"/odd\xff"
    os.mkdir(odd)
    with open(odd + b"/metadata.yml", "w") as metadata:
        metadata.write(METADATA)
    assert sorted(server.get("/acq/list").json()["acquisitions"]) == ["odd\ufffd", "run1"]
    assert set(server.get("/acq/show-all").json()) == {"odd\ufffd", "run1"}


def test_a_linked_acquisition_leading_out_of_the_root_is_not_written(server, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    (server.root / "link").symlink_to(outside)
    assert error_of(server.put("/acq/misc-data?acquisition=link&type=readout_metadata", data=b"x")) == (
        400, 9, "no acquisition with the given name")
    assert error_of(server.put("/acq/output?name=link")) == (400, 9, "no acquisition with the given name")
    assert error_of(server.get("/acq/show?name=link")) == (400, 9, "no acquisition with the given name")
    assert sorted(os.listdir(outside)) == ["metadata.yml"]


def test_a_planted_staging_link_is_never_followed(server, tmp_path):
    create(server, "run1")
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    (server.root / "run1" / ".readout_metadata.partial").symlink_to(victim)
    (server.root / "run1" / "timing_calibration").symlink_to(victim)
    assert server.put("/acq/misc-data?acquisition=run1&type=readout_metadata", data=b"new").json() is None
    assert server.put("/acq/misc-data?acquisition=run1&type=timing_calibration", data=b"new").json() is None
    assert victim.read_bytes() == b"precious"
    assert (server.root / "run1" / "timing_calibration").read_bytes() == b"new"
    assert not (server.root / "run1" / "timing_calibration").is_symlink()


@pytest.mark.parametrize("make_trap", [
    lambda path: os.mkfifo(path),
    lambda path: os.symlink("/dev/zero", path),
])
def test_special_files_in_an_acquisition_never_hang_or_flood(server, make_trap):
    create(server, "run1")
    metadata = server.root / "run1" / "metadata.yml"
    metadata.unlink()
    make_trap(metadata)
    misc = server.root / "run1" / "readout_metadata"
    make_trap(misc)
    assert error_of(server.get("/acq/show?name=run1&metadata=true")) == (500, 0, "unknown error occurred")
    assert error_of(server.get("/acq/misc-data?acquisition=run1&type=readout_metadata")) == (
        500, 0, "unknown error occurred")
    # The pool for blocking work is still free for everyone else.
    create(server, "run2")
    assert server.get("/acq/show?name=run2&metadata=true").json()["metadata"] == METADATA


def test_staging_leftovers_are_swept_at_start_and_never_listed(tmp_path):
    root = tmp_path / "acquisitions"
    (root / "run1").mkdir(parents=True)
    (root / "run1" / "metadata.yml").write_text(METADATA)
    leftovers = [root / ".velkdaq-creating-00ff", root / ".velkdaq-deleting-0a0b",
                 root / "run1" / ".velkdaq-upload-1234", root / "run1" / ".pedestals_calibration.partial"]
    leftovers[0].mkdir()
    (leftovers[0] / "metadata.yml").write_text(METADATA)
    leftovers[1].mkdir()
    for path in leftovers[2:]:
        path.write_bytes(b"half an upload")
    running = RunningServer(root)
    running.server.start()
    try:
        assert running.get("/acq/list").json() == {"acquisitions": ["run1"]}
        assert not any(path.exists() for path in leftovers)
    finally:
        running.server.stop()


def run_server_process(root, port, log_home):
    env = dict(os.environ, XDG_DATA_HOME=str(log_home))
    return subprocess.Popen([sys.executable, "-m", "velkdaq_core", "--port", str(port), "--output", str(root)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_until_served(port, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            return requests.get(f"http://127.0.0.1:{port}/acq/list", timeout=1).json()
        except requests.RequestException:
            time.sleep(0.05)
    raise AssertionError("server did not come up")


def test_client_text_in_log_records_is_escaped_and_cut(tmp_path):
    port = free_port()
    process = run_server_process(tmp_path / "acq", port, tmp_path / "data")
    try:
        wait_until_served(port)
        long_name = "n" * 7900
        for _ in range(100):
            requests.put(f"http://127.0.0.1:{port}/acq/output", params={"name": long_name}, timeout=5)
        requests.put(f"http://127.0.0.1:{port}/acq/output", params={"name": "x\nERROR forged"}, timeout=5)
    finally:
        process.kill()
        process.wait()
    logs = list((tmp_path / "data" / "Velk Labs" / "logs").iterdir())
    text = "".join(log.read_text(errors="replace") for log in logs)
    assert "\nERROR forged" not in text and "x\\nERROR forged" in text
    assert len(text) < 200_000  # 100 requests with 7,900-byte names


def acquisition_state(path):
    """'whole' when the metadata reads back and every upload is one of the bodies sent, else a reason."""
    try:
        if (path / "metadata.yml").read_text() != METADATA:
            return "metadata differs"
    except OSError as error:
        return f"metadata unreadable: {error}"
    for entry in os.listdir(path):
        if entry == "readout_metadata" and (path / entry).read_bytes() not in UPLOADS:
            return "upload torn"
    return "whole"


UPLOADS = [bytes([k]) * (2 << 20) for k in (1, 2)]


def test_kill_during_create_delete_and_upload_leaves_whole_acquisitions(tmp_path):
    root = tmp_path / "acq"
    root.mkdir()
    rounds = 25
    for round_number in range(rounds):
        port = free_port()
        process = run_server_process(root, port, tmp_path / "data")
        try:
            listed = wait_until_served(port)["acquisitions"]
            base = f"http://127.0.0.1:{port}"

            def work(k):
                session = requests.Session()
                name = f"r{round_number}-{k}"
                try:
                    session.post(f"{base}/acq", params={"name": name}, json={"metadata": METADATA}, timeout=5)
                    session.put(f"{base}/acq/misc-data", params={"acquisition": name, "type": "readout_metadata"},
                                data=UPLOADS[k % 2], timeout=5)
                    for old in listed[k::4]:
                        session.delete(f"{base}/acq", params={"name": old}, timeout=5)
                except requests.RequestException:
                    pass

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                futures = [pool.submit(work, k) for k in range(4)]
                time.sleep(0.005 + (round_number % 10) * 0.004)
                process.kill()
                process.wait()
                for future in futures:
                    future.result()
        finally:
            process.kill()
            process.wait()
        for entry in os.listdir(root):
            if entry.startswith(".velkdaq-"):
                continue  # swept by the next start
            assert acquisition_state(root / entry) == "whole", (round_number, entry)
    port = free_port()
    process = run_server_process(root, port, tmp_path / "data")
    try:
        listed = wait_until_served(port)["acquisitions"]
    finally:
        process.kill()
        process.wait()
    assert sorted(listed) == sorted(os.listdir(root))
    assert all(acquisition_state(root / name) == "whole" for name in listed)
