"""A client of the hardware server's HTTP API: Python values in and out over one keep-alive connection,
and every failure raised as a `ServerError` that carries the server's error kind, message and detail.

It is built on the standard library's http.client, so the package needs nothing more for it: one
connection is kept and reused, and opened again when the server has closed it between requests."""

import base64
import contextlib
import http.client
import json
import time
import urllib.parse

import yaml

# The server's failure kinds, indexed by their error_id.
KINDS = ("Unknown", "InvalidArguments", "InvalidConnectionType", "ConfigureConnectionFailed", "NoConnection",
         "OpenConnectionFailed", "DisconnectFailed", "AlreadyExists", "InvalidAcquisitionName",
         "NoSuchAcquisition", "EventIndexOutOfBounds", "EventReadFailed", "WorkersNotStarted",
         "ResponseTimeout", "HostNotAllowed", "CrossSiteRequest", "Unauthorized", "TooManyFailedAttempts",
         "TooManyLiveStreams")

# A reused connection the server closed while it was idle fails on its next request in one of these ways
# before the request was read; the request is then sent once more on a new connection.
STALE_CONNECTION = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError)
MAX_STREAM_LINE = 1 << 24


class _MetadataDumper(yaml.SafeDumper):
    """The safe writer, with bytes as quoted base64 text rather than a block: the server's YAML reader
    takes no tagged block of text as an item of a list."""


_MetadataDumper.add_representer(bytes, lambda dumper, data: dumper.represent_scalar(
    "tag:yaml.org,2002:binary", base64.encodebytes(data).decode("ascii"), style='"'))


class ServerError(Exception):
    """A request the server refused. `kind` names the failure (for example "NoConnection"; None when the
    server's HTTP layer refused the request before any route saw it, as for a malformed query), `error_id`
    is its number, `message` its text, `detail` what the server adds about this case (or None), `status`
    the HTTP status."""

    def __init__(self, status, message, error_id=None, detail=None):
        self.status = status
        self.error_id = error_id
        self.kind = None if error_id is None else (KINDS[error_id] if error_id < len(KINDS) else "Unknown")
        self.message = message
        self.detail = detail
        super().__init__(status, message, error_id, detail)

    def __str__(self):
        text = f"{self.kind or 'HTTP ' + str(self.status)}: {self.message}"
        return f"{text} ({self.detail})" if self.detail else text


def error_from(status, body):
    try:
        document = json.loads(body)
    except ValueError:
        document = None
    if isinstance(document, dict) and isinstance(document.get("error_id"), int):
        detail = document.get("detail")
        return ServerError(status, str(document.get("message", "")), document["error_id"],
                           None if detail is None else str(detail))
    return ServerError(status, body.decode("utf-8", "replace").strip() or http.client.responses.get(status, ""))


def hex_text(package):
    """A command or stop word as the API's hexadecimal text: bytes, or text that already is hexadecimal."""
    if isinstance(package, (bytes, bytearray, memoryview)):
        return bytes(package).hex()
    bytes.fromhex(package)  # refuses what is not hexadecimal before it is sent
    return package


def query_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def is_rollover_of(output, name):
    """Whether `output` is one of the runs that a run `name` with rollover goes on in."""
    return output is not None and output.startswith(name + "-") and output[len(name) + 1:].isdigit()


class Client:
    """`Client("http://127.0.0.1:8000", token=None)`: a client of one server. `timeout` bounds each request
    in seconds. Use it in a `with` block or call `close`."""

    def __init__(self, url, token=None, timeout=10.0):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"{url!r} is not an http:// or https:// address")
        self._scheme, self._netloc = parts.scheme, parts.netloc
        self._base = parts.path.rstrip("/")
        self._headers = {"Authorization": f"Bearer {token}"} if token else {}
        self.timeout = timeout
        self._connection = None

    def _connect(self):
        kind = http.client.HTTPSConnection if self._scheme == "https" else http.client.HTTPConnection
        return kind(self._netloc, timeout=self.timeout)

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _target(self, path, query):
        pairs = {k: query_value(v) for k, v in (query or {}).items() if v is not None}
        return self._base + path + ("?" + urllib.parse.urlencode(pairs) if pairs else "")

    def _request(self, method, path, query=None, body=None):
        """The response's status and body; a JSON-able `body` is sent as JSON."""
        headers = dict(self._headers)
        payload = None
        if body is not None:
            payload = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        target = self._target(path, query)
        for attempt in (0, 1):
            reused = self._connection is not None
            if not reused:
                self._connection = self._connect()
            try:
                self._connection.request(method, target, body=payload, headers=headers)
                response = self._connection.getresponse()
                data = response.read()
            except STALE_CONNECTION:
                self.close()
                if reused and attempt == 0:
                    continue
                raise
            except BaseException:
                self.close()
                raise
            if response.will_close:
                self.close()
            return response.status, data

    def _call(self, method, path, query=None, body=None):
        status, data = self._request(method, path, query, body)
        if status >= 400:
            raise error_from(status, data)
        return json.loads(data) if data else None

    # The board link.
    def connect_udp(self, board, receiver):
        """Opens a UDP link: `board` the board's "HOST:PORT", `receiver` the local "HOST:PORT" it sends to."""
        self._call("PUT", "/connection/udp", {"board": board, "receiver": receiver})

    def connect_serial(self, port=None, baud_rate=None, rts_cts=None, timeout_ms=None):
        """Opens `port` (if given), then applies the settings given to the open serial link."""
        self._call("PUT", "/connection/serial", {"port": port, "baud_rate": baud_rate,
                                                 "rts_cts": None if rts_cts is None else int(bool(rts_cts)),
                                                 "timeout_ms": timeout_ms})

    def connect_d2xx(self, serial_number=None, baud_rate=None, rts_cts=None, read_timeout_ms=None,
                     write_timeout_ms=None):
        """Opens the D2XX device `serial_number` (if given), then applies the settings given; the two
        time-outs go together."""
        self._call("PUT", "/connection/d2xx", {"serial_number": serial_number, "baud_rate": baud_rate,
                                               "rts_cts": None if rts_cts is None else int(bool(rts_cts)),
                                               "read_timeout_ms": read_timeout_ms,
                                               "write_timeout_ms": write_timeout_ms})

    def disconnect(self):
        self._call("PUT", "/connection/disconnect")

    def set_data_format(self, model, events, answers):
        """The board model and the stop words that end its events and its answers (bytes or hex text)."""
        self._call("PUT", "/server/data-format", {"model": model, "events": hex_text(events),
                                                  "answers": hex_text(answers)})

    # Commands to the board.
    def write(self, commands):
        """Sends commands that get no answer (bytes or hex text each), in order."""
        self._call("PUT", "/board/raw", body={"packages": [hex_text(c) for c in commands]})

    def read_registers(self, commands):
        """Sends read commands and returns the board's answers, as bytes, in the commands' order."""
        answers = self._call("GET", "/board/raw", body={"packages": [hex_text(c) for c in commands]})
        return [bytes.fromhex(a) for a in answers["packages"]]

    # Acquisitions and runs.
    def acquisitions(self):
        """The names of the acquisitions in the server's output directory."""
        return self._call("GET", "/acq/list")["acquisitions"]

    def create(self, name, params, registers=None):
        """Creates the acquisition `name`: `params` holds the board model and its geometry ("model",
        "channels", "windows", "samples", and any further decoding keys), `registers` the board's settings
        to keep with it."""
        metadata = yaml.dump({"params": dict(params), "registers": dict(registers or {})},
                             Dumper=_MetadataDumper, sort_keys=False)
        self._call("POST", "/acq", {"name": name}, body={"metadata": metadata})

    def output(self):
        """The name of the acquisition being recorded into, or None."""
        return self._call("GET", "/acq/output")["name"]

    def set_output(self, name=None, operator=None, comment=None, max_events=None, max_bytes=None,
                   max_seconds=None, rollover=None):
        """Records into `name` from now on; None ends the recording. `operator` and `comment` go into the
        run's record; at `max_events` events, `max_bytes` stored bytes or after `max_seconds` the run
        ends or, with `rollover`, goes on in the next run (`NAME-001`, `NAME-002`, ...)."""
        self._call("PUT", "/acq/output", {"name": name, "operator": operator, "comment": comment,
                                          "max_events": max_events, "max_bytes": max_bytes,
                                          "max_seconds": max_seconds, "rollover": rollover})

    def runs(self):
        """The run records of the server's output directory, by run number (see `velkacq`'s `run_info`)."""
        return self._call("GET", "/acq/runs")["runs"]

    @contextlib.contextmanager
    def run(self, name, params, registers=None, operator=None, comment=None, max_events=None, max_bytes=None,
            max_seconds=None, rollover=None):
        """Creates the acquisition `name`, records into it for the `with` block and ends the recording when
        the block ends, also by an exception; yields the name. The recording is ended only while it is
        still this run's: if the output was changed meanwhile, it is left as it is. `operator`, `comment`
        and the limits are those of `set_output`; `rollover` is True by default when a limit is given,
        and the recording is then ended while its output is any of this run's names."""
        limited = any(limit is not None for limit in (max_events, max_bytes, max_seconds))
        if rollover is None and limited:
            rollover = True
        self.create(name, params, registers)
        self.set_output(name, operator, comment, max_events, max_bytes, max_seconds, rollover)
        try:
            yield name
        finally:
            output = self.output()
            if output == name or (rollover and is_rollover_of(output, name)):
                self.set_output(None)

    # Watching the server.
    def status(self):
        """The recording's status: output, events and bytes stored with their rates, data format, link,
        losses, the last errors, storage."""
        return self._call("GET", "/server/status")

    def history(self, seconds=600):
        """The recording second by second over the last `seconds` (at most a day): a list of samples,
        oldest first, each with `time` (seconds since 1970, UTC), `events` and `bytes` stored in that
        second, `lost` by cause in that second, `free_bytes` and the `warnings` raised."""
        return self._call("GET", "/server/history", query={"seconds": seconds})["samples"]

    def watch(self, waveforms=0, count=None, seconds=None):
        """The live stream as (event, data) pairs: "status" once a second and, with `waveforms` from 1 to
        20, "waveform" with the latest stored event up to that many times a second. It ends after `count`
        pairs or `seconds`, whichever comes first (neither: when the loop is left); leaving the loop or
        closing the iterator closes the stream's connection. It runs on a connection of its own; a stream
        silent for `timeout` seconds raises TimeoutError."""
        connection, response = self._connect(), None
        deadline = None if seconds is None else time.monotonic() + seconds
        try:
            connection.request("GET", self._target("/server/events", {"waveforms": waveforms or None}),
                               headers=dict(self._headers, Accept="text/event-stream"))
            response = connection.getresponse()
            if response.status >= 400:
                raise error_from(response.status, response.read())
            yielded, event, data = 0, None, []
            while (count is None or yielded < count) and (deadline is None or time.monotonic() < deadline):
                line = response.readline(MAX_STREAM_LINE)
                if not line:
                    return
                if not line.endswith(b"\n"):
                    raise ServerError(response.status, "a line of the live stream is too long")
                line = line.rstrip(b"\r\n").decode()
                if line.startswith("event:"):
                    event = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip())
                elif not line and event is not None:
                    yield event, json.loads("\n".join(data))
                    yielded, event, data = yielded + 1, None, []
        finally:
            # A stream the server ends with the connection belongs to the response, not the connection.
            if response is not None:
                response.close()
            connection.close()
