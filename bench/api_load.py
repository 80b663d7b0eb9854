#!/usr/bin/env python3
"""Load on the control API: 10 local clients send 2,000 PING and 2,000 SEARCH requests in
total against `keepd serve-api`; prints requests per second and the slowest reply, and fails
when any reply is wrong.

    bench/api_load.py [--clients 10] [--pings 2000] [--searches 2000] [--idle 0] [--results] build/keepd/keepd

--idle N first connects N clients that send nothing and stay connected during the load.

Then, for the control API and for the web page (`keepd serve-web`) in turn, it measures admin PING
beside a crowd: --crowd-idle connections (default 1000) that send nothing and --crowd-slow connections
(default 200) that send a request one byte a second, each reconnected when the server drops it at its
read time-out, so the crowd stays whole. --crowd-pings PINGs (default 50, 0.25 s apart, so that the
server's 10-second time-outs fall inside) are timed with the crowd and the same number without it; target: median with the crowd at most 0.1 s.

--results adds a tab-separated line "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import os
import shutil
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_api import free_port, request  # noqa: E402


def web_request(port, token, command):
    body = command.encode()
    head = f"POST /cmd HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {token}\r\nContent-Length: {len(body)}\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head.encode() + body)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


class Crowd:
    """Idle and slow connections to one port, each replaced when the server closes it."""

    def __init__(self, port, idle, slow, idle_part, slow_part):
        self.port, self.idle_part, self.slow_part = port, idle_part, slow_part
        self.idle = [self.connect(idle_part) for _ in range(idle)]
        self.slow = [[self.connect(b""), 0] for _ in range(slow)]
        self.reconnects = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.keep, daemon=True)
        self.thread.start()

    def connect(self, first):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        if first:
            s.sendall(first)
        s.setblocking(False)
        return s

    def closed(self, s):
        try:
            s.recv(4096)  # a reply or the end: the server is done with it
            return True
        except BlockingIOError:
            return False
        except OSError:
            return True

    def keep(self):
        next_byte = time.monotonic()
        while not self.stop.wait(0.05):
            for i, s in enumerate(self.idle):
                if self.closed(s):
                    s.close()
                    self.idle[i] = self.connect(self.idle_part)
                    self.reconnects += 1
            send = time.monotonic() >= next_byte
            if send:
                next_byte += 1.0
            for entry in self.slow:
                if self.closed(entry[0]):
                    entry[0].close()
                    entry[:] = [self.connect(b""), 0]
                    self.reconnects += 1
                elif send and entry[1] < len(self.slow_part):
                    try:
                        entry[0].send(self.slow_part[entry[1]:entry[1] + 1])
                        entry[1] += 1
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.idle + [e[0] for e in self.slow]:
            s.close()


def drain(stream):
    """Reads a server's log in the background, so that its time-out lines never fill the pipe."""
    threading.Thread(target=lambda: [None for _ in stream], daemon=True).start()


def timed_pings(ask, want, count):
    times, wrong = [], []
    for _ in range(count):
        t0 = time.monotonic()
        try:
            got = ask()
        except OSError as e:
            got = repr(e).encode()
        times.append(time.monotonic() - t0)
        if not got.endswith(want):
            wrong.append(got)
        time.sleep(0.25)
    return statistics.median(times), max(times), wrong


def crowd_phase(args, name, port, ask, want, idle_part, slow_part):
    quiet_median, _, wrong = timed_pings(ask, want, args.crowd_pings)
    crowd = Crowd(port, args.crowd_idle, args.crowd_slow, idle_part, slow_part)
    try:
        time.sleep(2)  # the slow ones are under way
        median, slowest, crowd_wrong = timed_pings(ask, want, args.crowd_pings)
    finally:
        crowd.close()
    wrong += crowd_wrong
    print(f"{name}: admin PING median {median * 1000:.1f} ms (slowest {slowest * 1000:.1f} ms) beside "
          f"{args.crowd_idle} idle + {args.crowd_slow} slow connections ({crowd.reconnects} reconnected after "
          f"the server's time-out); {quiet_median * 1000:.1f} ms without them")
    if args.results:
        ratio = median / quiet_median if quiet_median > 0 else float("inf")
        print(f"RESULT\t{name}, admin PING median beside {args.crowd_idle} idle + {args.crowd_slow} slow connections"
              f"\t{median * 1000:.1f} ms\t{quiet_median * 1000:.1f} ms\t{ratio:.2f}\t<= 100 ms"
              f"\t{'yes' if median <= 0.1 and not wrong else 'no'}")
    return wrong


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keepd", nargs="?", default="build/keepd/keepd")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--searches", type=int, default=2000)
    ap.add_argument("--idle", type=int, default=0, help="clients that connect, send nothing and stay")
    ap.add_argument("--crowd-idle", type=int, default=1000, help="idle connections beside the timed PINGs")
    ap.add_argument("--crowd-slow", type=int, default=200, help="connections sending a byte a second")
    ap.add_argument("--crowd-pings", type=int, default=50, help="timed PINGs with and without the crowd")
    ap.add_argument("--results", action="store_true", help="add a RESULT line for bench/run-all")
    args = ap.parse_args()
    # This side holds every connection of the crowd too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.crowd_idle + args.crowd_slow + args.idle + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    keepd, clients = args.keepd, args.clients
    root = tempfile.mkdtemp(prefix="pellor-api-load-")
    try:
        port, web_port = free_port(), free_port()
        cfg = os.path.join(root, "keepd.cfg")
        with open(cfg, "w") as f:
            f.write(f"spool_dir = {root}/spool\narchive_dir = {root}/archive\nmanifest_dir = {root}/integrity\n"
                    f"api_bind = 127.0.0.1:{port}\nweb_bind = 127.0.0.1:{web_port}\n")
        env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
        server = subprocess.Popen([keepd, "serve-api"], env=env, stderr=subprocess.PIPE)
        try:
            if b"control API on" not in server.stderr.readline():
                sys.exit("server did not start")
            drain(server.stderr)
            with open(os.path.join(root, "keys", "api-tokens.tsv")) as f:
                tokens = dict(line.rstrip("\n").split("\t") for line in f)
            work = [("PING", b"OK 1\nrole=auditor\n")] * args.pings + [("SEARCH from:nobody", b"OK 2\nhits=0\ntotal=0\n")] * args.searches
            lock = threading.Lock()
            slowest = [0.0]
            wrong = []

            def client(items):
                for command, want in items:
                    t0 = time.monotonic()
                    try:
                        got = request(port, tokens["auditor"], command)
                    except OSError as e:
                        got = repr(e).encode()
                    dt = time.monotonic() - t0
                    ok = got == want
                    with lock:
                        slowest[0] = max(slowest[0], dt)
                        if not ok:
                            wrong.append((command, got))

            idle = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(args.idle)]
            threads = [threading.Thread(target=client, args=(work[i::clients],)) for i in range(clients)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
            for s in idle:
                s.close()
            print(f"{len(work)} requests from {clients} clients ({args.idle} idle) in {elapsed:.2f} s: "
                  f"{len(work) / elapsed:.0f} requests/s, slowest reply {slowest[0] * 1000:.1f} ms")
            if args.results:
                print(f"RESULT\tcontrol API, {clients} clients, {args.pings} PING + {args.searches} SEARCH\t"
                      f"{len(work) / elapsed:.0f} requests/s, slowest {slowest[0] * 1000:.1f} ms\t-\t-\t"
                      f"every reply correct\t{'no' if wrong else 'yes'}")
            if wrong:
                sys.exit(f"{len(wrong)} wrong replies, first: {wrong[0]!r}")

            admin = tokens["admin"]
            wrong = crowd_phase(args, "control API", port, lambda: request(port, admin, "PING"),
                                b"OK 1\nrole=admin\n", admin.encode()[:7], f"{admin}\nPING\n".encode())
            web = subprocess.Popen([keepd, "serve-web"], env=env, stderr=subprocess.PIPE)
            try:
                if b"admin web UI on" not in web.stderr.readline():
                    sys.exit("web server did not start")
                drain(web.stderr)
                wrong += crowd_phase(args, "web page", web_port, lambda: web_request(web_port, admin, "PING"),
                                     b'{"ok":true,"lines":["role=admin"]}', b"GET / HTT",
                                     b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            finally:
                web.kill()
                web.wait()
            if wrong:
                sys.exit(f"{len(wrong)} wrong PING replies beside the crowd, first: {wrong[0]!r}")
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
