#!/usr/bin/env python3
"""Load on the control API: 10 local clients send 2,000 PING and 2,000 SEARCH requests in
total against `keepd serve-api`; prints requests per second and the slowest reply, and fails
when any reply is wrong.

    bench/api_load.py build/keepd/keepd
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 10
PINGS = 2000
SEARCHES = 2000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, token, command):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"{token}\n{command}\n".encode())
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def main():
    keepd = sys.argv[1] if len(sys.argv) > 1 else "build/keepd/keepd"
    root = tempfile.mkdtemp(prefix="pellor-api-load-")
    try:
        port = free_port()
        cfg = os.path.join(root, "keepd.cfg")
        with open(cfg, "w") as f:
            f.write(f"spool_dir = {root}/spool\narchive_dir = {root}/archive\nmanifest_dir = {root}/integrity\n"
                    f"api_bind = 127.0.0.1:{port}\nweb_bind = off\n")
        env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
        server = subprocess.Popen([keepd, "serve-api"], env=env, stderr=subprocess.PIPE)
        try:
            if b"control API on" not in server.stderr.readline():
                sys.exit("server did not start")
            with open(os.path.join(root, "keys", "api-tokens.tsv")) as f:
                tokens = dict(line.rstrip("\n").split("\t") for line in f)
            work = [("PING", b"OK 1\nrole=auditor\n")] * PINGS + [("SEARCH from:nobody", b"OK 1\nhits=0\n")] * SEARCHES
            lock = threading.Lock()
            slowest = [0.0]
            wrong = []

            def client(items):
                for command, want in items:
                    t0 = time.monotonic()
                    got = request(port, tokens["auditor"], command)
                    dt = time.monotonic() - t0
                    ok = got == want
                    with lock:
                        slowest[0] = max(slowest[0], dt)
                        if not ok:
                            wrong.append((command, got))

            threads = [threading.Thread(target=client, args=(work[i::CLIENTS],)) for i in range(CLIENTS)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
            print(f"{len(work)} requests from {CLIENTS} clients in {elapsed:.2f} s: "
                  f"{len(work) / elapsed:.0f} requests/s, slowest reply {slowest[0] * 1000:.1f} ms")
            if wrong:
                sys.exit(f"{len(wrong)} wrong replies, first: {wrong[0]!r}")
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
