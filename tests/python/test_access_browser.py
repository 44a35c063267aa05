"""A server with a token in a real browser (headless Chromium): the panel asks for the link, the link once
gives the browser its cookie and leaves the address bar, and then the panel and the API docs work."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import velkdaq_core
from browser_fixtures import WAIT_SECONDS, browser  # noqa: F401
from server_fixtures import RunningServer
from test_debug_panel import wait_for_row

TOKEN = "browser-token-0123456789"


@pytest.fixture
def guarded(tmp_path):
    root = tmp_path / "guarded"
    root.mkdir()
    running = RunningServer(root)
    running.server = velkdaq_core.Server(("127.0.0.1", running.port), str(root), token=TOKEN)
    running.server.start()
    yield running
    running.server.stop()


def notice_shown(driver):
    return driver.execute_script("return !document.getElementById('notice').hidden;")


def test_without_the_cookie_the_panel_asks_for_the_link(browser, guarded):
    browser.delete_all_cookies()
    browser.get(guarded.url("/"))
    WebDriverWait(browser, WAIT_SECONDS).until(notice_shown)
    assert "/?token=" in browser.find_element(By.ID, "notice").text
    assert browser.get_cookies() == []


def test_the_link_signs_the_browser_in_and_the_token_leaves_the_address_bar(browser, guarded):
    browser.delete_all_cookies()
    browser.get(guarded.url(f"/?token={TOKEN}"))
    assert browser.current_url == guarded.url("/")
    [cookie] = browser.get_cookies()
    assert cookie["name"] == f"velkdaq-token-{guarded.port}" and cookie["httpOnly"] is True
    assert browser.execute_script("return document.cookie;") == ""  # out of reach of page scripts
    wait_for_row(browser, "acquisitions", "Directory", str(guarded.root))
    wait_for_row(browser, "process", "Name")
    assert not notice_shown(browser)

    # The docs page loads the document and can try requests with the same cookie.
    browser.get(guarded.url("/api/"))
    WebDriverWait(browser, WAIT_SECONDS).until(
        lambda driver: len(driver.find_elements(By.CSS_SELECTOR, ".opblock")) >= 20)
    status = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/acq/list').then(r => done(r.status)).catch(e => done(String(e)));")
    assert status == 200
