import os
import re
import subprocess
import time

from harness import TIMEOUT, WINDOWS, joined, os_text
from keepcap_fixture import KeepcapFixture
from mailserver import KEEPALIVE, queue_file_bytes, spool_record

SPOOL_NAME = re.compile(r"^[0-9a-f]{32}-[0-9]+-[0-9]+\.spool$")
MESSAGE = b"From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: hi\r\n\r\nbody \xff\r\n"
LF_MESSAGE = MESSAGE.replace(b"\r\n", b"\n")


class KeepcapTest(KeepcapFixture):
    """keepcap driven over its pipes by the mail-server stand-in, in a temporary folder."""

    def test_version_prints_and_touches_nothing(self):
        r = subprocess.run([self.exe, "version", "x"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout), (0, b"keepcap 1.0.0\n"))
        self.assertFalse(os.path.exists(os.path.join(self.bin, "keepcap.log")))

    def test_file_requests_write_byte_exact_records(self):
        self.configure(case_id="CASE-7")
        cases = [
            # (file name, sender, envelope recipients, expected recipients, line end, message)
            ("a b.msg", b"ann@example.org", [b"bob@example.com", b"bcc@example.net", b"bob@example.com"],
             [b"bob@example.com", b"bcc@example.net"], b"\r\n", MESSAGE),
            ("lf.msg", None, [b"Bob@example.com", b"bob@example.com"], [b"Bob@example.com", b"bob@example.com"],
             b"\n", LF_MESSAGE),
            ("bad.msg", b"s\xff@x.org", [b"r@x\xe2\x82.org"], [b"r@x\xef\xbf\xbd.org"], b"\r\n", MESSAGE),
        ]
        server = self.start()
        before = int(time.time())
        for name, sender, rcpts, _, line_end, message in cases:
            path = self.write_queue(name, queue_file_bytes(sender, rcpts, message, line_end))
            seq, reply = server.call(b"FILE", b"  " + path + b"  ")
            self.assertEqual(reply, seq + b" OK\r\n", name)
        seq, reply = server.call(b"QUIT")
        self.assertEqual(reply, seq + b" OK\r\n")
        self.assertEqual(server.wait(), 0)

        names = self.spool_files()
        self.assertEqual(len(names), len(cases), names)
        for name in names:
            self.assertRegex(name, SPOOL_NAME)
            self.assertTrue(name.startswith("0" * 16))
        # Names sort by capture time, and the counter runs 0, 1, 2.
        self.assertEqual([n.rsplit("-", 1)[1] for n in names], ["0.spool", "1.spool", "2.spool"])
        for name, (qname, sender, _, want_rcpts, _, message) in zip(names, cases):
            with open(os.path.join(self.spool, name), "rb") as f:
                data = f.read()
            captured = int(re.search(rb"X-Journal-Captured: (\d+)\r\n", data).group(1))
            self.assertLessEqual(before, captured)
            want_sender = sender.replace(b"\xff", b"\xef\xbf\xbd") if sender else None
            self.assertEqual(data, spool_record(want_sender, want_rcpts, message, captured, b"CASE-7"), qname)
        self.assertEqual(self.log_messages(spooled_to=True), [
            f"keepcap 1.0.0 started; spool={self.spool}, fail_closed=true, config={self.cfg}",
            "OK spooled (2 rcpt incl. bcc)", "OK spooled (2 rcpt incl. bcc)", "OK spooled (1 rcpt incl. bcc)"])

    def test_protocol_replies(self):
        server = self.start()
        server.send(b"1 INTF 3\r\n2 intf\n3 NOOP a b\r\nlonely\r\n4  FILE queue/x\r\n5\tINTF\r\n6 QUIT\r\n7 INTF\r\n")
        self.assertEqual(server.rest_of_output(),
                         b"1 INTF 1\r\n2 INTF 1\r\n3 OK\r\n4 OK\r\n6 OK\r\n")
        self.assertEqual(server.wait(), 0)
        self.assertEqual(self.spool_files(), [])

    def test_failed_captures_are_logged_and_answered_by_fail_closed(self):
        self.write_queue("noenv.msg", b"r <a@x.org>\r\n\r\n" + MESSAGE)
        self.write_queue("ok.msg", queue_file_bytes(b"s@x.org", [b"a@x.org"], MESSAGE))
        with open(os.path.join(self.tmp, "plain"), "w") as f:
            f.write("x")
        q = joined(self.tmp, "queue")
        folder = os_text("Is a directory (os error 21)", "Access denied. (os error 5)")
        failures = [
            (b"queue/missing.msg", f"FAIL read {q}/missing.msg: "
                                   + os_text("No such file or directory (os error 2)", "File not found. (os error 2)")),
            (b"queue", f"FAIL read {q}: {folder}"),
            (b"", f"FAIL read {joined(self.tmp, '')}: {folder}"),
            (b"queue/noenv.msg", "FAIL no envelope recipients parsed"),
        ]
        for value, rejected in [(None, True), ("False", True), ("", True), ("no", False), ("0", False)]:
            with self.subTest(fail_closed=value):
                self.remove_log()
                self.configure(**({} if value is None else {"fail_closed": value}))
                server = self.start()
                for path, _ in failures:
                    seq, reply = server.call(b"FILE", path)
                    self.assertEqual(reply, seq + (b" REJECTED journaling unavailable\r\n" if rejected else b" OK\r\n"))
                server.close_stdin()
                self.assertEqual(server.wait(), 0)
                # A value outside the yes/no words is warned about, with what it means now.
                warning = [] if value in (None, "no", "0") else [
                    f'warning: configuration {self.cfg} line 3: fail_closed = "{value}" is not one of 1, yes, true, '
                    "0, no, false (in small letters); it means true (a message that cannot be journaled is rejected)"]
                self.assertEqual(self.log_messages(), [
                    f"keepcap 1.0.0 started; spool={self.spool}, fail_closed={'true' if rejected else 'false'}, "
                    f"config={self.cfg}",
                    *warning,
                    *[m for _, m in failures]])
        self.assertEqual(self.spool_files(), [])

        # A spool folder that cannot be created leaves no file anywhere.
        self.remove_log()
        bad_spool = os.path.join(self.tmp, "plain", "spool")
        self.configure(spool_dir=bad_spool)
        server = self.start()
        self.assertEqual(server.call(b"FILE", b"queue/ok.msg")[1], b"1 REJECTED journaling unavailable\r\n")
        server.close_stdin()
        self.assertEqual(server.wait(), 0)
        self.assertEqual(self.log_messages()[1], f"FAIL spool write: {bad_spool}: " + os_text(
            "File exists (os error 17)", "File already exists. (os error 183)"))

    def test_ends_without_reply_on_blank_or_broken_input(self):
        cases = [
            # (input, whether the input is then closed, the whole output)
            (b"1 INTF\r\n   \r\n2 INTF\r\n", False, b"1 INTF 1\r\n"),
            (b"1 INTF\r\n\r\n2 INTF\r\n", False, b"1 INTF 1\r\n"),
            (b"1 INTF\r\n2 INTF \xff\r\n3 INTF\r\n", False, b"1 INTF 1\r\n"),
            (b"1 INTF\r\n2 INTF", True, b"1 INTF 1\r\n2 INTF 1\r\n"),  # the last line has no line end
            (b"", True, b""),
        ]
        for data, close, want in cases:
            with self.subTest(data=data):
                server = self.start()
                server.send(data)
                if close:
                    server.close_stdin()
                self.assertEqual(server.rest_of_output(), want)
                self.assertEqual(server.wait(), 0)

    def test_help_prints_the_usage_without_starting_the_filter(self):
        for arg in ("--help", "-h", "help"):
            with self.subTest(arg=arg):
                r = subprocess.run([self.exe, arg], capture_output=True, timeout=TIMEOUT,
                                   env={**os.environ, "PELLOR_KEEPCAP_CFG": self.cfg}, stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(r.stdout.startswith(b"usage: keepcap [version | --help]\n"), r.stdout)
                self.assertIn(f"\n  {self.cfg}\n  {self.bin}/keepcap.cfg\n", posix_form(r.stdout.decode()))
                self.assertFalse(os.path.exists(os.path.join(self.bin, "keepcap.log")))

    def test_configuration_candidates(self):
        beside = os.path.join(self.bin, "keepcap.cfg")
        with open(beside, "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {self.tmp}/beside\n")
        missing = self.tmp + "/missing.cfg"
        # A named file that is not there is said once, after the start line.
        for env_value, want, read, warnings in [
                ("   ", f"{self.tmp}/beside", "keepcap.cfg", []),
                (missing, f"{self.tmp}/beside", "keepcap.cfg",
                 [f"warning: PELLOR_KEEPCAP_CFG names {missing}, which does not exist; using {beside}"]),
                (self.cfg, self.spool, self.cfg, [])]:
            with self.subTest(env=env_value):
                self.remove_log()
                server = self.start(cfg=env_value)
                self.assertEqual(server.call(b"QUIT")[1], b"1 OK\r\n")
                self.assertEqual(server.wait(), 0)
                line, *rest = self.log_messages()
                self.assertTrue(line.startswith(f"keepcap 1.0.0 started; spool={want}, fail_closed=true, config="), line)
                self.assertTrue(line.endswith(read), line)
                self.assertEqual([posix_form(w) for w in rest], warnings)

    def test_configuration_mistakes_are_logged_and_a_byte_order_mark_skipped(self):
        with open(self.cfg, "wb") as f:
            f.write(b"\xef\xbb\xbfspool_dir = " + self.spool.encode() + b"\nfail_close = false\ncase_id: X\n")
        server = self.start()
        self.assertEqual(server.call(b"QUIT")[1], b"1 OK\r\n")
        self.assertEqual(server.wait(), 0)
        where = f"warning: configuration {self.cfg} line "
        self.assertEqual(self.log_messages(), [
            f"keepcap 1.0.0 started; spool={self.spool}, fail_closed=true, config={self.cfg}",
            where + '2: unknown key "fail_close" is ignored',
            where + '3: no "=" in "case_id: X"; the line is ignored'])

    def test_keepalive_and_a_server_that_stops_reading(self):
        server = self.start()
        start = time.monotonic()
        self.assertEqual(server.read_line(), KEEPALIVE)
        self.assertGreaterEqual(time.monotonic() - start, 4.5)
        # The next keep-alive cannot be written: keepcap ends with status 0.
        server.proc.stdout.close()
        self.assertEqual(server.wait(), 0)


def posix_form(text):
    """Paths as keepcap prints them, in the POSIX form of this side: under Wine the
    folder of the program is named on drive Z:, which maps "/"."""
    return text.replace("Z:\\", "/").replace("\\", "/") if WINDOWS else text
