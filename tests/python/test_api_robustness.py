"""Requests generated from the server's own API document, sent to a server on loopback: every answer is a
status the document lists for its operation or a refusal of a malformed request, never an undocumented
server error, and every refusal has its fixed shape."""

import pytest
import schemathesis
from hypothesis import HealthCheck, Phase, settings

from server_fixtures import RunningServer

# Left out: shutdown stops the workers that the other routes need, the connect routes would open links to
# whatever addresses, ports and devices the generator makes up, and the live event stream never ends.
NOT_GENERATED = ["shutdown", "connect_udp", "configure_serial", "configure_d2xx", "connect_d3xx", "events"]


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    root = tmp_path_factory.mktemp("robustness") / "acquisitions"
    root.mkdir()
    server = RunningServer(root)
    server.server.start()
    yield server
    server.server.stop()


@pytest.fixture(scope="module")
def api_schema(running):
    return schemathesis.openapi.from_url(running.url("/openapi.json"))


schema = schemathesis.pytest.from_fixture("api_schema")


# The fixed message of every error_id seen so far: a member's text never varies.
MESSAGES = {}


def content_type_of(response):
    content_type = response.headers.get("content-type") or ""
    if isinstance(content_type, list):
        content_type = content_type[0] if content_type else ""
    return content_type


@schema.exclude(operation_id=NOT_GENERATED).parametrize()
@settings(max_examples=60, deadline=None, phases=[Phase.explicit, Phase.generate],
          suppress_health_check=list(HealthCheck))
def test_every_answer_is_documented_or_a_well_formed_refusal(case, running):
    response = case.call(base_url=running.base, timeout=30)
    status = response.status_code
    documented = case.operation.definition.raw["responses"]
    what = f"{case.method} {case.path} answered {status}: {response.text!r}"
    # A documented status, or a refusal of a request the generator got wrong; never an undocumented
    # server error, and never a status of another class.
    assert str(status) in documented or 400 <= status < 500, what
    content_type = content_type_of(response)
    if 200 <= status < 300 and content_type.startswith("application/json"):
        response.json()
    if status >= 400:
        if content_type.startswith("application/json"):
            # A route's refusal: the house error body, its message fixed by its error_id.
            body = response.json()
            assert list(body) in (["error_id", "message"], ["error_id", "message", "detail"]), what
            assert isinstance(body.get("detail", "text"), str) and body.get("detail", "text"), what
            assert isinstance(body["error_id"], int) and isinstance(body["message"], str) and body["message"], what
            assert MESSAGES.setdefault(body["error_id"], body["message"]) == body["message"], what
        elif status in (404, 405):
            assert response.content == b"", what
        else:
            # The framework's refusal of a request that does not fit the route, before any handler ran.
            assert content_type.startswith("text/plain") and response.text, what


def test_the_server_still_answers_after_the_generated_requests(running):
    assert running.get("/acq/list").status_code == 200
