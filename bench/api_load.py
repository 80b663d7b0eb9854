#!/usr/bin/env python3
"""Load on the control API: 10 local clients send 2,000 PING and 2,000 SEARCH requests in
total against `keepd serve-api`; prints requests per second and the slowest reply, and fails
when any reply is wrong.

    bench/api_load.py [--clients 10] [--pings 2000] [--searches 2000] [--idle 0] [--results] build/keepd/keepd

--idle N first connects N clients that send nothing and stay connected during the load.

--results adds a tab-separated line "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, token, command):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"{token}\n{command}\n".encode())
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keepd", nargs="?", default="build/keepd/keepd")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--searches", type=int, default=2000)
    ap.add_argument("--idle", type=int, default=0, help="clients that connect, send nothing and stay")
    ap.add_argument("--results", action="store_true", help="add a RESULT line for bench/run-all")
    args = ap.parse_args()
    keepd, clients = args.keepd, args.clients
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
            work = [("PING", b"OK 1\nrole=auditor\n")] * args.pings + [("SEARCH from:nobody", b"OK 1\nhits=0\n")] * args.searches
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
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
