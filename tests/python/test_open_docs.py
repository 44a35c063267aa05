"""`python -m velkdaq_core --open-docs` opens the documentation page in the browser that $BROWSER names;
without the flag nothing is opened."""

import time

import pytest

from server_fixtures import free_port, interrupt_command_line, start_command_line


def run_command_line_server(tmp_path, *flags):
    """Runs the command-line server with a stand-in browser that writes down the address it was given,
    stops it with Ctrl-C once it listens, and returns its port and where the browser would have written."""
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text(f'#!/bin/sh\nprintf %s "$1" > {opened}.part && mv {opened}.part {opened}\n')
    browser.chmod(0o755)
    process, port = start_command_line(tmp_path, *flags, env={"BROWSER": str(browser)})
    code, output = interrupt_command_line(process)
    assert code == 0, output
    return port, opened


def test_the_flag_opens_the_documentation_page(tmp_path):
    port, opened = run_command_line_server(tmp_path, "--open-docs")
    # The stand-in browser runs on its own; bounded wait for its file.
    for _ in range(200):
        if opened.exists():
            break
        time.sleep(0.05)
    assert opened.read_text() == f"http://127.0.0.1:{port}/api"


def test_without_the_flag_no_browser_is_opened(tmp_path):
    _, opened = run_command_line_server(tmp_path)
    assert not opened.exists()


def test_a_browser_that_cannot_start_is_an_os_error(monkeypatch):
    import velkdaq_core

    monkeypatch.setenv("BROWSER", "/nonexistent/browser")
    with pytest.raises(OSError, match="/api"):
        velkdaq_core.open_docs(("127.0.0.1", free_port()))
