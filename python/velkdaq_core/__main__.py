"""Runs the hardware server until Ctrl-C: python -m velkdaq_core [--host H] [--port P] [--output DIR] [--open-docs]."""

import argparse
import os
import sys
import time

from velkdaq_core import Server, open_docs


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velkdaq_core", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="IP address to listen on (IPv6 in brackets)")
    parser.add_argument("--port", type=int, default=8000, help="TCP port to listen on")
    parser.add_argument("--output", default="./acquisitions", help="directory that holds the acquisitions")
    parser.add_argument("--open-docs", action="store_true",
                        help="open the API documentation page in the default web browser once the server runs")
    args = parser.parse_args(argv)

    os.makedirs(args.output, exist_ok=True)
    server = Server((args.host, args.port), args.output)
    # Ctrl-C, wherever it lands (even while `start` still probes the new server), stops the server and
    # ends the process cleanly.
    try:
        try:
            server.start()
        except (OSError, TimeoutError) as error:
            print(f"velkdaq_core: could not start the server on {args.host}:{args.port}: {error}", file=sys.stderr)
            return 1
        if args.open_docs:
            try:
                open_docs((args.host, args.port))
            except OSError as error:
                print(f"velkdaq_core: {error}", file=sys.stderr)
                return 1
        print(f"velkdaq_core listening on http://{args.host}:{args.port}/ (acquisitions in {args.output}); "
              "Ctrl-C stops it", flush=True)
        # The server runs in the background until Ctrl-C; nothing here polls it, so no passing failure of
        # a probe can end the process.
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
