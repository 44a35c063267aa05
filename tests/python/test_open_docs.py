"""`python -m velkdaq_core --open-docs` opens the documentation page in the browser that $BROWSER names;
without the flag nothing is opened."""

import os
import signal
import subprocess
import sys
import time

import pytest

from server_fixtures import free_port


def run_command_line_server(tmp_path, *flags):
    """Starts the command-line server with a stand-in browser that writes down the address it was given,
    waits until it listens, stops it with Ctrl-C and returns where the browser would have written."""
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text(f'#!/bin/sh\nprintf %s "$1" > {opened}.part && mv {opened}.part {opened}\n')
    browser.chmod(0o755)
    port = free_port()
    env = dict(os.environ, BROWSER=str(browser), XDG_DATA_HOME=str(tmp_path / "data"))
    process = subprocess.Popen([sys.executable, "-m", "velkdaq_core", "--port", str(port), "--output",
                                str(tmp_path / "acq"), *flags], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    try:
        # Log lines come first; the server prints its address once it runs.
        for line in process.stdout:
            if "listening" in line:
                break
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0, output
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
