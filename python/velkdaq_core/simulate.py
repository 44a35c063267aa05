"""A simulated board on UDP: it sends decodable events of a supported model to the receiver address and
answers register reads on its own (board) address.

python -m velkdaq_core.simulate --model M --to HOST:PORT [--count N] [--rate R] [--board HOST:PORT]
                                [--spectrum S] [--seed N]

Every datagram begins with a 16-byte header. The events are sent as one stream cut into datagrams of at
most 1400 bytes after the header, so an event may straddle datagrams and a datagram may hold several.
Commands it understands (anything else is ignored):
  read   AD xx II II RR RR   answered with AD 00 00 00 II II VV VV CA FE: the id II II, the value of
                             register RR RR (0 until written)
  write  AC 00 RR RR VV VV   sets register RR RR to VV VV; no answer
Answers go out between events, never inside one. Ctrl-C or SIGTERM stops it."""

import argparse
import ipaddress
import json
import signal
import socket
import sys
import threading
import time

from velkdaq_core.simulated_events import ANSWER_STOP, MODELS, EventSource, Pulses, Spectrum

HEADER = bytes(16)
DATAGRAM_PAYLOAD = 1400
READ, WRITE = 0xAD, 0xAC


def socket_address(text):
    """("host", port) of "HOST:PORT", the host an IP address (IPv6 in brackets); ValueError otherwise."""
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"{text!r} is not HOST:PORT")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
        if ipaddress.ip_address(host).version != 6:
            raise ValueError(f"{text!r}: only an IPv6 address goes in brackets")
    elif ipaddress.ip_address(host).version != 4:
        raise ValueError(f"{text!r}: an IPv6 address goes in brackets")
    return host, int(port)


def address_text(address):
    host, port = address[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def answer_to(command, registers):
    """The answer to a framed read, or None for any other command (a write is applied here)."""
    if len(command) >= 6 and command[0] == READ:
        value = registers.get(int.from_bytes(command[4:6], "big"), 0)
        return bytes([READ, 0, 0, 0, command[2], command[3]]) + value.to_bytes(2, "big") + bytes.fromhex(ANSWER_STOP)
    if len(command) >= 6 and command[0] == WRITE:
        registers[int.from_bytes(command[2:4], "big")] = int.from_bytes(command[4:6], "big")
    return None


class SimulatedBoard:
    """A board on `board` (default: any free port of 127.0.0.1) sending `model` events to `to`. Use it in a
    `with` block or call `close`. `registers` is the board's register table, shared with the caller."""

    def __init__(self, model, to, board="127.0.0.1:0", pulses=Pulses(), seed=0, registers=None):
        self.source = EventSource(model, pulses, seed)
        self.to = socket_address(to)
        bind = socket_address(board)
        family = socket.AF_INET6 if ":" in bind[0] else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            self.sock.bind(bind)
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.05)
        self.address = address_text(self.sock.getsockname())
        self.registers = {} if registers is None else registers
        self.reads_answered = 0
        self.events_sent = 0
        # Batches of events and answers go out one at a time, so an answer never lands inside an event.
        self._sending = threading.Lock()
        self._running = True
        self._listener = threading.Thread(target=self._answer_commands, name="simulated-board", daemon=True)
        self._listener.start()

    @property
    def model(self):
        return self.source.model

    def _answer_commands(self):
        while self._running:
            try:
                command, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = answer_to(command, self.registers)
            if answer is not None:
                self._send_stream(answer)
                self.reads_answered += 1

    def send_events(self, events, rate, group=10):
        """Sends `events` made beforehand (`source.take`), `rate` a second in groups of `group`: a pace
        that making them on the way could not keep."""
        started = time.monotonic()
        for at in range(0, len(events), group):
            pause = started + at / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            self._send_stream(b"".join(e.raw for e in events[at:at + group]))
            self.events_sent += len(events[at:at + group])
        return events

    def _send_stream(self, stream):
        with self._sending:
            for at in range(0, len(stream), DATAGRAM_PAYLOAD):
                self.sock.sendto(HEADER + stream[at:at + DATAGRAM_PAYLOAD], self.to)

    def send(self, count, rate=None, stop=None, keep=True):
        """Sends `count` events (None: until `stop` is set), `rate` a second (None: as fast as the socket
        takes them, in batches of 16); returns them when `keep`, else an empty list."""
        sent, started = [], time.monotonic()
        done = 0
        while (count is None or done < count) and not (stop is not None and stop.is_set()):
            if rate:
                due = int((time.monotonic() - started) * rate) + 1
                wanted = due - done if count is None else min(count, due) - done
            else:
                wanted = 16 if count is None else min(16, count - done)
            if wanted > 0:
                batch = self.source.take(wanted)
                self._send_stream(b"".join(e.raw for e in batch))
                done += wanted
                self.events_sent += wanted
                if keep:
                    sent.extend(batch)
            if rate:
                pause = started + done / rate - time.monotonic()
                if stop is not None:
                    stop.wait(max(0.0, pause))
                elif pause > 0:
                    time.sleep(pause)
        return sent

    def close(self):
        self._running = False
        self._listener.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def spectrum_argument(text):
    try:
        return Spectrum.parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m velkdaq_core.simulate", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True, choices=list(MODELS), help="the board model to simulate")
    parser.add_argument("--to", required=True, metavar="HOST:PORT",
                        help="where to send the events: the server's receiver address")
    parser.add_argument("--count", type=int, default=None, help="events to send (default: until Ctrl-C)")
    parser.add_argument("--rate", type=float, default=100.0, help="events a second (default 100; 0: unpaced)")
    parser.add_argument("--board", default="127.0.0.1:5000", metavar="HOST:PORT",
                        help="the board's own address, where it takes commands (default 127.0.0.1:5000)")
    parser.add_argument("--spectrum", default="gauss:1500:100", type=spectrum_argument,
                        help="pulse heights: gauss:MEAN:SIGMA, exp:MEAN or flat:LOW:HIGH (default gauss:1500:100)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the event generator")
    args = parser.parse_args(argv)
    for option in ("to", "board"):
        try:
            socket_address(getattr(args, option))
        except ValueError as error:
            parser.error(f"--{option}: {error}")
    if args.count is not None and args.count < 0 or args.rate < 0:
        parser.error("--count and --rate cannot be negative")
    return args


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    args = parse_arguments(argv)
    # A terminate signal stops the board like Ctrl-C (which a shell's background job ignores).
    signal.signal(signal.SIGTERM, raise_interrupt)
    try:
        board = SimulatedBoard(args.model, args.to, args.board, Pulses(spectrum=args.spectrum), args.seed)
    except OSError as error:
        print(f"simulate: cannot take the board address {args.board}: {error.strerror}", file=sys.stderr)
        return 1
    model = board.model
    print(f"simulated {model.name} board at {board.address} sending to {address_text(board.to)}", flush=True)
    print(f"data format: {json.dumps(model.data_format)}", flush=True)
    print(f"params: {json.dumps(model.params)}", flush=True)
    stop = threading.Event()
    try:
        board.send(args.count, args.rate or None, stop, keep=False)
        print(f"sent {board.events_sent} events; answering register reads until Ctrl-C", flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        stop.set()
    finally:
        board.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
