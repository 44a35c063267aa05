"""The debug panel in a real browser (headless Chromium): what a person sees while an acquisition is being
recorded, the number formats at their thresholds, and server-supplied text shown as text only."""

import re
import socket
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_fixtures import WAIT_SECONDS, browser  # noqa: F401
from server_fixtures import RunningServer, server  # noqa: F401

METADATA = "params:\n  model: tiskv3\n  channels: 4\n  windows: 64\n  samples: 2\nregisters: {}\n"
ARTIFACTS = Path(__file__).parent / "artifacts"
RATE = re.compile(r"\d+\.\d\d [KMG]?bps")
AMOUNT = re.compile(r"\d+ B|\d+\.\d\d [KMG]B")


def rows(browser, section):
    return [tuple(row) for row in browser.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tr'))"
        ".map(tr => Array.from(tr.children).map(cell => cell.textContent));", section)]


def wait_for_row(browser, section, label, value=None):
    def shown(driver):
        return any(row[0] == label and (value is None or row[1:] == (value,)) for row in rows(driver, section))
    WebDriverWait(browser, WAIT_SECONDS).until(shown)


def create(server, name):
    assert server.post("/acq", params={"name": name}, json={"metadata": METADATA}).status_code == 200


@pytest.fixture
def recording(server):
    """Two acquisitions, the second being recorded into."""
    create(server, "calibration")
    create(server, "run1")
    assert server.put("/acq/output", params={"name": "run1"}).status_code == 200
    return server


def expected_bytes(amount):
    assert amount < 1000
    return f"{amount} B"


def test_the_panel_shows_the_server_the_acquisitions_and_the_host(browser, recording):
    browser.get(recording.url("/"))
    assert browser.title == "Velk Hardware Server - Debug Panel"
    wait_for_row(browser, "acquisitions", "Number of Acquisitions", "2")
    wait_for_row(browser, "process", "Name")
    ARTIFACTS.mkdir(exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "debug_panel.png"))

    assert rows(browser, "connection") == [("Status", "Disconnected")]
    shown = [recording.get("/acq/show", params={"name": n, "total_size": "true", "allocated_size": "true"}).json()
             for n in ("calibration", "run1")]
    apparent, allocated = (sum(details[key] for details in shown) for key in ("total_size", "allocated_size"))
    # Small files take a whole block each: the space on disk first, the files' lengths beside it.
    assert allocated > apparent
    assert rows(browser, "acquisitions") == [
        ("Current Acquisition", "run1"),
        ("Number of Acquisitions", "2"),
        ("Total Storage", f"{allocated / 1000:.2f} KB (apparent {expected_bytes(apparent)})"),
        ("Directory", str(recording.root)),
    ]
    [(label, up_time)] = rows(browser, "server")
    assert label == "Up Time" and up_time.endswith(("second", "seconds"))
    assert [row[0] for row in rows(browser, "process")] == [
        "Name", "Memory", "Processor Usage", "Disk Write Speed", "Disk Read Speed", "Total Written", "Total Read"]
    assert [row[0] for row in rows(browser, "system")] == ["OS Name", "OS Version", "Kernel Version", "Host Name", "Up Time"]
    info = recording.get("/server/debug-info").json()["system"]
    processor = dict(rows(browser, "processor"))
    assert processor["Cores"] == str(len(info["cpus"]))
    assert processor["Speed"].endswith(" GHz")
    assert [f"Core {n} Usage" for n in range(len(info["cpus"]))] == [label for label in processor if label.startswith("Core ")]
    # One row per interface: its name, then transmit and receive speed, total sent and total received.
    network = rows(browser, "network")
    assert [row[0] for row in network] == sorted(info["networks"])
    for name, transmit, receive, sent, received in network:
        assert RATE.fullmatch(transmit) and RATE.fullmatch(receive), name
        assert AMOUNT.fullmatch(sent) and AMOUNT.fullmatch(received), name
    assert len(rows(browser, "storage")) == 4 * len(info["disks"])


@pytest.mark.parametrize(
    "call, shown",
    [
        ("formatBytes(0)", "0 B"),
        ("formatBytes(999)", "999 B"),
        ("formatBytes(1000)", "1.00 KB"),
        ("formatBytes(1000000)", "1000.00 KB"),
        ("formatBytes(1000001)", "1.00 MB"),
        ("formatBytes(1000000000)", "1000.00 MB"),
        ("formatBytes(1010000000)", "1.01 GB"),
        ("formatRate(124.875)", "999.00 bps"),
        ("formatRate(125)", "1.00 Kbps"),
        ("formatRate(125000)", "1000.00 Kbps"),
        ("formatRate(125001)", "1.00 Mbps"),
        ("formatRate(250000000)", "2.00 Gbps"),
        ("formatPercent(12.5)", "12.50%"),
        ("formatPercent(0)", "0.00%"),
        ("formatDuration(0)", "0 seconds"),
        ("formatDuration(1)", "1 second"),
        ("formatDuration(61)", "1 minute, 1 second"),
        ("formatDuration(120)", "2 minutes, 0 seconds"),
        ("formatDuration(3600)", "1 hour, 0 minutes, 0 seconds"),
        ("formatDuration(86400 + 2 * 3600 + 60 + 1)", "1 day, 2 hours, 1 minute, 1 second"),
        ("formatDuration(2 * 86400 + 3)", "2 days, 0 hours, 0 minutes, 3 seconds"),
        ("formatBaudRate(115200)", "115,200 bps"),
    ],
)
def test_number_formats(browser, server, call, shown):
    browser.get(server.url("/"))
    assert browser.execute_script(f"return {call};") == shown


def test_server_text_is_shown_as_text_and_never_run(browser, server):
    name = '<img src=x onerror="window.injected=1">'
    create(server, name)
    assert server.put("/acq/output", params={"name": name}).status_code == 200
    browser.get(server.url("/"))
    wait_for_row(browser, "acquisitions", "Current Acquisition", name)
    assert browser.execute_script("return document.querySelectorAll('main img').length;") == 0
    assert browser.execute_script("return window.injected;") is None
    # The details of that name came with every other acquisition's: its size is part of the total.
    wait_for_row(browser, "acquisitions", "Total Storage")


def test_panel_asks_for_every_size_in_one_request(server):
    page = server.get("/").text
    assert '"/acq/show-all?total_size=true&allocated_size=true"' in page
    assert '"/acq/show?name="' not in page
    assert "innerHTML" not in page


def udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_udp_link_shows_its_addresses_and_no_speed(browser, server):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as board:
        board.bind(("127.0.0.1", 0))
        board_port, receiver_port = board.getsockname()[1], udp_port()
        answer = server.put("/connection/udp", params={"board": f"127.0.0.1:{board_port}",
                                                        "receiver": f"127.0.0.1:{receiver_port}"})
        if answer.status_code == 404:
            pytest.skip("this build serves no connection routes")
        assert answer.status_code == 200
        try:
            browser.get(server.url("/"))
            wait_for_row(browser, "connection", "Connection Type", "UDP")
            assert rows(browser, "connection") == [
                ("Connection Type", "UDP"),
                ("Board IP", "127.0.0.1"),
                ("Board Port", str(board_port)),
                ("Receiver IP", "127.0.0.1"),
                ("Receiver Port", str(receiver_port)),
            ]
        finally:
            server.put("/connection/disconnect")


def value_of(browser, element_id):
    return browser.execute_script("return document.getElementById(arguments[0]).value;", element_id)


def wait_for_value(browser, element_id, value):
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: value_of(driver, element_id) == value)


def opacity(browser, selector):
    return browser.execute_script(
        "return getComputedStyle(document.querySelector(arguments[0])).opacity;", selector)


def test_stale_values_are_dimmed_while_the_banner_shows(browser, tmp_path):
    running = RunningServer(tmp_path)
    running.server.start()
    stopped = False
    try:
        create(running, "run1")
        assert running.put("/acq/output", params={"name": "run1"}).status_code == 200
        browser.get(running.url("/"))
        wait_for_row(browser, "run", "Output", "run1")
        wait_for_row(browser, "acquisitions", "Current Acquisition", "run1")
        wait_for_row(browser, "process", "Name")
        assert (opacity(browser, "#run td"), opacity(browser, "#acquisitions td")) == ("1", "1")
        # The host statistics come from their own request: the page has drawn them before the server stops.
        WebDriverWait(browser, 10, poll_frequency=0.1).until(
            lambda driver: driver.find_elements(By.CSS_SELECTOR, "#process td"))
        running.server.stop()
        stopped = True
        WebDriverWait(browser, 10, poll_frequency=0.1).until(
            lambda driver: driver.find_element(By.ID, "banner").is_displayed())
        # What the server said last stays readable but faded, in the run card and in every section below.
        for selector in ("#run td", "#acquisitions td", "#process td", "#waveform", "#history"):
            assert opacity(browser, selector) == "0.35", selector
        assert opacity(browser, "#banner") == "1"
        ARTIFACTS.mkdir(exist_ok=True)
        browser.save_screenshot(str(ARTIFACTS / "debug_panel_stale.png"))
    finally:
        if not stopped:
            running.server.stop()


TEMPLATE = ("params:\n  model: {}\n  channels:   # the board's channels\n  windows:    # windows per channel\n"
            "  samples:    # samples per window\nregisters: {{}}\n")


def test_the_metadata_box_offers_a_template_for_the_chosen_model(browser, server):
    browser.get(server.url("/"))
    wait_for_row(browser, "run", "Output", "None")
    assert value_of(browser, "run-metadata") == ""
    model = browser.find_element(By.ID, "format-model")
    model.send_keys("tiskv3")
    assert value_of(browser, "run-metadata") == TEMPLATE.format("tiskv3")
    # An untouched template follows the model; once written in, the box is the operator's.
    model.clear()
    model.send_keys("dovrel")
    assert value_of(browser, "run-metadata") == TEMPLATE.format("dovrel")
    ARTIFACTS.mkdir(exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "debug_panel_template.png"))
    # Sent unfilled, the refusal names the key to fill in, in the panel.
    browser.find_element(By.ID, "run-name").send_keys("unfilled")
    browser.find_element(By.ID, "start-run").click()
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: driver.find_element(By.ID, "control-result").text.startswith(
        "Failed: invalid arguments: metadata: params.channels: expected an unsigned integer"))
    browser.find_element(By.ID, "run-metadata").send_keys("# mine\n")
    model.send_keys("x")
    assert value_of(browser, "run-metadata") == TEMPLATE.format("dovrel") + "# mine\n"


def test_the_forms_show_the_servers_state_after_a_reload_and_copy_the_last_runs_metadata(browser, server):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as board:
        board.bind(("127.0.0.1", 0))
        board_address, receiver_address = f"127.0.0.1:{board.getsockname()[1]}", f"127.0.0.1:{udp_port()}"
        assert server.put("/connection/udp", params={"board": board_address, "receiver": receiver_address}).ok
        try:
            assert server.put("/server/data-format", params={"model": "tiskv3", "events": "FEEDFACE", "answers": "ab"}).ok
            create(server, "run1")
            assert server.put("/acq/output", params={"name": "run1"}).ok
            browser.get(server.url("/"))
            browser.refresh()
            wait_for_value(browser, "format-model", "tiskv3")
            assert (value_of(browser, "format-events"), value_of(browser, "format-answers")) == ("feedface", "ab")
            wait_for_value(browser, "board-address", board_address)
            assert value_of(browser, "receiver-address") == receiver_address
            assert value_of(browser, "run-name") == "run1"
            assert value_of(browser, "run-metadata") == TEMPLATE.format("tiskv3")
            ARTIFACTS.mkdir(exist_ok=True)
            browser.save_screenshot(str(ARTIFACTS / "debug_panel_forms.png"))
            # The run stopped, its metadata is still there to copy.
            assert server.put("/acq/output").ok
            wait_for_row(browser, "run", "Output", "None")
            browser.find_element(By.ID, "copy-metadata").click()
            wait_for_value(browser, "run-metadata", METADATA)
            assert browser.find_element(By.ID, "control-result").text == "Metadata of run1 copied"
        finally:
            server.put("/connection/disconnect")

