"""Requests generated from the server's own API document, sent to a server on loopback: no answer may be
a server error (5xx) that the document does not list for its operation."""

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


@schema.exclude(operation_id=NOT_GENERATED).parametrize()
@settings(max_examples=60, deadline=None, phases=[Phase.explicit, Phase.generate],
          suppress_health_check=list(HealthCheck))
def test_no_undocumented_server_error(case, running):
    response = case.call(base_url=running.base, timeout=30)
    documented = case.operation.definition.raw["responses"]
    if response.status_code >= 500:
        assert str(response.status_code) in documented, (
            f"{case.method} {case.path} answered an undocumented {response.status_code}: {response.text!r}")
    # A refusal in JSON is in the house shape.
    content_type = response.headers.get("content-type") or ""
    if isinstance(content_type, list):
        content_type = content_type[0] if content_type else ""
    if response.status_code >= 400 and content_type.startswith("application/json"):
        assert set(response.json()) == {"error_id", "message"}


def test_the_server_still_answers_after_the_generated_requests(running):
    assert running.get("/acq/list").status_code == 200
