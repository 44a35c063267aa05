"""Runs the hardware server until it is shut down (PUT /server/shutdown, Ctrl-C or SIGTERM):
python -m velkdaq_core [--host H] [--port P] [--output DIR] [--open-docs] [--token T | --token-file F | --no-token]
[--allow-host NAME ...]

On a loopback address no token is needed: only this machine reaches the server, and requests whose Host
header names another site are refused. On any other address a token is generated unless one is given,
and the panel link that carries it is printed once."""

import argparse
import ipaddress
import os
import secrets
import signal
import socket
import sys
from pathlib import Path

from velkdaq_core import Server, open_docs

PROG = "python -m velkdaq_core"


class StartFailure(Exception):
    """A reason the server cannot start, shown as one line."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address or host name to listen on")
    parser.add_argument("--port", type=int, default=8000, help="TCP port to listen on (0: any free port)")
    parser.add_argument("--output", default="./acquisitions", help="directory that holds the acquisitions")
    parser.add_argument("--open-docs", action="store_true",
                        help="open the API documentation page in the default web browser once the server runs")
    tokens = parser.add_mutually_exclusive_group()
    tokens.add_argument("--token", help="token every client must present")
    tokens.add_argument("--token-file", help="file whose first line is the token")
    tokens.add_argument("--no-token", action="store_true",
                        help="serve a non-loopback address without a token (anyone who reaches it may use it)")
    parser.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                        help="a further name clients may use in the Host header (repeatable)")
    return parser.parse_args(argv)


def resolve_host(host):
    """The IP address to listen on for `host` (an address, bracketed or not, or a name)."""
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        return ipaddress.ip_address(bare)
    except ValueError:
        pass
    try:
        found = socket.getaddrinfo(bare, None, type=socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        raise StartFailure(f"cannot resolve the host {host!r}: {error}") from None
    return ipaddress.ip_address(found[0][4][0].split("%")[0])


def socket_host(address):
    return f"[{address}]" if address.version == 6 else str(address)


def url_host(address, port):
    return f"{socket_host(address)}:{port}"


def prepare_output(output):
    try:
        os.makedirs(output, exist_ok=True)
    except FileExistsError:
        raise StartFailure(f"the output {output!r} is not a directory") from None
    except OSError as error:
        raise StartFailure(f"cannot create the output directory {output!r}: {error.strerror}") from None


def read_token_file(path):
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeError) as error:
        raise StartFailure(f"cannot read the token file {path!r}: {error}") from None
    if not lines or not lines[0].strip():
        raise StartFailure(f"the token file {path!r} is empty")
    return lines[0].strip()


def token_directory():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    return Path(data) / "Velk Labs" / "runtime"


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_token_files(directory, port):
    """A server that was killed leaves its token file behind: one for this port, or of a process that is
    gone, is replaced now."""
    for path in directory.glob("server-*-*.token"):
        try:
            file_port, pid = (int(part) for part in path.stem.split("-")[1:3])
        except ValueError:
            continue
        if file_port == port or not process_alive(pid):
            path.unlink(missing_ok=True)


def write_token_file(token, port):
    """Writes a generated token where only this user can read it; returns the file's path."""
    directory = token_directory()
    directory.mkdir(parents=True, exist_ok=True, mode=0o700)
    os.chmod(directory, 0o700)
    remove_stale_token_files(directory, port)
    path = directory / f"server-{port}-{os.getpid()}.token"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write(token + "\n")
    return path


def choose_token(args, address):
    """The token to serve with and whether it was generated here."""
    if args.token is not None:
        return args.token, False
    if args.token_file is not None:
        return read_token_file(args.token_file), False
    if args.no_token or address.is_loopback:
        if args.no_token and not address.is_loopback:
            print(f"velkdaq_core: WARNING: serving {address} without a token: anyone who reaches this port can "
                  "drive the board and delete acquisitions", file=sys.stderr, flush=True)
        return None, False
    return secrets.token_urlsafe(32), True


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def run(args):
    address = resolve_host(args.host)
    prepare_output(args.output)
    token, generated = choose_token(args, address)
    allowed = list(args.allow_host)
    link_host = socket_host(address)
    if address.is_unspecified:
        # Reached from another desk by this machine's name: the name is this server's own.
        name = socket.gethostname()
        allowed += [name, socket.getfqdn()]
        link_host = name
    try:
        server = Server((socket_host(address), args.port), args.output, token=token, allowed_hosts=allowed)
    except (TypeError, ValueError) as error:
        raise StartFailure(str(error)) from None
    if args.token is not None:
        print("velkdaq_core: WARNING: --token shows the token to every user of this machine in the process "
              "list; --token-file PATH keeps it in a file only you can read", file=sys.stderr, flush=True)
    try:
        server.start()
    except (OSError, TimeoutError) as error:
        raise StartFailure(f"could not start the server on {url_host(address, args.port)}: "
                           f"{getattr(error, 'strerror', None) or error}") from None
    token_path = None
    try:
        port = server.address[1]
        if args.open_docs:
            try:
                open_docs((socket_host(address), port))
            except OSError as error:
                print(f"velkdaq_core: {error}", file=sys.stderr)
                return 1
        if generated:
            token_path = write_token_file(token, port)
            print(f"velkdaq_core token written to {token_path}", flush=True)
            print(f"velkdaq_core panel: http://{link_host}:{port}/?token={token}", flush=True)
        # Printed last: whoever waits for this line finds everything above done.
        print(f"velkdaq_core listening on http://{url_host(address, port)}/ (acquisitions in {args.output}); "
              "Ctrl-C stops it", flush=True)
        server.wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
        if token_path is not None:
            token_path.unlink(missing_ok=True)
    return 0


def main(argv=None) -> int:
    args = parse_arguments(argv)
    # A terminate signal ends the server like Ctrl-C. When the shell started this process with SIGINT
    # ignored (`nohup ... &`), Python raises nothing on Ctrl-C, but the server's own handler stops it and
    # `wait` returns.
    signal.signal(signal.SIGTERM, raise_interrupt)
    try:
        return run(args)
    except StartFailure as failure:
        print(f"velkdaq_core: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
