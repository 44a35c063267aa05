"""The live view of a run: the server's event stream (status once a second, the latest event decoded for
display) and the panel that shows it, with run control and a banner when the server stops answering,
in headless Chromium against a simulated UDP board on loopback."""

import json
import struct
import threading
import time
from pathlib import Path

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import velkacq
from board_sim import DATA_FORMAT, UdpBoard
from browser_fixtures import WAIT_SECONDS, browser  # noqa: F401
from server_fixtures import RunningServer, server  # noqa: F401
from test_board_link import connect_udp, eventually
from test_debug_panel import ARTIFACTS, rows, wait_for_row

SAMPLES = 64
PULSE_AT = 32
METADATA = f"params:\n  model: brevanv3\n  channels: 4\n  windows: 64\n  samples: {SAMPLES}\nregisters: {{}}\n"
CHANNEL_COLOURS = [(0x1F, 0x77, 0xB4), (0xD6, 0x27, 0x28)]


def pulse_event(n):
    """A brevanv3 event of one window per channel: channel 0 holds a pulse of 1000 counts at sample 32 over
    a flat 100, channel c lies flat at 100 + 20 c; the event stop word closes it."""
    words = [0x1111, 0x2222, 0x3333]
    for channel in range(4):
        words.append(channel << 10 | 5 << 1)
        for sample in range(SAMPLES):
            value = 1000 if channel == 0 and sample == PULSE_AT else 100 + 20 * channel
            words.append(value << 1)
    words += [0xFACE, 0xFACE]
    return struct.pack(f">{len(words)}H", *words)


def stream_events(url, wanted, limit=10.0):
    """The first events of the stream at `url` whose names are in `wanted`, one of each, as parsed JSON."""
    found = {}
    with requests.get(url, stream=True, timeout=limit) as response:
        assert response.status_code == 200
        assert response.headers["content-type"] == "text/event-stream"
        name = None
        deadline = time.monotonic() + limit
        for line in response.iter_lines(decode_unicode=True):
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: ") and name in wanted and name not in found:
                found[name] = json.loads(line[len("data: "):])
            if set(found) == set(wanted) or time.monotonic() > deadline:
                break
    return found


def stream_into(server, metadata):
    """Starts a board sending pulse events into the run "live" about 100 a second; returns its stop."""
    board = UdpBoard()
    receiver = connect_udp(server, board)
    assert server.put(DATA_FORMAT).status_code == 200
    assert server.post("/acq?name=live", json={"metadata": metadata}).status_code == 200
    assert server.put("/acq/output?name=live").status_code == 200
    running = threading.Event()
    running.set()

    def send():
        n = 0
        while running.is_set() and n < 100_000:
            board.send(pulse_event(n), receiver)
            n += 1
            time.sleep(0.01)

    sender = threading.Thread(target=send)
    sender.start()

    def stop():
        running.clear()
        sender.join()
        board.close()
    return stop


@pytest.fixture
def streaming(server):
    """A board streaming pulse events into the run "live" until the test ends."""
    stop = stream_into(server, METADATA)
    yield server
    stop()


def test_the_stream_sends_the_status_and_the_latest_event_as_decoded(streaming):
    assert eventually(lambda: streaming.get("/server/status").json()["events_stored"] > 5)
    started = time.monotonic()
    found = stream_events(streaming.url("/server/events?waveforms=20"), {"status", "waveform"})
    assert time.monotonic() - started < 5
    assert found["status"]["output"] == "live" and found["status"]["events_stored"] > 0
    waveform = found["waveform"]
    decoded = velkacq.Acquisition(str(streaming.root / "live")).parsed_event(waveform["index"])
    assert [channel["samples"] for channel in waveform["channels"]] == decoded["data"]
    assert [channel["window_labels"] for channel in waveform["channels"]] == decoded["window_labels"]
    assert waveform["model"] == "brevanv3" and waveform["pedestals_corrected"] is False


@pytest.mark.parametrize("query", ["waveforms=21", "waveforms=-1", "waveforms=x"])
def test_a_stream_asking_for_too_many_waveforms_is_refused(server, query):
    response = server.get("/server/events?" + query)
    assert response.status_code == 400


def test_at_most_sixty_four_streams_run_at_once(server):
    opened = [requests.get(server.url("/server/events"), stream=True, timeout=10) for _ in range(64)]
    try:
        assert all(response.status_code == 200 for response in opened)
        refused = server.get("/server/events")
        assert (refused.status_code, refused.json()["message"]) == (503, "too many live streams are open; try again later")
    finally:
        for response in opened:
            response.close()
    # Closed streams give their places back as soon as the server sees them close.
    assert eventually(lambda: requests.get(server.url("/server/events"), stream=True, timeout=10).status_code == 200, 1)


def colour_near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel[:3], colour))


def canvas_pixels(browser):
    """The waveform canvas as rows of (r, g, b, a) tuples."""
    width, height, data = browser.execute_script(
        "const c = document.getElementById('waveform');"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "return [c.width, c.height, Array.from(d)];")
    return [[tuple(data[(y * width + x) * 4:(y * width + x) * 4 + 4]) for x in range(width)] for y in range(height)]


def test_the_panel_shows_the_run_and_draws_the_pulse_in_its_channel_colour(browser, streaming):
    browser.get(streaming.url("/"))
    wait_for_row(browser, "run", "Output", "live")
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: any(row[0] == "Events Stored" and row[1] not in ("0", "") for row in rows(driver, "run")))
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: driver.execute_script("return document.getElementById('legend').textContent.includes('Channel 0');"))
    pixels = canvas_pixels(browser)
    # The pulse is the highest point drawn, and only channel 0's colour reaches up there.
    pulse = [(y, x) for y, row in enumerate(pixels) for x, pixel in enumerate(row) if colour_near(pixel, CHANNEL_COLOURS[0])]
    flat = [(y, x) for y, row in enumerate(pixels) for x, pixel in enumerate(row) if colour_near(pixel, CHANNEL_COLOURS[1])]
    assert pulse and flat
    top_y, top_x = min(pulse)
    width = len(pixels[0])
    assert top_y < min(flat)[0] - 100
    assert abs(top_x - width * PULSE_AT / (SAMPLES - 1)) < width * 0.1
    ARTIFACTS.mkdir(exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "live_panel.png"))


def test_a_run_is_started_and_stopped_from_the_panel(browser, server):
    assert server.post("/acq?name=template", json={"metadata": METADATA}).status_code == 200
    browser.get(server.url("/"))
    browser.find_element(By.ID, "run-name").send_keys("from_panel")
    browser.find_element(By.ID, "run-metadata").send_keys(METADATA)
    browser.find_element(By.ID, "start-run").click()
    assert eventually(lambda: server.get("/acq/output").json() == {"name": "from_panel"})
    assert server.get("/acq/show", params={"name": "from_panel", "metadata": "true"}).json()["metadata"] == METADATA
    browser.find_element(By.ID, "stop-run").click()
    assert eventually(lambda: server.get("/acq/output").json() == {"name": None})
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: driver.find_element(By.ID, "control-result").text == "Run stopped")


def test_a_banner_appears_when_the_server_stops_answering(browser, tmp_path):
    root = tmp_path / "acq"
    root.mkdir()
    running = RunningServer(root)
    running.server.start()
    stopped = False
    try:
        browser.get(running.url("/"))
        wait_for_row(browser, "run", "Output", "None")
        assert not browser.find_element(By.ID, "banner").is_displayed()
        running.server.stop()
        stopped = True
        gone = time.monotonic()
        WebDriverWait(browser, 10, poll_frequency=0.1).until(
            lambda driver: driver.find_element(By.ID, "banner").is_displayed())
        assert time.monotonic() - gone < 3.5
        assert browser.find_element(By.ID, "banner").text.startswith("Server not responding since ")
        ARTIFACTS.mkdir(exist_ok=True)
        browser.save_screenshot(str(ARTIFACTS / "live_panel_banner.png"))
    finally:
        if not stopped:
            running.server.stop()


@pytest.mark.parametrize("channels, decodes", [(4, True), (524_288, False)])
def test_the_display_decode_is_bounded_by_what_an_event_holds(server, channels, decodes):
    """Metadata that claims far more channels than an event's bytes can hold makes no giant display
    event: such events decode to nothing, the stream goes on and says so in its warnings."""
    stop = stream_into(server, METADATA.replace("channels: 4", f"channels: {channels}"))
    try:
        assert eventually(lambda: server.get("/server/status").json()["events_stored"] > 5)
        found = stream_events(server.url("/server/events?waveforms=20"), {"status", "waveform"}, limit=3.0)
        assert ("waveform" in found) == decodes
        if decodes:
            assert len(found["waveform"]["channels"]) <= 4
        # The live monitor takes its sample four times a second: after a second it has seen what it can.
        assert eventually(lambda: server.get("/server/spectra").json()["events_histogrammed"] > 0, 1) == decodes
        assert len(server.get("/server/spectra").json()["channels"]) <= 4
    finally:
        stop()
