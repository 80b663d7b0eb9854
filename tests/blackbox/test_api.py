import os
import re
import socket
import subprocess
import threading
import time

from harness import KEEPD, TempDirTest, WAIT, WINDOWS, free_port, host_path, joined, os_text, posix_only

EXISTS = os_text("File exists (os error 17)", "File already exists. (os error 183)")
from records import archive, object_file, spool_record
from server_process import (IdleAndSlowClients, ServerProcess, exchange, local_non_loopback_address, read_tokens,
                            start_server)

# Where a token comes from, said after the fixed words.
AUTH_FAILED = (b"ERR auth failed (the first line must be the admin or auditor token from the token file that "
               b"keepd init wrote)\n")


class ControlApiTest(TempDirTest):
    def serve(self, bind_host="127.0.0.1", **settings):
        port = free_port()
        bind = f"[{bind_host}]:{port}" if ":" in bind_host else f"{bind_host}:{port}"
        inst = self.install(api_bind=bind, **settings)
        server = start_server(self, inst, "serve-api", b"control API on")
        return inst, server, port

    def test_start_line_and_token_file(self):
        port = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{port}")
        server = ServerProcess(inst, "serve-api")
        self.addCleanup(server.stop)
        token_file = joined(inst.root, "keys", "api-tokens.tsv")
        line = server.wait_line(b"control API on")
        self.assertRegex(line, rb"^\d+ control API on 127\.0\.0\.1:%d \(tokens: %s\)\n$"
                         % (port, re.escape(token_file.encode())))
        admin, auditor = read_tokens(inst)
        for t in (admin, auditor):
            self.assertRegex(t, r"^[0-9a-f]{32}$")
            self.assertNotIn(t.encode(), line)
        with open(host_path(token_file), "rb") as f:
            self.assertEqual(f.read(), f"admin\t{admin}\nauditor\t{auditor}\n".encode())
        if not WINDOWS:  # POSIX mode bits; Windows files take the folder's access list
            self.assertEqual(os.stat(host_path(token_file)).st_mode & 0o777, 0o600)
        server.stop()
        # A second start reads the same pair.
        start_server(self, inst, "serve-api", b"control API on")
        self.assertEqual(read_tokens(inst), (admin, auditor))

    def test_requests_and_replies(self):
        inst, server, port = self.serve()
        admin, auditor = read_tokens(inst)
        cases = [
            (admin, "PING", b"OK 1\nrole=admin\n"),
            (auditor, "ping", b"OK 1\nrole=auditor\n"),
            (admin, "Ping with words", b"OK 1\nrole=admin\n"),
            (admin, "p\u0131ng", b"OK 1\nrole=admin\n"),  # dotless i upper-cases to I
            (admin, "\u00df", "ERR unknown command: SS\n".encode()),  # full case mapping
            (admin, "foo", b"ERR unknown command: FOO\n"),
            (admin, "PING\tx", b"ERR unknown command: PING\tX\n"),
            (admin, "", b"ERR empty command\n"),
            (admin, "   ", b"ERR empty command\n"),
            (auditor, "PURGE", b"ERR forbidden: admin role required\n"),
            (auditor, "classify", b"ERR forbidden: admin role required\n"),
            (auditor, "HOLD-ADD x y", b"ERR forbidden: admin role required\n"),
            (auditor, "hold-release x", b"ERR forbidden: admin role required\n"),
            (admin, "CLASSIFY", b"ERR usage: CLASSIFY <digest> <brief|beleg|buch>\n"),
            (admin, "CLASSIFY abc yearly", b"ERR unknown class\n"),
            (admin, "SEARCH", b"ERR usage: SEARCH <query>\n"),
            (auditor, "EXPORT /tmp/x", b"ERR usage: EXPORT <out_dir> <query>\n"),
            (admin, "HOLD-ADD onlyid", b"ERR usage: HOLD-ADD <id> <query>\n"),
            (admin, "HOLD-RELEASE   ", b"ERR usage: HOLD-RELEASE <id>\n"),
            ("wrong", "PING", AUTH_FAILED),
            ("", "PING", AUTH_FAILED),
            (admin.upper(), "PING", AUTH_FAILED),
        ]
        for token, command, reply in cases:
            got = exchange("127.0.0.1", port, f"{token}\n{command}\n".encode())
            self.assertEqual(got, reply, (token == admin, command))

    def test_line_ends_and_stream_ends(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        cases = [
            (f"  {admin} \r\n PING \r\n".encode(), b"OK 1\nrole=admin\n"),
            (f"{admin}\nPING".encode(), b"OK 1\nrole=admin\n"),          # last line without LF
            (f"{admin}\nPING\nignored\n".encode(), b"OK 1\nrole=admin\n"),
            (f"{admin}\n".encode(), b"ERR empty command\n"),             # closed after the token
            (f"{admin}".encode(), b"ERR empty command\n"),
            (b"", AUTH_FAILED),                                  # closed at once
        ]
        for data, reply in cases:
            self.assertEqual(exchange("127.0.0.1", port, data), reply, data)

    def test_bad_lines_are_answered_and_end_the_connection(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        cases = [
            (b"a" * (64 * 1024 + 1), b"token line longer than 65536 bytes"),
            (f"{admin}\n".encode() + b"P" * (64 * 1024 + 10) + b"\n", b"command line longer than 65536 bytes"),
            (b"\xff\xfe\nPING\n", b"token line is not valid UTF-8"),
            (f"{admin}\nPING \xff\n".encode("latin-1"), b"command line is not valid UTF-8"),
        ]
        for data, why in cases:
            self.assertEqual(exchange("127.0.0.1", port, data), b"ERR " + why + b"\n", why)
            self.assertEqual(server.wait_line(b"api conn error"), b"api conn error: " + why + b"\n")

    def test_token_and_command_on_one_line_is_answered_at_once(self):
        inst, server, port = self.serve()
        admin, auditor = read_tokens(inst)
        for line in (f"{admin} PING\n", f"{auditor}\tSTATUS\n"):
            # The client keeps its side open: the answer must not wait for a second line.
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
                c.sendall(line.encode())
                got = b""
                while not got.endswith(b"\n"):
                    part = c.recv(4096)
                    if not part:
                        break
                    got += part
            self.assertEqual(got, b"ERR token and command on one line: send the token, a line feed, then the "
                                  b"command\n", line)
        # A line of exactly the limit is still read.
        long_query = "SEARCH " + "q" * (64 * 1024 - 7)
        self.assertEqual(exchange("127.0.0.1", port, f"{admin}\n{long_query}\n".encode()), b"OK 2\nhits=0\ntotal=0\n")

    def test_silent_client_times_out_and_the_next_is_served(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as silent:
            silent.sendall(admin.encode()[:5])  # a partial line, then nothing
            reply = exchange("127.0.0.1", port, f"{admin}\nPING\n".encode())
            self.assertEqual(reply, b"OK 1\nrole=admin\n")
            self.assertEqual(silent.recv(100), b"ERR read timed out\n")  # told why, then closed
            self.assertEqual(silent.recv(100), b"")
        self.assertEqual(server.wait_line(b"api conn timeouts"),
                         b"api conn timeouts: 1 connection(s) closed without a complete request\n")

    @posix_only("mode bits; Windows files take the folder's access list")
    def test_token_file_readable_by_others_is_warned_about(self):
        inst = self.install(api_bind=f"127.0.0.1:{free_port()}", web_bind=f"127.0.0.1:{free_port()}")
        token_file = os.path.join(inst.keys, "api-tokens.tsv")
        self.assertEqual(inst.keepd("init").returncode, 0)
        admin, auditor = read_tokens(inst)
        for mode in (0o600, 0o640, 0o604):
            os.chmod(token_file, mode)
            warning = f"warning: token file {token_file} is readable by group or others (mode {mode:04o})\n".encode()
            r = inst.keepd("status")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, warning if mode != 0o600 else b"", oct(mode))
            for command, started in (("serve-api", b"control API on"), ("serve-web", b"admin web UI on")):
                server = start_server(self, inst, command, started)
                server.stop()
                seen = b"".join(server.err_seen)
                self.assertEqual(seen.count(warning), 1 if mode != 0o600 else 0, (command, oct(mode), seen))
                for token in (admin, auditor):
                    self.assertNotIn(token.encode(), seen + r.stdout + r.stderr)

    def test_idle_clients_do_not_hold_the_server(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        idle = []
        for part in (b"", admin.encode()[:7], admin.encode() + b"\nPI"):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(s.close)
            s.sendall(part)
            idle.append(s)
        self.assertEqual(exchange("127.0.0.1", port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")
        # Answered while every idle client is still connected: none has been dropped yet.
        for s in idle:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(100)

    def test_admin_is_answered_beside_idle_and_slow_clients(self):
        inst, server, port = self.serve()
        admin, auditor = read_tokens(inst)
        for count in (0, 3, 100):
            with IdleAndSlowClients(port, count, admin.encode()[:7], f"{auditor}\nPING".encode()) as crowd:
                for token, role in ((admin, "admin"), (auditor, "auditor")):
                    self.assertEqual(exchange("127.0.0.1", port, f"{token}\nPING\n".encode()),
                                     f"OK 1\nrole={role}\n".encode(), count)
                # Answered while every idle and slow client is still connected: none was dropped.
                self.assertEqual(crowd.still_connected(), 2 * count)

    @posix_only("descriptor limits")
    def test_out_of_descriptors_the_oldest_idle_client_makes_room(self):
        port = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{port}")
        server = start_server(self, inst, "serve-api", b"control API on", descriptors=48)
        admin, _ = read_tokens(inst)
        idle = []
        for _ in range(60):  # more than the server can hold
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(s.close)
            idle.append(s)
        for _ in range(2):  # the listener stays open
            self.assertEqual(exchange("127.0.0.1", port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")
        self.assertEqual(idle[0].recv(100), b"")  # closed to make room, before its time-out
        idle[-1].setblocking(False)
        with self.assertRaises(BlockingIOError):  # the newest still waits
            idle[-1].recv(100)
        logged = list(server.err_seen)
        while not server.lines.empty():
            logged.append(server.lines.get())
        self.assertEqual(logged, [])

    @posix_only("descriptor limits")
    def test_descriptor_limit_is_raised_as_far_as_the_server_may(self):
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        hard = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if hard < 256:
            self.skipTest(f"hard descriptor limit {hard}")
        port = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{port}")
        server = start_server(self, inst, "serve-api", b"control API on", descriptors=(48, hard))
        admin, _ = read_tokens(inst)
        idle = []
        for _ in range(120):  # more than the soft limit it was started with
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(s.close)
            idle.append(s)
        self.assertEqual(exchange("127.0.0.1", port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")
        # Every idle client is still connected: none had to make room.
        for s in idle:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(100)

    def test_client_that_keeps_sending_after_its_request_does_not_hold_the_server(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        stop = threading.Event()

        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
                    s.sendall(f"{admin}\nPING\n".encode())
                    while not stop.wait(0.05):
                        s.sendall(b"x")  # more often than any idle time-out
            except OSError:
                pass  # the server has closed on it

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(0.3)
            self.assertEqual(exchange("127.0.0.1", port, f"{admin}\nPING\n".encode()),
                             b"OK 1\nrole=admin\n")
        finally:
            stop.set()
            t.join()

    def test_loopback_rule(self):
        # 127.0.0.2 is loopback; through a wildcard IPv6 listener an IPv4 client shows up as
        # ::ffff:127.0.0.1, which does not count as loopback.
        inst, server, port = self.serve(bind_host="0.0.0.0")
        admin, _ = read_tokens(inst)
        self.assertEqual(exchange("127.0.0.2", port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")
        outside = local_non_loopback_address()
        if outside is None:
            self.skipTest("this machine has no address outside 127.0.0.0/8")
        # The server answers at once without reading: the client sends nothing at all.
        with socket.create_connection((outside, port), timeout=WAIT) as s:
            self.assertEqual(s.recv(100), b"ERR non-loopback peer rejected\n")

    @posix_only("a Windows IPv6 socket takes no IPv4 peers (IPV6_V6ONLY is on by default)")
    def test_mapped_loopback_address_is_rejected(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        inst, server, port = self.serve(bind_host="::")
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            self.assertEqual(s.recv(100), b"ERR non-loopback peer rejected\n")
        admin, _ = read_tokens(inst)
        self.assertEqual(exchange("::1", port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")

    def test_switched_off_and_failed_starts(self):
        inst = self.install(api_bind="off")
        p = subprocess.Popen([KEEPD, "serve-api"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env())
        try:
            with self.assertRaises(subprocess.TimeoutExpired):
                p.wait(timeout=1.5)
        finally:
            p.kill()
            out, err = p.communicate(timeout=30)
        self.assertEqual((out, err), (b"", b""))
        self.assertFalse(os.path.exists(inst.keys))

        cases = [
            ({"api_bind": "OFF"}, b"API server stopped: invalid socket address: OFF\n"),
            ({"api_bind": "127.0.0.1:99999"}, b"API server stopped: invalid socket address: 127.0.0.1:99999\n"),
        ]
        for settings, err in cases:
            inst.settings.update(settings)
            inst.write_cfg()
            r = inst.keepd("serve-api")
            self.assertEqual((r.returncode, r.stderr), (1, err), settings)

        # A port in use: the bind error is the system's text.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            inst.settings["api_bind"] = f"127.0.0.1:{busy.getsockname()[1]}"
            inst.write_cfg()
            r = inst.keepd("serve-api")
            self.assertEqual((r.returncode, r.stderr),
                             (1, f"API server stopped: cannot listen on {inst.settings['api_bind']}: ".encode() + os_text(
                                 "Address already in use (os error 98)",
                                 "Only one usage of each socket address (protocol/network address/port) is normally "
                                 "permitted. (os error 10048)").encode() + b"\n"))

        # A token folder that cannot be created.
        blocker = os.path.join(self.tmp, "blocker")
        open(blocker, "w").close()
        inst.settings.update(api_bind=f"127.0.0.1:{free_port()}", token_file=os.path.join(blocker, "t.tsv"))
        inst.write_cfg()
        r = inst.keepd("serve-api")
        self.assertEqual((r.returncode, r.stderr), (1, f"API server stopped: cannot create {blocker}: {EXISTS}\n".encode()))


Y1975 = 157766400  # 1975-01-01 00:00 UTC
RECENT = 1768469400  # 2026-01-15 09:30 UTC


class ControlVerbsTest(TempDirTest):
    """Every verb against a small archive, through the real server."""

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.inst = self.install(api_bind=f"127.0.0.1:{self.port}")
        self.d = archive(self, self.inst, [
            spool_record("old@acme.example", "a@shop.example", "old brief", Y1975),
            spool_record("held@acme.example", "b@shop.example", "old held", Y1975 + 86400),
            spool_record("new@acme.example", "c@shop.example", "recent", RECENT),
            spool_record("old@acme.example", "d@shop.example", "old buch", Y1975 + 2 * 86400,
                         headers=["X-Journal-Retention: Buch"]),
        ])
        self.server = start_server(self, self.inst, "serve-api", b"control API on")
        self.admin, self.auditor = read_tokens(self.inst)

    def call(self, command, token=None):
        reply = exchange("127.0.0.1", self.port, f"{token or self.admin}\n{command}\n".encode()).decode()
        if reply.startswith("ERR "):
            return reply
        head, _, rest = reply.partition("\n")
        lines = rest.split("\n")[:-1]
        self.assertEqual(head, f"OK {len(lines)}", reply)
        self.assertTrue(reply.endswith("\n"), reply)
        return lines

    def test_reading_verbs(self):
        a = self.auditor
        self.assertEqual(self.call("STATUS", a), ["archived=4", "indexed=4", "pending=0", "encrypted=false"])
        health = self.call("HEALTH ignored", a)
        self.assertEqual(len(health), 14, health)
        self.assertTrue(all("=" in h for h in health), health)
        self.assertEqual(health[12:], ["last_check=never", "last_alert=none"])
        self.assertEqual(self.call("search from:old", a), [
            "hits=2",
            f"1975-01-03 00:00 UTC\told@acme.example\td@shop.example\told buch\t{self.d[3]}",
            f"1975-01-01 00:00 UTC\told@acme.example\ta@shop.example\told brief\t{self.d[0]}",
            "total=2",
        ])
        self.assertEqual(self.call("SEARCH from:nobody", a), ["hits=0", "total=0"])
        today = time.strftime("%Y-%m-%d", time.gmtime())
        self.assertEqual(self.call("RETENTION", a), [
            f"asof={today}",
            "class=brief years=6 archived=3 eligible=2",
            "class=beleg years=8 archived=0 eligible=0",
            "class=buch years=10 archived=1 eligible=1",
        ])
        self.assertEqual(self.call("HOLD-LIST", a), [])
        out = os.path.join(self.tmp, "out")
        self.assertEqual(self.call(f"EXPORT {out} from:new", a), ["exported=1", "errors=0"])
        self.assertTrue(os.path.exists(os.path.join(out, self.d[2] + ".eml")))
        # A summary file that cannot be written is no record lost: counted apart.
        os.remove(os.path.join(out, "export-index.tsv"))
        os.makedirs(os.path.join(out, "export-index.tsv", "in-the-way"))
        lines = self.call(f"EXPORT {out} from:new", a)
        self.assertEqual(lines[:3], ["exported=1", "errors=0", "summary_errors=1"])
        self.assertTrue(lines[3].startswith("failed=export-index.tsv: "), lines)

    def test_verify_sees_changes(self):
        first = self.call("VERIFY")
        self.assertEqual([l.split("=")[0] for l in first],
                         ["seq", "files", "top", "added", "changed", "removed", "chain_ok", "tamper_suspected"])
        self.assertIn("files=4", first)
        second = dict(l.split("=", 1) for l in self.call("verify", self.auditor))
        self.assertEqual(int(second["seq"]), int(first[0].split("=")[1]) + 1)
        self.assertEqual((second["added"], second["changed"], second["removed"], second["chain_ok"],
                          second["tamper_suspected"]), ("0", "0", "0", "true", "false"))
        self.assertRegex(second["top"], "^[0-9a-f]{64}$")
        with open(object_file(self.inst, self.d[2]), "ab") as f:
            f.write(b"tampered")
        os.remove(object_file(self.inst, self.d[1]))
        third = dict(l.split("=", 1) for l in self.call("VERIFY"))
        self.assertEqual((third["changed"], third["removed"], third["tamper_suspected"]), ("1", "1", "true"))
        latest = joined(self.inst.integrity, "%08d.manifest" % int(third["seq"]))
        with open(host_path(latest), "ab") as f:
            f.write(b"\xff")
        # An unusable latest manifest: a broken chain, counted against the one before it.
        fourth = dict(l.split("=", 1) for l in self.call("VERIFY"))
        self.assertEqual((fourth["changed"], fourth["removed"], fourth["chain_ok"], fourth["tamper_suspected"],
                          fourth["chain_error"]), ("1", "1", "false", "true", latest + " is not UTF-8 text"))

    def test_admin_verbs(self):
        self.assertEqual(self.call("HOLD-ADD case7 from:held"), ["held=1"])
        self.assertEqual(self.call("HOLD-LIST", self.auditor), ["case7\t1\tactive"])
        self.assertEqual(self.call(f"CLASSIFY {self.d[2]} BUCH extra"), [f"classified {self.d[2]} as buch"])
        dry = ["dry_run=true", "purgeable=2", "held_expired=1"]
        self.assertEqual(self.call("PURGE"), dry)
        self.assertEqual(self.call("PURGE --CONFIRM"), dry)
        self.assertEqual(self.call("purge now --confirm"), ["purged=2"])
        self.assertEqual(self.call("STATUS"), ["archived=2", "indexed=2", "pending=0", "encrypted=false"])
        self.assertEqual(self.call("PURGE --confirm"), ["purged=0"])
        self.assertEqual(self.call("HOLD-RELEASE never added"), ["no legal hold never added; a release line was recorded"])
        self.assertEqual(self.call("HOLD-RELEASE case7"), ["released case7"])
        self.assertEqual(self.call("HOLD-LIST"), ["case7\t1\treleased"])
        self.assertEqual(self.call("purge --confirm"), ["purged=1"])

    def test_many_hits_are_cut_at_500(self):
        self.server.stop()
        archive(self, self.inst, [spool_record("bulk@acme.example", "x@shop.example", f"bulk {i}", RECENT + i)
                                  for i in range(501)])
        start_server(self, self.inst, "serve-api", b"control API on")
        lines = self.call("SEARCH from:bulk")
        # A client that reads "hits=<n>" and then n rows gets every row shown; the total follows them.
        self.assertEqual((lines[0], len(lines), lines[501]), ("hits=500", 502, "total=501"))
        rows = lines[1:501]
        self.assertTrue(all(len(row.split("\t")) == 5 for row in rows), [r for r in rows if r.count("\t") != 4])
        self.assertTrue(rows[0].endswith("\tbulk 500\t" + rows[0].rsplit("\t", 1)[1]), rows[0])
        self.assertIn("\tbulk 1\t", rows[-1])


class ControlFailuresTest(TempDirTest):
    def test_failed_operations_leave_the_server_serving(self):
        blocker = os.path.join(self.tmp, "blocker")
        open(blocker, "w").close()
        port = free_port()
        key_file = os.path.join(blocker, "archive.key")
        inst = self.install(api_bind=f"127.0.0.1:{port}", index_dir=os.path.join(blocker, "index"),
                            encrypt="true", key_file=key_file, token_file=os.path.join(self.tmp, "t.tsv"))
        start_server(self, inst, "serve-api", b"control API on")
        with open(os.path.join(self.tmp, "t.tsv")) as f:
            admin = dict(l.rstrip("\n").split("\t") for l in f)["admin"]

        def call(command):
            return exchange("127.0.0.1", port, f"{admin}\n{command}\n".encode())

        exists = EXISTS
        self.assertEqual(call("HOLD-LIST"), f"ERR cannot create {inst.settings['index_dir']}: {exists}\n".encode())
        self.assertEqual(call("STATUS"), f"ERR FATAL: encryption enabled but key unavailable ({key_file}): "
                                         f"cannot create {os.path.dirname(key_file)}: {exists}\n".encode())
        self.assertEqual(call("PING"), b"OK 1\nrole=admin\n")
