"""The panel's charts in headless Chromium while a simulated board streams pulse events: the rate history,
the per-channel spectra with their controls, the waveform's axes, toggles and pause, the warnings card and
what the panel says when the server refuses its event stream. Screenshots go to tests/python/artifacts/."""

import time

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_fixtures import WAIT_SECONDS, browser  # noqa: F401
from server_fixtures import server  # noqa: F401
from test_debug_panel import ARTIFACTS, wait_for_row
from test_live_view import CHANNEL_COLOURS, METADATA, PULSE_AT, SAMPLES, colour_near, stream_into

EVENT_RATE_COLOUR = (0x0B, 0x6E, 0x4F)
BYTE_RATE_COLOUR = (0xC2, 0x18, 0x5B)
GRID_COLOUR = (0xE3, 0xE5, 0xE8)
# The charts' frame (panel_charts.js): the plot starts 60 px from the left and ends 12 px from the right.
LEFT, RIGHT = 60, 12
SAMPLE_PERIOD_NS = 3
# Channel 0's pulse: 1000 counts over a baseline of 100.
AMPLITUDE = 900


@pytest.fixture
def streaming(server):
    stop = stream_into(server, METADATA)
    yield server
    stop()


@pytest.fixture
def streaming_with_period(server):
    stop = stream_into(server, METADATA.replace("params:\n", f"params:\n  sample_period_ns: {SAMPLE_PERIOD_NS}\n"))
    yield server
    stop()


def pixels_of(browser, selector, index=0):
    """The canvas `selector` (the index-th match) as rows of (r, g, b) tuples."""
    width, height, data = browser.execute_script(
        "const c = document.querySelectorAll(arguments[0])[arguments[1]];"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "return [c.width, c.height, Array.from(d)];", selector, index)
    return [[tuple(data[(y * width + x) * 4:(y * width + x) * 4 + 3]) for x in range(width)] for y in range(height)]


def columns_of(pixels, colour):
    """Per column, how many of its pixels are near `colour`."""
    counts = [0] * len(pixels[0])
    for row in pixels:
        for x, pixel in enumerate(row):
            if colour_near(pixel, colour, 12):
                counts[x] += 1
    return counts


def plot_x(pixels, value, low, high):
    return LEFT + (value - low) / (high - low) * (len(pixels[0]) - LEFT - RIGHT)


def screenshot(browser, name, selector):
    ARTIFACTS.mkdir(exist_ok=True)
    element = browser.find_element(By.CSS_SELECTOR, selector)
    browser.execute_script("arguments[0].scrollIntoView();", element)  # a shot takes only what is in view
    element.screenshot(str(ARTIFACTS / name))


def wait_until(browser, script, *arguments):
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: driver.execute_script(script, *arguments))


def bars(browser, channel):
    """The columns of the channel's spectrum holding its colour, and the tallest's height (none while the
    spectra, just emptied, hold no channels yet)."""
    if browser.execute_script("return document.querySelectorAll('#spectra-charts canvas').length;") <= channel:
        return [], 0
    counts = columns_of(pixels_of(browser, "#spectra-charts canvas", channel), CHANNEL_COLOURS[channel])
    return [x for x, count in enumerate(counts) if count > 0], max(counts)


def test_the_spectra_show_each_channels_amplitudes_in_its_colour_and_follow_the_controls(browser, streaming):
    browser.get(streaming.url("/"))
    wait_until(browser, "return document.querySelectorAll('#spectra-charts canvas').length === 4 && "
                        "!document.getElementById('spectra-summary').textContent.startsWith('0 of');")
    width = len(pixels_of(browser, "#spectra-charts canvas")[0])
    # Channel 0's pulses all fall in the bin of 900 counts out of 0 to 4096; channel 1 lies flat at 0.
    pulse, height = bars(browser, 0)
    assert pulse and all(abs(x - plot_x([[0] * width], AMPLITUDE, 0, 4096)) <= 2 for x in pulse), pulse
    assert height > 100
    flat, _ = bars(browser, 1)
    assert flat and all(abs(x - LEFT) <= 2 for x in flat), flat
    screenshot(browser, "panel_spectra.png", "#spectra-card")

    # A narrower range moves the bar to its middle; the form shows the range in force.
    for field, value in (("spectra-bins", "100"), ("spectra-low", "800"), ("spectra-high", "1000")):
        box = browser.find_element(By.ID, field)
        box.clear()
        box.send_keys(value)
    browser.find_element(By.CSS_SELECTOR, "#spectra-range button[type=submit]").click()
    wait_until(browser, "return document.getElementById('spectra-summary').textContent.endsWith('100 bins over 800 to 1000');")
    settings = streaming.get("/server/spectra").json()["settings"]["amplitude"]
    assert settings == {"bins": 100, "low": 800, "high": 1000}
    middle = plot_x([[0] * width], AMPLITUDE, 800, 1000)
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: bars(driver, 0)[0])
    assert all(middle - 1 <= x <= middle + width / 100 + 2 for x in bars(browser, 0)[0])

    # Log counts: the same bar, drawn from 0.5 up, still reaches high on a log scale.
    browser.find_element(By.ID, "spectra-log").click()
    assert bars(browser, 0)[1] > 100
    screenshot(browser, "panel_spectra_log.png", "#spectra-card")

    # A bad range is refused with the server's reason and leaves the settings.
    box = browser.find_element(By.ID, "spectra-high")
    box.clear()
    box.send_keys("700")
    browser.find_element(By.CSS_SELECTOR, "#spectra-range button[type=submit]").click()
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: driver.find_element(By.ID, "spectra-result").text.startswith("Failed: "))
    assert streaming.get("/server/spectra").json()["settings"]["amplitude"] == settings

    before = streaming.get("/server/spectra").json()["events_histogrammed"]
    assert before > 20
    browser.find_element(By.ID, "spectra-reset").click()
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: streaming.get("/server/spectra").json()["events_histogrammed"] < before)

    # Peak position: every pulse at sample 32 of 64; the range boxes do not apply to it.
    browser.find_element(By.CSS_SELECTOR, "#spectra-kind option[value=peak_position]").click()
    assert browser.find_element(By.ID, "spectra-low").get_attribute("disabled") == "true"
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: bars(driver, 0)[0])
    peak = plot_x([[0] * width], PULSE_AT + 0.5, 0, SAMPLES)
    assert all(abs(x - peak) <= width / SAMPLES for x in bars(browser, 0)[0]), bars(browser, 0)[0]


def line_columns(browser, colour):
    return [x for x, count in enumerate(columns_of(pixels_of(browser, "#history"), colour)) if count > 0]


def test_the_rate_history_draws_the_event_and_byte_rates_over_the_chosen_span(browser, streaming):
    browser.get(streaming.url("/"))
    wait_for_row(browser, "run", "Output", "live")
    assert WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: len(line_columns(driver, EVENT_RATE_COLOUR)) > 10)
    assert line_columns(browser, BYTE_RATE_COLOUR)
    # Grid lines run across the chart: at least two rates above 0 and a time tick every 2 minutes.
    pixels = pixels_of(browser, "#history")
    assert sum(1 for row in pixels if sum(colour_near(p, GRID_COLOUR, 6) for p in row) > len(row) / 2) >= 2
    assert sum(1 for count in columns_of(pixels, GRID_COLOUR) if count > len(pixels) / 2) >= 4
    screenshot(browser, "panel_history.png", "#history-card")
    ten_minutes = min(line_columns(browser, EVENT_RATE_COLOUR))
    # The same seconds over an hour take a sixth of the width, at the right.
    browser.find_element(By.CSS_SELECTOR, "#history-span button[data-seconds='3600']").click()
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: min(line_columns(driver, EVENT_RATE_COLOUR) or [0]) > ten_minutes + 5)
    screenshot(browser, "panel_history_hour.png", "#history-card")


def test_the_waveform_has_a_grid_in_ns_channel_toggles_and_pause(browser, streaming_with_period):
    browser.get(streaming_with_period.url("/"))
    wait_until(browser, "return document.getElementById('legend').textContent.includes('Channel 0');")
    pixels = pixels_of(browser, "#waveform")
    grid = columns_of(pixels, GRID_COLOUR)
    tall = len(pixels) / 2
    # 64 samples of 3 ns: ticks every 50 ns; a grid by samples would have its lines at 10, 20, ... samples.
    end_ns = (SAMPLES - 1) * SAMPLE_PERIOD_NS
    for ns in (50, 100, 150):
        assert grid[int(plot_x(pixels, ns, 0, end_ns))] > tall, ns
    assert grid[int(plot_x(pixels, 20, 0, SAMPLES - 1))] < tall
    # The pulse's top, the highest pixel in channel 0's colour, at 32 samples of 3 ns.
    _, top = min((y, x) for y, row in enumerate(pixels) for x, p in enumerate(row) if colour_near(p, CHANNEL_COLOURS[0], 12))
    assert abs(top - plot_x(pixels, PULSE_AT * SAMPLE_PERIOD_NS, 0, end_ns)) <= 3
    screenshot(browser, "panel_waveform_ns.png", "#waveform-card")

    # Channel 0 off: its colour is gone, the others stay.
    browser.find_element(By.CSS_SELECTOR, "#legend input[data-channel='0']").click()
    pixels = pixels_of(browser, "#waveform")
    assert not any(columns_of(pixels, CHANNEL_COLOURS[0])) and any(columns_of(pixels, CHANNEL_COLOURS[1]))
    screenshot(browser, "panel_waveform_toggled.png", "#waveform-card")

    caption = "return document.querySelector('#legend span').textContent;"
    browser.find_element(By.ID, "wave-pause").click()
    held = browser.execute_script(caption)
    assert held.endswith("(paused)")
    time.sleep(2.5)  # several waveforms arrive meanwhile (the stream sends them each second)
    assert browser.execute_script(caption) == held
    browser.find_element(By.ID, "wave-pause").click()
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: not driver.execute_script(caption).startswith(held.split(" (")[0]))


def test_the_warnings_card_lists_each_warning_and_stays_away_without_them(browser, server):
    browser.get(server.url("/"))
    wait_for_row(browser, "run", "Output", "None")
    assert not browser.find_element(By.ID, "warnings").is_displayed()
    status = server.get("/server/status").json()
    status["warnings"] = [
        {"kind": "wrong_stop_word", "text": "events end in <b>beef</b>, not faceface", "since": "2027-01-03T01:02:03Z", "count": 12},
        {"kind": "kernel_drops", "text": "the kernel dropped datagrams", "since": "2027-01-03T01:05:00Z", "count": 1},
    ]
    # The statuses the stream brings meanwhile would replace it: they are shown no more.
    shown = browser.execute_script(
        "window.shownStatus = showStatus; showStatus = () => {}; shownStatus(arguments[0]);"
        "return Array.from(document.querySelectorAll('#warnings li')).map(li => [li.dataset.kind, li.textContent]);",
        status)
    since = [browser.execute_script("return formatSince(arguments[0]);", w["since"]) for w in status["warnings"]]
    assert shown == [
        ["wrong_stop_word", f"events end in <b>beef</b>, not faceface since {since[0]}, 12 times"],
        ["kernel_drops", f"the kernel dropped datagrams since {since[1]}, 1 time"],
    ]
    assert "2027" in since[0] and ":02:03" in since[0]
    assert browser.execute_script("return document.querySelectorAll('#warnings b').length;") == 0
    assert browser.find_element(By.ID, "warnings").is_displayed()
    screenshot(browser, "panel_warnings.png", "body")
    # The warnings are in the card above the run card.
    assert browser.execute_script(
        "return document.getElementById('warnings').getBoundingClientRect().bottom <= "
        "document.getElementById('run').getBoundingClientRect().top;")
    del status["warnings"]
    browser.execute_script("shownStatus(arguments[0]);", status)
    assert not browser.find_element(By.ID, "warnings").is_displayed()


def test_a_refused_stream_is_said_and_tried_again_while_the_run_card_is_polled(browser, server):
    assert server.post("/acq?name=run1", json={"metadata": METADATA}).status_code == 200
    assert server.put("/acq/output?name=run1").status_code == 200
    opened = [requests.get(server.url("/server/events"), stream=True, timeout=10) for _ in range(64)]
    try:
        assert all(response.status_code == 200 for response in opened)
        browser.get(server.url("/"))
        notice = browser.find_element(By.ID, "stream-notice")
        WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: notice.is_displayed())
        assert notice.text.startswith("No live data: the server refused this page's event stream "
                                      "(503: too many live streams are open; try again later). Trying again every 3 s")
        # The run card still tells the run, from the polled status.
        wait_for_row(browser, "run", "Output", "run1")
        screenshot(browser, "panel_no_stream.png", "#run-area")
    finally:
        for response in opened:
            response.close()
    # Once a place is free the panel takes it and the notice goes.
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: not notice.is_displayed())
    WebDriverWait(browser, WAIT_SECONDS).until(lambda driver: driver.execute_script("return streamLive;"))
