import os
import re
import socket
import subprocess
import time

from harness import KEEPD, TempDirTest, free_port
from server_process import ServerProcess, exchange, local_non_loopback_address, read_tokens, start_server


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
        token_file = os.path.join(inst.keys, "api-tokens.tsv")
        line = server.wait_line(b"control API on")
        self.assertRegex(line, rb"^\d+ control API on 127\.0\.0\.1:%d \(tokens: %s\)\n$"
                         % (port, re.escape(token_file.encode())))
        admin, auditor = read_tokens(inst)
        for t in (admin, auditor):
            self.assertRegex(t, r"^[0-9a-f]{32}$")
            self.assertNotIn(t.encode(), line)
        with open(token_file, "rb") as f:
            self.assertEqual(f.read(), f"admin\t{admin}\nauditor\t{auditor}\n".encode())
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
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
            ("wrong", "PING", b"ERR auth failed\n"),
            ("", "PING", b"ERR auth failed\n"),
            (admin.upper(), "PING", b"ERR auth failed\n"),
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
            (b"", b"ERR auth failed\n"),                                  # closed at once
        ]
        for data, reply in cases:
            self.assertEqual(exchange("127.0.0.1", port, data), reply, data)

    def test_bad_lines_end_the_connection_without_reply(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        cases = [
            (b"a" * (64 * 1024 + 1), b"api conn error: token line longer than 65536 bytes\n"),
            (f"{admin}\n".encode() + b"P" * (64 * 1024 + 10) + b"\n",
             b"api conn error: command line longer than 65536 bytes\n"),
            (b"\xff\xfe\nPING\n", b"api conn error: token line is not valid UTF-8\n"),
            (f"{admin}\nPING \xff\n".encode("latin-1"), b"api conn error: command line is not valid UTF-8\n"),
        ]
        for data, log in cases:
            self.assertEqual(exchange("127.0.0.1", port, data), b"", log)
            self.assertEqual(server.wait_line(b"api conn error"), log)
        # A line of exactly the limit is still read.
        long_query = "SEARCH " + "q" * (64 * 1024 - 7)
        self.assertEqual(exchange("127.0.0.1", port, f"{admin}\n{long_query}\n".encode())[:4], b"ERR ")

    def test_silent_client_times_out_and_the_next_is_served(self):
        inst, server, port = self.serve()
        admin, _ = read_tokens(inst)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as silent:
            silent.sendall(admin.encode()[:5])  # a partial line, then nothing
            started = time.monotonic()
            reply = exchange("127.0.0.1", port, f"{admin}\nPING\n".encode())
            waited = time.monotonic() - started
            self.assertEqual(reply, b"OK 1\nrole=admin\n")
            self.assertEqual(silent.recv(100), b"")  # dropped without a reply
        self.assertEqual(server.wait_line(b"api conn error"), b"api conn error: read timed out\n")
        self.assertGreater(waited, 5)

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
        with socket.create_connection((outside, port), timeout=30) as s:
            self.assertEqual(s.recv(100), b"ERR non-loopback peer rejected\n")

    def test_mapped_loopback_address_is_rejected(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        inst, server, port = self.serve(bind_host="::")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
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
            r = inst.keepd("serve-api", timeout=30)
            self.assertEqual((r.returncode, r.stderr), (1, err), settings)

        # A port in use: the bind error is the system's text.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            inst.settings["api_bind"] = f"127.0.0.1:{busy.getsockname()[1]}"
            inst.write_cfg()
            r = inst.keepd("serve-api", timeout=30)
            self.assertEqual((r.returncode, r.stderr),
                             (1, b"API server stopped: Address already in use (os error 98)\n"))

        # A token folder that cannot be created.
        blocker = os.path.join(self.tmp, "blocker")
        open(blocker, "w").close()
        inst.settings.update(api_bind=f"127.0.0.1:{free_port()}", token_file=os.path.join(blocker, "t.tsv"))
        inst.write_cfg()
        r = inst.keepd("serve-api", timeout=30)
        self.assertEqual((r.returncode, r.stderr), (1, b"API server stopped: File exists (os error 17)\n"))
