"""Access control that cannot be turned against its user: secrets never reach a log, refusals cannot
flood it, logs are the user's only, a panel behind a proxy works, and a request naming its Host or
Origin twice is refused."""

import json
import stat

import pytest

from server_fixtures import free_port, server  # noqa: F401
from test_access_control import TOKEN, guarded, raw_status, run_script  # noqa: F401
from test_server_routes import create

WRONG = "wrong-guess-7a6b5c4d3e"


def guarded_script(tmp_path, port, imports, body):
    """A script that starts a server with the token on `port`, runs `body`, and stops it."""
    (tmp_path / "acq").mkdir()
    return (f"import {imports}, velkdaq_core\n"
            f"s = velkdaq_core.Server(('127.0.0.1', {port}), {str(tmp_path / 'acq')!r}, token={TOKEN!r})\n"
            "s.start()\n" + body + "s.stop()\n")


def logs_of(data_home):
    directory = data_home / "Velk Labs" / "logs"
    return directory, sorted(directory.iterdir())


def test_no_token_reaches_the_log_files_or_the_console(tmp_path):
    port = free_port()
    code = guarded_script(tmp_path, port, "requests", (
        f"base = 'http://127.0.0.1:{port}'\n"
        f"auth = {{'Authorization': 'Bearer {TOKEN}'}}\n"
        f"requests.get(base + '/?token={TOKEN}', allow_redirects=False)\n"
        f"requests.put(base + '/acq/output?token={TOKEN}', headers=auth)\n"
        f"requests.put(base + '/acq/output?name=nothing&token={WRONG}')\n"
        f"requests.post(base + '/acq?name=run1', headers=auth, json={{'metadata': 'x', 'token': {TOKEN!r}}})\n"
        f"requests.put(base + '/board/raw', headers=auth, data='token={TOKEN}&packages=00')\n"
        f"requests.put(base + '/acq/output', cookies={{'velkdaq-token-{port}': {TOKEN!r}}})\n"
        f"requests.put(base + '/acq/output', headers={{'Authorization': 'Bearer {WRONG}'}})\n"
    ))
    result = run_script(code, tmp_path / "data")
    assert result.returncode == 0, result.stderr
    directory, files = logs_of(tmp_path / "data")
    text = "".join(path.read_text() for path in files)
    assert text.count(" request: client=") >= 6, text  # the requests were recorded, with their queries
    for secret in (TOKEN, WRONG):
        for place, seen in (("log files", text), ("stdout", result.stdout), ("stderr", result.stderr)):
            assert secret not in seen, (secret, place)
    assert "token=<hidden>" in text
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    assert {stat.S_IMODE(path.stat().st_mode) for path in files} == {0o600}


def test_a_flood_of_refused_requests_writes_a_few_records_a_second(tmp_path):
    port = free_port()
    code = guarded_script(tmp_path, port, "socket, time", (
        "start = time.monotonic()\n"
        "for _ in range(3000):\n"
        f"    with socket.create_connection(('127.0.0.1', {port})) as c:\n"
        f"        c.sendall(b'PUT /acq/output HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
        "        while c.recv(4096): pass\n"
        "print('elapsed', time.monotonic() - start, flush=True)\n"
    ))
    result = run_script(code, tmp_path / "data", timeout=120)
    assert result.returncode == 0, result.stderr
    [seconds] = [float(line.split()[1]) for line in result.stdout.splitlines() if line.startswith("elapsed ")]
    _, files = logs_of(tmp_path / "data")
    records = [line for path in files for line in path.read_text().splitlines() if "status=401 refused" in line]
    assert 1 <= len(records) <= seconds + 2, (len(records), seconds)
    counted = sum(int(line.split("(and ", 1)[1].split()[0]) for line in records if "(and " in line)
    # The last second's refusals may still wait for the next record; every earlier one is counted.
    assert 3000 - len(records) - counted < 3000 / max(seconds, 1) + 50


def test_a_panel_behind_a_proxy_may_change_state_when_the_proxy_name_is_allowed(server, guarded):
    auth = {"Authorization": f"Bearer {TOKEN}"}
    # The proxy passes its own Host (the server's address) and the browser names the public site.
    proxied = {"Host": f"127.0.0.1:{guarded.port}", "Origin": "https://daq.lab.example"}
    assert guarded.put("/acq/output", headers={**auth, **proxied}).status_code == 200
    assert server.put("/acq/output", headers={"Host": f"127.0.0.1:{server.port}",
                                              "Origin": "https://daq.lab.example"}).status_code == 403
    assert server.put("/acq/output", headers={"Origin": f"http://127.0.0.1:{server.port}"}).status_code == 200


@pytest.mark.parametrize("headers", [
    b"Host: localhost\r\nHost: evil.example\r\n",
    b"Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n",
])
def test_a_request_naming_its_host_or_origin_twice_is_refused(server, headers):
    assert create(server, "run1").status_code == 200
    assert server.put("/acq/output?name=run1").status_code == 200
    status, _, body = raw_status(server.port, b"PUT /acq/output HTTP/1.1\r\n" + headers +
                                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")
    assert status == 400 and b"more than one Host or Origin" in body
    assert server.get("/acq/output").json() == {"name": "run1"}  # the clear did not happen
