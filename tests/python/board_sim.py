"""Simulated boards on loopback for the server tests and benchmarks: a UDP board that answers framed
read commands and sends events, and the far end of a pseudo-terminal."""

import os
import random
import socket
import threading

HEADER = bytes(range(16))  # every datagram from the board begins with 16 header bytes
ANSWER_STOP = b"\xca\xfe"
EVENT_STOP = b"\xfa\xce\xfa\xce"
DATA_FORMAT = "/server/data-format?model=brevanv3&events=facefACE&answers=cafe"


def answer_for(command):
    """The board's answer to a framed read: its marker, the command id in bytes 4 and 5, the two bytes
    after the id as the register value, the answer stop word."""
    return bytes([0xAD, 0, 0, 0, command[2], command[3]]) + command[4:6].ljust(2, b"\0") + ANSWER_STOP


def event_bytes(n, size=1024):
    """Event n: `size` bytes in all, none of them a stop word's first byte, ending in the event stop word."""
    rng = random.Random(n)
    allowed = [b for b in range(256) if b not in (0xFA, 0xCA)]
    body = bytes(rng.choice(allowed) for _ in range(size - len(EVENT_STOP) - 4))
    return n.to_bytes(4, "little").replace(b"\xfa", b"\x00").replace(b"\xca", b"\x00") + body + EVENT_STOP


class UdpBoard:
    """A board on 127.0.0.1: records every command, answers framed reads (each in its own datagram), in
    order or, with `shuffle_batch`, in a shuffled order once that many reads have come."""

    def __init__(self, answering=True, shuffle_batch=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.answering = answering
        self.shuffle_batch = shuffle_batch
        self.commands = []
        self.peer = None
        self._pending = []
        self._seen = threading.Condition()
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while self._running:
            try:
                command, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._seen:
                self.peer = peer
                self.commands.append(command)
                self._seen.notify_all()
            if not (self.answering and len(command) >= 4 and command[0] == 0xAD):
                continue
            self._pending.append(answer_for(command))
            if len(self._pending) >= max(1, self.shuffle_batch):
                random.Random(len(self.commands)).shuffle(self._pending)
                for answer in self._pending:
                    self.sock.sendto(HEADER + answer, peer)
                self._pending = []

    def wait_for_commands(self, count, timeout=5.0):
        with self._seen:
            self._seen.wait_for(lambda: len(self.commands) >= count, timeout)
            return list(self.commands)

    def send(self, payload, to):
        """One datagram of header and `payload` to the receiver address "host:port"."""
        host, port = to.rsplit(":", 1)
        self.sock.sendto(HEADER + payload, (host, int(port)))

    def send_datagram(self, datagram, to):
        host, port = to.rsplit(":", 1)
        self.sock.sendto(datagram, (host, int(port)))

    def close(self):
        self._running = False
        self._thread.join()
        self.sock.close()


class PtyBoard:
    """The far end of a pseudo-terminal: the server opens `port`, the test reads and writes `master`."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.port = os.ttyname(slave)
        self._slave = slave

    def read_exactly(self, count, timeout=5.0):
        import select

        data = b""
        while len(data) < count:
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                break
            data += os.read(self.master, count - len(data))
        return data

    def write(self, data):
        os.write(self.master, data)

    def hang_up(self):
        """Closes both ends held here: the server's side then reads a hang-up."""
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    close = hang_up
