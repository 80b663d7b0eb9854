"""Runs `keepd serve-api` / `keepd serve-web` in the background for a test and talks to it."""
import os
import queue
import re
import socket
import subprocess
import threading
import time

from harness import KEEPD, WAIT


class ServerProcess:
    """A keepd server command with its standard error collected line by line."""

    def __init__(self, inst, command, descriptors=None):
        """`descriptors`: the server's limit of open descriptors (POSIX only), one number for the soft and
        the hard limit alike or a pair (soft, hard)."""
        def limit():
            import resource
            soft, hard = descriptors if isinstance(descriptors, tuple) else (descriptors, descriptors)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        self.proc = subprocess.Popen([KEEPD, command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=inst.env(),
                                     preexec_fn=limit if descriptors else None)
        self.lines = queue.Queue()
        self.err_seen = []
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()

    def _read_err(self):
        for line in self.proc.stderr:
            self.lines.put(line)

    def wait_line(self, needle, timeout=WAIT):
        """The first standard-error line holding `needle`; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.err_seen:
                if needle in line:
                    self.err_seen.remove(line)
                    return line
            left = deadline - time.monotonic()
            if left <= 0 or (not self._reader.is_alive() and self.lines.empty()):
                raise AssertionError(f"no line with {needle!r}; status {self.proc.poll()}; seen {self.err_seen!r}")
            try:
                self.err_seen.append(self.lines.get(timeout=min(left, 0.5)))
            except queue.Empty:
                pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


def start_server(test, inst, command, start_needle, descriptors=None):
    server = ServerProcess(inst, command, descriptors)
    test.addCleanup(server.stop)
    server.wait_line(start_needle)
    return server


def exchange(host, port, data, timeout=WAIT, shut_write=True, source=None):
    """Sends `data`, then reads until the server closes; returns the bytes received."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        try:
            s.sendall(data)
            if shut_write:
                s.shutdown(socket.SHUT_WR)
        except OSError:  # the server may close first (limits); what it sent still counts
            pass
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


# What a command answers when a lock stayed taken for the whole wait; it did nothing then.
LOCK_TIMED_OUT = re.compile(r"^ERR .*: held by another process \(waited \d+ s\)\n$")


def control_request(port, token, command, attempts=5):
    """The control API's reply to one command, as text. A reply that the lock stayed taken is
    asked again: a run loop checking every second on a loaded machine can hold it that long."""
    for _ in range(attempts):
        reply = exchange("127.0.0.1", port, f"{token}\n{command}\n".encode()).decode()
        if not LOCK_TIMED_OUT.match(reply):
            break
    return reply


def local_non_loopback_address():
    """An IPv4 address of this machine outside 127.0.0.0/8, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent; this only picks the outgoing address
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


def read_tokens(inst):
    path = inst.settings.get("token_file", os.path.join(inst.keys, "api-tokens.tsv"))
    with open(path, encoding="utf-8") as f:
        pairs = dict(line.rstrip("\n").split("\t", 1) for line in f)
    return pairs["admin"], pairs["auditor"]


class IdleAndSlowClients:
    """`count` connections that send nothing after `idle_part` and `count` that send `slow_part` one
    byte at a time, a byte to each every 0.2 s, none of them ever a whole request. Use as a context."""

    def __init__(self, port, count, idle_part, slow_part):
        self.port, self.count, self.idle_part, self.slow_part = port, count, idle_part, slow_part
        self.idle, self.slow = [], []
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        for _ in range(self.count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            s.sendall(self.idle_part)
            self.idle.append(s)
            self.slow.append(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT))
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()
        return self

    def _trickle(self):
        sent = 0
        while sent < len(self.slow_part) and not self._stop.wait(0.2):
            for s in self.slow:
                try:
                    s.sendall(self.slow_part[sent:sent + 1])
                except OSError:
                    pass  # dropped by the server; still_connected says so
            sent += 1

    def still_connected(self):
        """How many of the connections the server has neither closed nor answered."""
        alive = 0
        for s in self.idle + self.slow:
            s.setblocking(False)
            try:
                s.recv(100)
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
            finally:
                s.setblocking(True)
        return alive

    def __exit__(self, *exc):
        self._stop.set()
        if self._thread:
            self._thread.join()
        for s in self.idle + self.slow:
            s.close()
