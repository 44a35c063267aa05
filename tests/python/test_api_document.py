"""The API document at /openapi.json, the documentation page under /api/ and the debug panel's address."""

import openapi_spec_validator
import pytest

from velkdaq_core.client import Client

from browser_fixtures import WAIT_SECONDS, browser  # noqa: F401
from server_fixtures import server  # noqa: F401

# (path, method, operation id, tag, summary): every operation the API can offer.
INDEX = [
    ("/acq", "post", "create", "acquisition", "Create a new acquisition."),
    ("/acq", "delete", "delete", "acquisition", "Delete an acquisition."),
    ("/acq/output", "get", "get_output", "acquisition", "Get the output acquisition."),
    ("/acq/runs", "get", "list_runs", "acquisition", "List the run records."),
    ("/acq/output", "put", "set_output", "acquisition", "Set the output acquisition."),
    ("/acq/list", "get", "list", "acquisition", "List all acquisitions."),
    ("/acq/show", "get", "show", "acquisition", "Fetch acquisition details."),
    ("/acq/show-all", "get", "show_all", "acquisition", "Fetch details for all acquisitions."),
    ("/acq/event", "get", "event", "acquisition", "Fetch an event from an acquisition."),
    ("/acq/misc-data", "get", "misc_data", "acquisition", "Get misc data from an acquisition"),
    ("/acq/misc-data", "put", "set_misc_data", "acquisition", "Set misc data for an acquisition"),
    ("/acq/move", "put", "move_acquisition", "acquisition", "Move acquisition from one place to another."),
    ("/board/raw", "put", "write", "board", "Send non-read command(s) to the board."),
    ("/board/raw", "get", "read", "board", "Read register(s) on the board"),
    ("/server/data-format", "put", "set_packager_configuration", "config", "and answers from the data stream."),
    ("/server/shutdown", "put", "shutdown", "config", "Shut down the server."),
    ("/server/debug-info", "get", "debug_info", "config", "Get debug information"),
    ("/server/status", "get", "status", "config", "Get the status of the recording"),
    ("/server/events", "get", "events", "config", "Watch the recording live"),
    ("/server/diagnostics", "get", "diagnostics", "config", "Get the stream diagnostics' settings"),
    ("/server/diagnostics", "put", "set_diagnostics", "config", "Change the stream diagnostics' settings"),
    ("/server/spectra", "get", "spectra", "live", "Get the live spectra"),
    ("/server/spectra", "put", "set_spectra", "live", "Change the live spectra's settings"),
    ("/server/history", "get", "history", "live", "Get the run's history"),
    ("/metrics", "get", "metrics", "live", "Get the metrics in Prometheus's text format"),
    ("/connection/udp", "put", "connect_udp", "connection", "Connect to a board over UDP."),
    ("/connection/serial", "put", "configure_serial", "connection", "Connect to a board over a serial port."),
    ("/connection/d2xx", "put", "configure_d2xx", "connection", "Connect to a board through D2XX."),
    ("/connection/d3xx", "put", "connect_d3xx", "connection", "Connect to a board through D2XX."),
    ("/connection/disconnect", "put", "disconnect", "connection", "Disconnect any open connection."),
    ("/connection/clear", "put", "clear_buffers", "connection", "Clear input and output buffers for the current connection."),
    ("/connection/info", "get", "connection_info", "connection", "Get information about the current connection."),
    ("/connection/list", "get", "list_connections", "connection", "List all devices connected to the system."),
]

COMPONENTS = {
    "AcquisitionMetadata", "OutputAcquisition", "AcquisitionDetails", "AllAcquisitionDetails", "AcquisitionList",
    "RunList", "RunRecord",
    "DataPackages", "DeviceList", "ConnectionInfoResponse", "DeviceListEntry", "ConnectionInfo", "UdpConnectionInfo",
    "SerialConnectionInfo", "D2xxConnectionInfo", "D2xxConfiguration", "D3xxConfiguration", "D2xxTimeouts", "SystemInfo",
    "ServerStatus", "StageError", "StreamDiagnostics", "Spectra", "Histogram", "RunHistory", "ErrorResponse",
}


def served(server, path):
    """A path the router knows answers 405 to a method no route has; an unknown path answers 404."""
    return server.http.request("OPTIONS", server.url(path), timeout=10).status_code == 405


@pytest.fixture
def document(server):
    response = server.get("/openapi.json")
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/json"
    return response.json()


def test_the_document_is_valid_openapi_3_0_3(document):
    assert document["openapi"] == "3.0.3"
    openapi_spec_validator.validate(document)


def test_info_block(document):
    assert document["info"]["title"] == "velkdaq_core"
    assert document["info"]["version"] == "0.2.4"
    assert document["info"]["contact"]["name"] == "Velk Labs"
    assert document["info"]["license"] == {"name": ""}
    assert document["info"]["description"]


def test_the_document_lists_exactly_the_served_operations_of_the_index(server, document):
    listed = {(path, method) for path, methods in document["paths"].items() for method in methods}
    expected = {(path, method) for path, method, *_ in INDEX if served(server, path)}
    assert listed == expected
    # The routes of every group but the board's and the connection's are always served.
    assert {(path, method) for path, method, _, tag, _ in INDEX if tag in ("acquisition", "config")} <= listed


@pytest.mark.parametrize("path, method, operation_id, tag, summary", INDEX)
def test_each_listed_operation_carries_its_id_tag_and_summary(document, path, method, operation_id, tag, summary):
    operation = document["paths"].get(path, {}).get(method)
    if operation is None:
        pytest.skip(f"{method.upper()} {path} is not served by this build")
    assert operation["operationId"] == operation_id
    assert operation["tags"] == [tag]
    assert operation["summary"] == summary
    assert operation["description"].startswith(summary)
    assert operation["responses"]


def test_the_d3xx_route_describes_what_it_opens(document):
    # Its summary is the published one, which names D2XX; its description names what the route opens.
    operation = document["paths"]["/connection/d3xx"]["put"]
    assert operation["summary"] == "Connect to a board through D2XX."
    assert "D3XX device" in operation["description"] and "D2XX" not in operation["description"].split("\n\n", 1)[1]


def test_paths_and_components_are_sorted_and_complete(document):
    assert list(document["paths"]) == sorted(document["paths"])
    schemas = document["components"]["schemas"]
    assert list(schemas) == sorted(schemas)
    assert set(schemas) == COMPONENTS


def test_debug_info_and_shutdown_entries(document):
    debug_info = document["paths"]["/server/debug-info"]["get"]["responses"]
    assert debug_info["200"]["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/SystemInfo"}
    # A failure answers the house error body, whose detail is optional.
    assert debug_info["500"]["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/ErrorResponse"}
    error = document["components"]["schemas"]["ErrorResponse"]
    assert (error["required"], list(error["properties"])) == (["error_id", "message"], ["error_id", "message", "detail"])
    assert debug_info["500"]["description"] == "Failed to retrieve system info"
    system = document["components"]["schemas"]["SystemInfo"]["properties"]["system"]
    assert system["type"] == "object" and "process" in system["properties"]
    assert set(document["paths"]["/server/shutdown"]["put"]["responses"]) == {"200"}


def test_connection_info_is_one_of_the_four_kinds(document):
    kinds = document["components"]["schemas"]["ConnectionInfo"]["oneOf"]
    assert kinds[:3] == [{"$ref": f"#/components/schemas/{name}ConnectionInfo"} for name in ("Udp", "Serial", "D2xx")]
    assert kinds[3]["required"] == ["serial_number", "description"]


def test_data_format_parameters_and_responses(document):
    operation = document["paths"]["/server/data-format"]["put"]
    assert operation["description"] == "and answers from the data stream.\n\nSetting the stop words will also (re)start the packager."
    assert [(p["name"], p["in"], p["required"], p["description"]) for p in operation["parameters"]] == [
        ("model", "query", True, "Board model: one of the `supported_models` of GET /server/status, exactly"),
        ("events", "query", True, "Hex-encoded stop word for events."),
        ("answers", "query", True, "Hex-encoded stop word for answers."),
    ]
    assert {code: r["description"] for code, r in operation["responses"].items()} == {
        "200": "Set stop words successfully", "400": "Stop words were not valid hex, or no decoder knows the model"}


def test_the_client_states_the_live_stream_bound_of_the_document(document):
    parameters = document["paths"]["/server/events"]["get"]["parameters"]
    maximum = next(parameter for parameter in parameters if parameter["name"] == "waveforms")["schema"]["maximum"]
    assert f"with `waveforms` from 1 to {maximum}," in " ".join(Client.watch.__doc__.split())


def test_api_redirects_to_the_documentation_page(server):
    response = server.get("/api", allow_redirects=False)
    assert (response.status_code, response.headers["location"]) == (303, "/api/")


@pytest.mark.parametrize(
    "path, content_type, contains",
    [
        ("/api/", "text/html; charset=utf-8", b'<div id="swagger-ui">'),
        ("/api/index.html", "text/html; charset=utf-8", b"swagger-initializer.js"),
        ("/api/swagger-initializer.js", "text/javascript; charset=utf-8", b'url: "/openapi.json"'),
        ("/api/swagger-ui-bundle.js", "text/javascript; charset=utf-8", b"SwaggerUIBundle"),
        ("/api/swagger-ui.css", "text/css; charset=utf-8", b".swagger-ui"),
        ("/api/favicon-32x32.png", "image/png", b"\x89PNG"),
    ],
)
def test_documentation_page_files_come_from_memory(server, path, content_type, contains):
    response = server.get(path)
    assert response.status_code == 200
    assert response.headers["content-type"] == content_type
    assert contains in response.content


def test_the_page_starts_in_the_base_layout_with_try_it_out(server):
    script = server.get("/api/swagger-initializer.js").text
    assert 'layout: "BaseLayout"' in script
    assert "tryItOutEnabled: true" in script


@pytest.mark.parametrize("path", ["/api/nothing.js", "/api/swagger-ui.js.map", "/api/sub/index.html"])
def test_paths_below_api_that_name_nothing_answer_404(server, path):
    response = server.http.get(server.url(path), timeout=10)
    assert (response.status_code, response.content) == (404, b"")


def test_the_debug_panel_is_served_at_the_root_and_index_html(server):
    root, index = server.get("/"), server.get("/index.html")
    assert root.status_code == index.status_code == 200
    assert root.headers["content-type"] == "text/html; charset=utf-8"
    assert root.content == index.content
    assert b"<title>Velk Hardware Server - Debug Panel</title>" in root.content


def test_the_documentation_page_shows_every_operation_ready_to_try(browser, server, document):
    from selenium.webdriver.support.ui import WebDriverWait

    operations = sum(len(methods) for methods in document["paths"].values())
    browser.get(server.url("/api/"))
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: len(driver.find_elements("css selector", ".opblock")) == operations)
    assert browser.find_elements("css selector", ".topbar") == []


SAMPLE = {"string": "x", "boolean": "true", "integer": "1", "number": "1.5"}
WRONG_TYPE = {"boolean": "maybe", "integer": "lots", "number": "lots"}


def query_parameters(operation):
    return [p for p in operation.get("parameters", []) if p["in"] == "query"]


def documented_queries(document):
    for path, item in document["paths"].items():
        for method, operation in item.items():
            # The shutdown ends the server, and a live stream answers with its first event only once open.
            if operation["operationId"] not in ("shutdown", "events"):
                yield path, method, operation, query_parameters(operation)


def test_each_route_reads_exactly_the_query_parameters_it_documents(server, document):
    """What the document says of each query parameter, the route's typed query does: a documented
    required parameter left out is named as missing, a number or flag of the wrong form is named, and
    a request with every documented parameter is not refused for its query."""
    checked = 0
    for path, method, operation, parameters in documented_queries(document):
        sample = {p["name"]: SAMPLE[p["schema"].get("type", "string")] for p in parameters}
        answer = server.http.request(method.upper(), server.url(path), params=sample, timeout=10)
        assert "Failed to deserialize query string" not in answer.text, (path, method, answer.text)
        for parameter in parameters:
            name, kind = parameter["name"], parameter["schema"].get("type", "string")
            if parameter["required"]:
                rest = {key: value for key, value in sample.items() if key != name}
                answer = server.http.request(method.upper(), server.url(path), params=rest, timeout=10)
                assert (answer.status_code, answer.text) == \
                    (400, f"Failed to deserialize query string: missing field `{name}`"), (path, method)
                checked += 1
            if kind in WRONG_TYPE:
                answer = server.http.request(method.upper(), server.url(path),
                                             params={**sample, name: WRONG_TYPE[kind]}, timeout=10)
                assert answer.status_code == 400 and f"query string: {name}:" in answer.text, (path, method, name)
                checked += 1
    assert checked >= 20  # the document does describe parameters: the loop above is not empty
