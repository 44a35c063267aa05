"""Who may use the server: Host and Origin checks against web pages that rebind their name or post from
another site, the optional token by header and cookie with its limit on wrong guesses, and the record of
every request that changes state."""

import os
import re
import socket
import subprocess
import sys
import time

import openapi_spec_validator
import pytest
import requests

import velkdaq_core
from server_fixtures import RunningServer, free_port, server  # noqa: F401
from test_server_routes import METADATA, create, error_of

TOKEN = "t0ken-for-tests_0123456789"


def raw_status(port, request):
    """Status line code and body of one raw request (the Host header is written as given)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(request)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head.decode(), body


@pytest.fixture
def guarded(tmp_path):
    """A server with the token, and an allowed name besides loopback."""
    root = tmp_path / "guarded"
    root.mkdir()
    running = RunningServer(root)
    running.server = velkdaq_core.Server(("127.0.0.1", running.port), str(root), token=TOKEN,
                                         allowed_hosts=["DAQ.Lab.Example"])
    running.server.start()
    yield running
    running.server.stop()


HOST_CASES = [
    ("127.0.0.1:{port}", 200),
    ("localhost:{port}", 200),
    ("localhost", 200),
    ("[::1]:{port}", 200),
    ("127.0.0.2", 200),
    ("evil.example.com", 403),
    ("evil.example.com:{port}", 403),
    ("127.0.0.1.evil.example.com", 403),
    ("localhost.evil.example.com:{port}", 403),
    ("", 403),
    (None, 403),
]


@pytest.mark.parametrize("host, status", HOST_CASES)
@pytest.mark.parametrize("target", ["/acq/list", "/no/such/route"])
def test_the_host_header_must_name_this_server(server, host, status, target):
    header = b"" if host is None else b"Host: " + host.format(port=server.port).encode() + b"\r\n"
    got, head, body = raw_status(server.port, b"GET " + target.encode() + b" HTTP/1.1\r\n" + header + b"Connection: close\r\n\r\n")
    if status == 403:
        # Refused before routing: an unknown path gets the same answer as a known one.
        assert got == 403 and body == b'{"error_id":14,"message":"host not allowed"}'
        assert "application/json" in head
    else:
        assert got == (200 if target == "/acq/list" else 404)


def test_a_rebound_name_changes_nothing(server):
    refused = server.post("/acq?name=run1", json={"metadata": METADATA}, headers={"Host": "evil.example.com"})
    assert error_of(refused) == (403, 14, "host not allowed")
    assert server.put("/server/shutdown", headers={"Host": "evil.example.com"}).status_code == 403
    assert server.get("/acq/list").json() == {"acquisitions": []}
    assert server.get("/server/debug-info").status_code == 200  # the workers were not stopped


def test_names_the_operator_allowed_are_served(guarded):
    headers = {"Authorization": f"Bearer {TOKEN}"}
    for host in ("daq.lab.example", f"DAQ.lab.example:{guarded.port}"):
        assert guarded.get("/acq/list", headers={**headers, "Host": host}).status_code == 200
    assert guarded.get("/acq/list", headers={**headers, "Host": "lab.example"}).status_code == 403


@pytest.mark.parametrize("origin, status", [
    (None, 200),
    ("http://127.0.0.1:{port}", 200),
    ("http://evil.example.com", 403),
    ("http://127.0.0.1.evil.example.com", 403),
    ("http://localhost:{port}", 403),  # another origin than the one the page was loaded from
    ("http://127.0.0.1:1", 403),
    ("null", 403),
])
def test_state_changing_requests_from_another_site_are_refused(server, origin, status):
    headers = {} if origin is None else {"Origin": origin.format(port=server.port)}
    response = server.post("/acq?name=run1", json={"metadata": METADATA}, headers=headers)
    assert response.status_code == status
    if status == 403:
        assert error_of(response) == (403, 15, "cross-site request refused")
    assert server.get("/acq/list").json() == {"acquisitions": ["run1"] if status == 200 else []}
    assert "access-control-allow-origin" not in {name.lower() for name in response.headers}


def test_reads_and_preflights_from_another_site_get_no_cors_grant(server):
    read = server.get("/acq/list", headers={"Origin": "http://evil.example.com"})
    assert read.status_code == 200 and "access-control-allow-origin" not in {n.lower() for n in read.headers}
    preflight = requests.options(server.url("/acq"), timeout=10, headers={
        "Origin": "http://evil.example.com", "Access-Control-Request-Method": "DELETE"})
    assert preflight.status_code == 405
    assert "access-control-allow-origin" not in {n.lower() for n in preflight.headers}


@pytest.mark.parametrize("credentials, status", [
    ({}, 401),
    ({"headers": {"Authorization": "Bearer wrong-token-0123456789"}}, 401),
    ({"headers": {"Authorization": f"Basic {TOKEN}"}}, 401),
    ({"headers": {"Authorization": f"Bearer {TOKEN}x"}}, 401),
    ({"headers": {"Authorization": f"Bearer {TOKEN}"}}, 200),
    ({"headers": {"Authorization": f"bearer {TOKEN}"}}, 200),
    ({"cookies": {"velkdaq-token-{port}": TOKEN}}, 200),
    ({"cookies": {"velkdaq-token-{port}": TOKEN[:-1]}}, 401),
    ({"cookies": {"velkdaq-token-1": TOKEN}}, 401),  # the cookie of a server on another port
])
@pytest.mark.parametrize("method, path", [("GET", "/acq/list"), ("GET", "/openapi.json"),
                                          ("PUT", "/connection/disconnect"), ("GET", "/no/such/route")])
def test_with_a_token_every_api_request_must_carry_it(guarded, credentials, status, method, path):
    kwargs = dict(credentials)
    if "cookies" in kwargs:
        kwargs["cookies"] = {name.format(port=guarded.port): value for name, value in kwargs["cookies"].items()}
    response = requests.request(method, guarded.url(path), timeout=10, **kwargs)
    if status == 401:
        assert error_of(response) == (401, 16, "missing or wrong token")
        assert response.headers["www-authenticate"] == "Bearer"
    else:
        assert response.status_code == (404 if path == "/no/such/route" else 200)


def test_the_pages_load_without_the_token(guarded):
    for path, status in (("/", 200), ("/index.html", 200), ("/api", 303), ("/api/", 200), ("/api/index.css", 200)):
        assert requests.get(guarded.url(path), timeout=10, allow_redirects=False).status_code == status, path


def test_the_login_link_sets_the_cookie_and_leaves_the_address(guarded):
    session = requests.Session()
    signed_in = session.get(guarded.url(f"/?token={TOKEN}"), timeout=10, allow_redirects=False)
    assert signed_in.status_code == 303 and signed_in.headers["location"] == "/"
    cookie = signed_in.headers["set-cookie"]
    assert cookie.startswith(f"velkdaq-token-{guarded.port}={TOKEN};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Path=/" in cookie
    assert session.get(guarded.url("/acq/list"), timeout=10).json() == {"acquisitions": []}
    docs = session.get(guarded.url(f"/api/?token={TOKEN}"), timeout=10, allow_redirects=False)
    assert docs.status_code == 303 and docs.headers["location"] == "/api/"

    wrong = requests.get(guarded.url("/?token=not-the-token-at-all"), timeout=10, allow_redirects=False)
    assert error_of(wrong) == (401, 16, "missing or wrong token") and "set-cookie" not in wrong.headers


def test_wrong_tokens_are_limited_per_client_and_missing_ones_are_not_counted(guarded):
    wrong = {"Authorization": "Bearer wrong-token-0123456789"}
    right = {"Authorization": f"Bearer {TOKEN}"}
    for _ in range(20):  # a browser without the cookie: refused, never locked out
        assert guarded.get("/acq/list").status_code == 401
    responses = [guarded.get("/acq/list", headers=wrong) for _ in range(11)]
    assert [r.status_code for r in responses[:10]] == [401] * 10
    assert error_of(responses[10]) == (429, 17, "too many failed attempts")
    # The right token is never refused, however many wrong ones its address sent (one proxy, many users).
    assert guarded.get("/acq/list", headers=right).status_code == 200
    assert guarded.get("/acq/list", headers=wrong).status_code == 401  # the right one ended the episode


def test_the_document_declares_the_bearer_token_only_when_one_is_set(server, guarded):
    plain = server.get("/openapi.json").json()
    assert "security" not in plain and "securitySchemes" not in plain["components"]
    document = guarded.get("/openapi.json", headers={"Authorization": f"Bearer {TOKEN}"}).json()
    assert document["components"]["securitySchemes"] == {"bearer": {"type": "http", "scheme": "bearer"}}
    assert document["security"] == [{"bearer": []}]
    assert {path: set(item) for path, item in document["paths"].items()} == \
        {path: set(item) for path, item in plain["paths"].items()}
    openapi_spec_validator.validate(document)


@pytest.mark.parametrize("token", ["short", "with space in it", "semi;colon-token", "", 12345678])
def test_a_token_that_does_not_fit_a_header_is_refused_at_construction(token):
    with pytest.raises(TypeError if isinstance(token, int) else ValueError, match="token"):
        velkdaq_core.Server(("127.0.0.1", 8000), "out", token=token)


def test_token_and_hosts_are_keyword_only():
    assert velkdaq_core.Server.__init__.__doc__.startswith("__init__(self, addr, output, *, token=None, allowed_hosts=None)")
    with pytest.raises(TypeError):
        velkdaq_core.Server(("127.0.0.1", 8000), "out", TOKEN)
    with pytest.raises(TypeError, match="allowed_hosts"):
        velkdaq_core.Server(("127.0.0.1", 8000), "out", allowed_hosts="localhost")


def run_script(code, data_home, timeout=60):
    env = dict(os.environ, XDG_DATA_HOME=str(data_home))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)


def test_start_and_stop_carry_the_token_and_state_changes_are_recorded(tmp_path):
    """One process with its own log files: the start probe and stop's shutdown request carry the token,
    and every request that changes state leaves one INFO line with client, route, arguments and
    outcome; reads leave none."""
    port = free_port()
    code = (
        "import requests, velkdaq_core\n"
        f"s = velkdaq_core.Server(('127.0.0.1', {port}), {str(tmp_path / 'acq')!r}, token={TOKEN!r})\n"
        "s.start()\n"
        f"base = 'http://127.0.0.1:{port}'\n"
        f"h = {{'Authorization': 'Bearer {TOKEN}'}}\n"
        f"metadata = {METADATA!r}\n"
        "requests.post(base + '/acq?name=run1', json={'metadata': metadata}, headers=h)\n"
        "requests.put(base + '/acq/move?source_name=run1&dest_name=run2', headers=h)\n"
        "requests.put(base + '/acq/output?name=missing', headers=h)\n"
        "requests.put(base + '/board/raw', json={'packages': ['ad0000000001']}, headers=h)\n"
        "requests.put(base + '/acq/misc-data?acquisition=run2&type=readout_metadata', data=b'xyz', headers=h)\n"
        "requests.delete(base + '/acq?name=run2')\n"
        "requests.get(base + '/acq/list', headers=h)\n"
        "s.stop()\n"
        "assert not s.is_running()\n"
    )
    (tmp_path / "acq").mkdir()
    result = run_script(code, tmp_path / "data")
    assert result.returncode == 0, result.stderr
    text = "".join(log.read_text() for log in (tmp_path / "data" / "Velk Labs" / "logs").iterdir())
    records = [line.split(" request: ", 1)[1] for line in text.splitlines() if " request: client=" in line]
    assert all(record.startswith("client=127.0.0.1:") for record in records), records
    outline = [(re.search(r'route="([^"]*)"', r)[1], re.search(r' query="((?:[^"\\]|\\.)*)"', r)[1],
                r.rsplit(" ", 2)[1:]) for r in records]
    assert outline == [
        ("POST /acq", "name=run1", ["status=200", "succeeded"]),
        ("PUT /acq/move", "source_name=run1&dest_name=run2", ["status=200", "succeeded"]),
        ("PUT /acq/output", "name=missing", ["status=400", "failed"]),
        ("PUT /board/raw", "", ["status=409", "failed"]),
        ("PUT /acq/misc-data", "acquisition=run2&type=readout_metadata", ["status=200", "succeeded"]),
        ("DELETE /acq", "name=run2", ["status=401", "refused"]),
        ("PUT /server/shutdown", "", ["status=200", "succeeded"]),
    ], records
    # Arguments in the body are recorded as log-safe text; a streamed upload by its length.
    assert 'body="{\\"packages\\": [\\"ad0000000001\\"]}"' in records[3]
    assert 'body="{\\"metadata\\": \\"params:\\\\n' in records[0]
    assert 'body_bytes="3"' in records[4]
    assert "Shutting down server..." in text


def test_port_zero_binds_a_free_port_and_wait_returns_after_shutdown(tmp_path):
    server = velkdaq_core.Server(("127.0.0.1", 0), str(tmp_path))
    assert server.wait(0) is True  # nothing runs
    server.start()
    try:
        host, port = server.address
        assert host == "127.0.0.1" and port != 0
        assert server.is_running()
        assert server.wait(0.05) is False
        assert requests.put(f"http://127.0.0.1:{port}/server/shutdown", timeout=10).status_code == 200
        assert server.wait(10) is True
    finally:
        server.stop()
    assert server.address == ("127.0.0.1", 0)
