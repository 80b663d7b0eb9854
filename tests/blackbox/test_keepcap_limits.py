"""keepcap against what could crash, misroute, misread or double a message: a message larger than its
memory, an LF envelope before a CR LF message, a settings file that cannot be read, closed standard
descriptors and control characters in request paths."""
import hashlib
import os
import re
import resource
import subprocess

import faults
from harness import WAIT, joined, os_text, posix_only
from keepcap_fixture import KeepcapFixture
from mailserver import queue_file_bytes, spool_record

MEMORY_LIMIT = 256 << 20
MiB = 1 << 20
REJECTED = b" REJECTED journaling unavailable\r\n"
MESSAGE = (b"Received: from client.example\r\nFrom: Ann <ann@example.org>\r\nReply-To: r@example.org\r\n"
           b"To: bob@example.com\r\nSubject: hi\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n")


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def sanitized(exe):
    # A sanitizer's shadow memory needs far more address space than the limit allows.
    with open(exe, "rb") as f:
        return b"__asan_init" in f.read()


class KeepcapLimitsTest(KeepcapFixture):
    @posix_only("the memory limit is an rlimit")
    def test_large_message_and_request_line_under_a_memory_limit(self):
        # The slowest case here: 400 MiB through the disk and a 300 MiB line through the pipe,
        # because only sizes above the memory limit show that nothing is held whole.
        if sanitized(self.exe):
            self.skipTest("sanitizer build")
        envelope = queue_file_bytes(b"s@x.org", [b"a@x.org", b"b@x.org"], b"", b"\n")
        head = b"From: s@x.org\r\nSubject: large\r\n\r\n"
        block = b"".join(b"%07d the body of a large message, line after line.\r\n" % i for i in range(MiB // 60))
        digest = hashlib.sha256(head)
        with open(os.path.join(self.queue, "large.msg"), "wb") as f:
            f.write(envelope + head)
            while f.tell() < 400 * MiB:
                f.write(block)
                digest.update(block)
        self.write_queue("small.msg", queue_file_bytes(b"s@x.org", [b"a@x.org"], MESSAGE))

        server = self.start(preexec_fn=limit_memory)
        seq, reply = server.call(b"FILE", b"queue/large.msg")
        self.assertEqual(reply, seq + b" OK\r\n")
        # A request line larger than the memory limit fails only its own request.
        seq = server.request(b"FILE", b"queue/" + b"q" * (300 * MiB))
        self.assertEqual(server.reply(), seq + REJECTED)
        seq, reply = server.call(b"FILE", b"queue/small.msg")
        self.assertEqual(reply, seq + b" OK\r\n")
        self.assertEqual(server.call(b"QUIT")[1], b"4 OK\r\n")
        self.assertEqual(server.wait(), 0)

        large, small = self.spool_files()
        with open(os.path.join(self.spool, large), "rb") as f:
            lines = b"".join(f.readline() for _ in range(4))
            captured = int(re.search(rb"X-Journal-Captured: (\d+)\r\n", lines).group(1))
            self.assertEqual(lines, spool_record(b"s@x.org", [b"a@x.org", b"b@x.org"], b"", captured))
            got = hashlib.sha256()
            while chunk := f.read(8 * MiB):
                got.update(chunk)
        self.assertEqual(got.hexdigest(), digest.hexdigest())
        self.assertEqual(self.log_messages(spooled_to=True)[1:], [
            "OK spooled (2 rcpt incl. bcc)", "FAIL request line longer than 1048576 bytes",
            "OK spooled (1 rcpt incl. bcc)"])

    def test_lf_envelope_before_a_crlf_message(self):
        rcpts = [b"a@x.org", b"bcc@x.org"]
        path = self.write_queue("lf.msg", queue_file_bytes(b"s@x.org", rcpts, MESSAGE, b"\n"))
        server = self.start()
        seq, reply = server.call(b"FILE", path)
        self.assertEqual(reply, seq + b" OK\r\n")
        server.close_stdin()
        self.assertEqual(server.wait(), 0)
        [name] = self.spool_files()
        with open(os.path.join(self.spool, name), "rb") as f:
            data = f.read()
        captured = int(re.search(rb"X-Journal-Captured: (\d+)\r\n", data).group(1))
        self.assertEqual(data, spool_record(b"s@x.org", rcpts, MESSAGE, captured))

    def test_a_settings_file_that_cannot_be_read_rejects_every_message(self):
        if not faults.available():
            self.skipTest("fault library not built")
        # The next candidate names a spool folder that no archive reads.
        with open(os.path.join(self.bin, "keepcap.cfg"), "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {self.tmp}/elsewhere\nfail_closed = no\n")
        path = self.write_queue("ok.msg", queue_file_bytes(b"s@x.org", [b"a@x.org"], MESSAGE))
        os.makedirs(os.path.join(self.tmp, "folder.cfg"))
        cases = [
            ("EIO", self.cfg, "Input/output error (os error 5)"),
            ("EACCES", self.cfg, "Permission denied (os error 13)"),
            (None, os.path.join(self.tmp, "folder.cfg"), "Is a directory (os error 21)"),
        ]
        for errno, cfg, text in cases:
            with self.subTest(errno=errno, cfg=cfg):
                self.remove_log()
                env = faults.fault_env(os.environ, "open", n=1, errno=errno, path=cfg) if errno else None
                server = self.start(cfg=cfg, env=env)
                for _ in range(3):
                    seq, reply = server.call(b"FILE", path)
                    self.assertEqual(reply, seq + REJECTED)
                server.close_stdin()
                self.assertEqual(server.wait(), 0)
                unreadable = f"cannot read settings {cfg}: {text}"
                self.assertEqual(self.log_messages(), [
                    "keepcap 1.0.0 started; spool=/var/lib/pellor-journal/spool, fail_closed=true, config=none: defaults",
                    unreadable + "; every message is rejected until restart", *["FAIL " + unreadable] * 3])
                self.assertEqual(self.spool_files(), [])
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "elsewhere")))

    def test_closed_standard_descriptors_are_never_taken_by_a_file(self):
        path = self.write_queue("ok.msg", queue_file_bytes(b"s@x.org", [b"a@x.org"], MESSAGE))
        for fd, data in [(1, b"1 FILE " + path + b"\r\n2 INTF\r\n"), (0, None), (2, b"1 QUIT\r\n")]:
            with self.subTest(closed=fd):
                self.remove_log()
                env = dict(os.environ, PELLOR_KEEPCAP_CFG=self.cfg)
                proc = subprocess.Popen([self.exe], stdin=subprocess.PIPE if fd else None,
                                        stdout=subprocess.PIPE if fd != 1 else None, stderr=subprocess.DEVNULL,
                                        env=env, cwd=self.tmp, preexec_fn=lambda fd=fd: os.close(fd))
                try:
                    # With standard output closed, the first keep-alive cannot be written: keepcap ends.
                    out, _ = proc.communicate(data, timeout=WAIT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=10)
                self.assertEqual(proc.returncode, 0)
                with open(os.path.join(self.bin, "keepcap.log"), "rb") as f:
                    log = f.read()
                self.assertNotIn(b"\r\n", log)
                self.assertEqual(self.log_messages(spooled_to=True)[1:], ["OK spooled (1 rcpt incl. bcc)"] if fd == 1 else [])
                if fd == 2:
                    self.assertEqual(out, b"1 OK\r\n")
        self.assertEqual(len(self.spool_files()), 1)

    def test_control_characters_of_request_paths_are_escaped_in_the_log(self):
        server = self.start()
        for arg in (b"queue/a\x00b\rc\x1b.msg", b"queue/x\ry\xc2\x85.msg"):
            seq, reply = server.call(b"FILE", arg)
            self.assertEqual(reply, seq + REJECTED)
        server.close_stdin()
        self.assertEqual(server.wait(), 0)
        q = joined(self.tmp, "queue")
        # Windows names cannot hold control characters at all.
        invalid = os_text("Invalid argument (os error 22)", "Invalid name. (os error 123)")
        self.assertEqual(self.log_messages()[1:], [
            f"FAIL read {q}/a\\x00b\\x0dc\\x1b.msg: {invalid}",
            f"FAIL read {q}/x\\x0dy\\u0085.msg: " + os_text("No such file or directory (os error 2)", invalid)])
