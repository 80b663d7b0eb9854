import json
import os
import socket
import subprocess

from harness import KEEPD, TempDirTest, WAIT, free_port
from server_process import IdleAndSlowClients, exchange, local_non_loopback_address, read_tokens, start_server

PAGE = os.path.join(os.environ.get("PELLOR_TOOLS", os.path.join(os.path.dirname(__file__), "..")), "..",
                    "keepd", "src", "webui_page.html")


def head_of(status, ctype, length):
    return (f"HTTP/1.1 {status}\r\nContent-Type: {ctype}\r\nContent-Length: {length}\r\n"
            "Connection: close\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\n\r\n").encode()


def json_reply(body):
    return head_of("200 OK", "application/json", len(body)) + body


NOT_FOUND = head_of("404 Not Found", "text/plain", 9) + b"not found"


def post(token, body, extra=""):
    data = body.encode() if isinstance(body, str) else body
    hdr = f"X-Auth-Token: {token}\r\n" if token is not None else ""
    return (f"POST /cmd HTTP/1.1\r\nHost: x\r\n{hdr}{extra}Content-Length: {len(data)}\r\n\r\n").encode() + data


class WebUiTest(TempDirTest):
    def serve(self, bind_host="127.0.0.1"):
        port = free_port()
        inst = self.install(web_bind=f"{bind_host}:{port}")
        server = start_server(self, inst, "serve-web", b"admin web UI on")
        admin, auditor = read_tokens(inst)
        return inst, server, port, admin, auditor

    def ask(self, port, data, **kw):
        # "Host: x" stands for the server's own bind address.
        return exchange("127.0.0.1", port, data.replace(b"Host: x\r\n", f"Host: 127.0.0.1:{port}\r\n".encode()),
                        **kw)

    def test_start_line_and_page(self):
        port = free_port()
        inst = self.install(web_bind=f"127.0.0.1:{port}")
        server = start_server(self, inst, "serve-web", b"admin web UI on")
        with open(PAGE, "rb") as f:
            page = f.read()
        page_reply = head_of("200 OK", "text/html; charset=utf-8", len(page)) + page
        for target in (b"/", b"/index.html"):
            self.assertEqual(self.ask(port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n"), page_reply)
        # Request line without a path means "/"; the end of the stream ends the head.
        self.assertEqual(self.ask(port, b"GET"), page_reply)
        self.assertIn(b"<title>pellor-journal admin</title>", page)

    def test_a_host_that_is_not_the_bind_address_is_refused(self):
        inst, server, port, admin, _ = self.serve()
        refused = head_of("421 Misdirected Request", "text/plain", 12) + b"unknown host"
        for host in (b"rebound.example:%d" % port, b"localhost:%d" % port, b"127.0.0.1", b""):
            with self.subTest(host=host):
                self.assertEqual(self.ask(port, b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"), refused)
                reply = self.ask(port, post(admin, "PING").replace(b"Host: x", b"Host: " + host))
                self.assertEqual(reply, refused)
        self.assertEqual(self.ask(port, b"GET / HTTP/1.1\r\nHOST:  127.0.0.1:%d \r\n\r\n" % port)[:15],
                         b"HTTP/1.1 200 OK")

    def test_routes_that_do_not_exist(self):
        inst, server, port, admin, _ = self.serve()
        for request in (b"GET /cmd HTTP/1.1\r\n\r\n", b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nPING",
                        b"HEAD / HTTP/1.1\r\n\r\n", b"get / HTTP/1.1\r\n\r\n", b"GET /?x=1 HTTP/1.1\r\n\r\n",
                        b"POST /cmd/ HTTP/1.1\r\n\r\n", b"GET /INDEX.HTML HTTP/1.1\r\n\r\n", b"\r\n", b""):
            self.assertEqual(self.ask(port, request), NOT_FOUND, request)

    def test_commands_and_header_rules(self):
        inst, server, port, admin, auditor = self.serve()
        ok_admin = b'{"ok":true,"lines":["role=admin"]}'
        auth_failed = b'{"ok":false,"error":"auth failed"}'
        cases = [
            (post(admin, "PING"), ok_admin),
            (post(admin, "HOLD-LIST"), b'{"ok":true,"lines":[]}'),
            (post(auditor, "STATUS"), b'{"ok":true,"lines":["archived=0","indexed=0","pending=0","encrypted=false"]}'),
            (post(auditor, " ping \r\n"), b'{"ok":true,"lines":["role=auditor"]}'),
            (post(None, "PING"), auth_failed),
            (post("0" * 32, "PING"), auth_failed),
            (post("", "PING"), auth_failed),
            (post(auditor, "PURGE"), b'{"ok":false,"error":"forbidden: admin role required"}'),
            (post(admin, "nope"), b'{"ok":false,"error":"unknown command: NOPE"}'),
            (post(admin, "PING\t\x01\"\\"), b'{"ok":false,"error":"unknown command: PING\\t\\u0001\\"\\\\"}'),
            (post(admin, "\u00e4\u00df\x7f"), '{"ok":false,"error":"unknown command: \u00c4SS\x7f"}'.encode()),
            (post(admin, b"\xffx"), '{"ok":false,"error":"unknown command: \ufffdX"}'.encode()),
            # The body may hold line breaks; the verb ends at the first blank only.
            (post(admin, "PING\nmore"), b'{"ok":false,"error":"unknown command: PING\\nMORE"}'),
            # Header names in any case, value case kept, later lines win.
            (f"POST /cmd HTTP/1.1\r\nX-AUTH-TOKEN:{admin}\r\ncontent-LENGTH: 4\r\n\r\nPING".encode(), ok_admin),
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin.upper()}\r\nContent-Length: 4\r\n\r\nPING".encode(),
             auth_failed),
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: x\r\nX-Auth-Token: {admin}\r\nContent-Length: 4\r\n\r\nPING"
             .encode(), ok_admin),
            # A blank before the colon or before the name makes it another header.
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token : {admin}\r\nContent-Length: 4\r\n\r\nPING".encode(), auth_failed),
            (f"POST /cmd HTTP/1.1\r\n X-Auth-Token: {admin}\r\nContent-Length: 4\r\n\r\nPING".encode(), auth_failed),
            # Content-Length rules: absent or invalid is 0, "+4" is 4.
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin}\r\n\r\nPING".encode(),
             b'{"ok":false,"error":"empty command"}'),
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin}\r\nContent-Length: 4abc\r\n\r\nPING".encode(),
             b'{"ok":false,"error":"empty command"}'),
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin}\r\nContent-Length: +4\r\n\r\nPINGPONG".encode(), ok_admin),
            (f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin}\r\nContent-Length : 4\r\n\r\nPING".encode(),
             b'{"ok":false,"error":"empty command"}'),
            # LF-only line ends.
            (f"POST /cmd HTTP/1.1\nX-Auth-Token: {admin}\nContent-Length: 4\n\nPING".encode(), ok_admin),
        ]
        for request, body in cases:
            self.assertEqual(self.ask(port, request), json_reply(body), request)

    def test_limits(self):
        inst, server, port, admin, _ = self.serve()
        too_large = json_reply(b'{"ok":false,"error":"request body too large"}')
        # Refused from the header alone: the client never sends the body.
        big = f"POST /cmd HTTP/1.1\r\nX-Auth-Token: {admin}\r\nContent-Length: {1024 * 1024 + 1}\r\n\r\n".encode()
        self.assertEqual(self.ask(port, big, shut_write=False), too_large)
        huge = f"POST /cmd HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n".encode()
        self.assertEqual(self.ask(port, huge, shut_write=False), too_large)
        # A body of exactly the limit is read and run.
        body = b"PING" + b" " * (1024 * 1024 - 4)
        self.assertEqual(self.ask(port, post(admin, body)), json_reply(b'{"ok":true,"lines":["role=admin"]}'))

        cases = [
            (b"GET /" + b"a" * 8192 + b" HTTP/1.1\r\n\r\n", b"web conn error: request line longer than 8192 bytes\n"),
            (b"GET / HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 70000 + b"\r\n\r\n",
             b"web conn error: header block longer than 65536 bytes\n"),
            (b"GET / HTTP/1.1\r\n" + b"X-Pad: aaaaaaaa\r\n" * 4000 + b"\r\n",
             b"web conn error: header block longer than 65536 bytes\n"),
            (b"GET /\xff HTTP/1.1\r\n\r\n", b"web conn error: request line is not valid UTF-8\n"),
            (b"GET / HTTP/1.1\r\nX-A: \xff\r\n\r\n", b"web conn error: header line is not valid UTF-8\n"),
            (post(admin, "PING")[:-2], b"web conn error: request body ended after 2 of 4 bytes\n"),
        ]
        for request, log in cases:
            self.assertEqual(self.ask(port, request), b"", log)
            self.assertEqual(server.wait_line(b"web conn error"), log)

    def test_silent_client_times_out_and_the_next_is_served(self):
        inst, server, port, admin, _ = self.serve()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as silent:
            silent.sendall(b"POST /cmd HTTP/1.1\r\nContent-Len")
            reply = self.ask(port, post(admin, "PING"))
            self.assertEqual(reply, json_reply(b'{"ok":true,"lines":["role=admin"]}'))
            self.assertEqual(silent.recv(100), b"")
        self.assertEqual(server.wait_line(b"web conn timeouts"),
                         b"web conn timeouts: 1 connection(s) closed without a complete request\n")

    def test_idle_clients_do_not_hold_the_server(self):
        inst, server, port, admin, _ = self.serve()
        idle = []
        for part in (b"", b"GET / HTT", b"POST /cmd HTTP/1.1\r\nContent-Length: 4\r\n\r\nPI"):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(s.close)
            s.sendall(part)
            idle.append(s)
        self.assertEqual(self.ask(port, post(admin, "PING")), json_reply(b'{"ok":true,"lines":["role=admin"]}'))
        # Answered while every idle client is still connected: none has been dropped yet.
        for s in idle:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(100)

    def test_admin_is_answered_beside_idle_and_slow_clients(self):
        inst, server, port, admin, auditor = self.serve()
        for count in (0, 3, 100):
            with IdleAndSlowClients(port, count, b"GET / HTT", post(auditor, "PING")) as crowd:
                for token, role in ((admin, "admin"), (auditor, "auditor")):
                    self.assertEqual(self.ask(port, post(token, "PING")),
                                     json_reply(b'{"ok":true,"lines":["role=%s"]}' % role.encode()), count)
                # Answered while every idle and slow client is still connected: none was dropped.
                self.assertEqual(crowd.still_connected(), 2 * count)

    def test_non_loopback_peers_are_closed_silently(self):
        inst, server, port, admin, _ = self.serve(bind_host="0.0.0.0")
        self.assertEqual(exchange("127.0.0.2", port, post(admin, "PING").replace(b"Host: x", b"Host: 127.0.0.2:%d" % port)),
                         json_reply(b'{"ok":true,"lines":["role=admin"]}'))
        # Bound to every address, the server takes an address with its port, never a name.
        self.assertEqual(exchange("127.0.0.2", port, post(admin, "PING").replace(b"Host: x", b"Host: x:%d" % port)),
                         head_of("421 Misdirected Request", "text/plain", 12) + b"unknown host")
        outside = local_non_loopback_address()
        if outside is None:
            self.skipTest("this machine has no address outside 127.0.0.0/8")
        with socket.create_connection((outside, port), timeout=WAIT) as s:
            self.assertEqual(s.recv(100), b"")  # closed at once, nothing sent or read
        self.assertEqual(self.ask(port, post(admin, "PING")), json_reply(b'{"ok":true,"lines":["role=admin"]}'))
        self.assertEqual(server.err_seen, [])

    def test_switched_off_and_failed_starts(self):
        inst = self.install(web_bind="off")
        p = subprocess.Popen([KEEPD, "serve-web"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env())
        try:
            with self.assertRaises(subprocess.TimeoutExpired):
                p.wait(timeout=1.5)
        finally:
            p.kill()
            out, err = p.communicate(timeout=30)
        self.assertEqual((out, err), (b"", b""))
        self.assertFalse(os.path.exists(inst.keys))
        inst.settings["web_bind"] = "nonsense"
        inst.write_cfg()
        r = inst.keepd("serve-web")
        self.assertEqual((r.returncode, r.stderr), (1, b"web UI stopped: invalid socket address: nonsense\n"))
