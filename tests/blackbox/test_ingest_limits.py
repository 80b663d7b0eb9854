"""keepd ingest against a spool record it cannot hold: above the stated size limit, or larger than the
memory the process may use. The record stays in the spool, is named once, and the records after it
are archived."""
import hashlib
import os
import re
import resource
import subprocess
import threading
import time

from harness import KEEPD, TIMEOUT, WAIT, TempDirTest, posix_only

GiB = 1 << 30
MiB = 1 << 20
# The largest record ingest takes, as README states it.
MAX_RECORD = GiB


def record(n):
    return (f"X-Journal-Envelope-From: a@example.org\r\nX-Journal-Envelope-To: b@example.org\r\n"
            f"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: {1700000000 + n}\r\n"
            f"Subject: record {n}\r\n\r\nbody {n}\r\n").encode()


def rel_path(data):
    d = hashlib.sha256(data).hexdigest()
    return f"{d[:2]}/{d[2:4]}/{d}.m"


def sanitized():
    # A sanitizer's shadow memory needs far more address space than any limit here allows.
    with open(KEEPD, "rb") as f:
        return b"__asan_init" in f.read()


def address_space(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@posix_only("sparse files and address-space limits")
class OversizedRecordTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if sanitized():
            self.skipTest("sanitizer build")
        self.inst = self.install(poll_interval_secs=1)
        os.makedirs(self.inst.spool)

    def spool(self, name, data):
        path = os.path.join(self.inst.spool, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def sparse(self, name, size):
        # Sorted first, as a record captured earlier would be.
        path = os.path.join(self.inst.spool, name)
        with open(path, "wb") as f:
            f.write(record(0))
            f.truncate(size)
        return path

    # (what, size of the record, address space of keepd): one above the stated limit, one below it
    # that does not fit in the memory the process may use.
    CASES = [
        ("above the limit", 4 * GiB, 1536 * MiB),
        ("larger than memory", MAX_RECORD - 1, 512 * MiB),
    ]

    def test_run_once_keeps_the_record_and_archives_the_others(self):
        n = 0
        for encrypt in ("false", "true"):
            for what, size, memory in self.CASES:
                with self.subTest(what=what, encrypt=encrypt):
                    self.inst.settings["encrypt"] = encrypt
                    self.inst.write_cfg()
                    big = self.sparse("00-big.spool", size)
                    small = [record(n + 1), record(n + 2)]
                    n += 2
                    for i, data in enumerate(small, 1):
                        self.spool(f"{i:02d}-small.spool", data)
                    r = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT,
                                       env=self.inst.env(), preexec_fn=address_space(memory))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    events = [re.sub(r"^\d+ ", "", line) for line in r.stdout.decode().splitlines()]
                    self.assertEqual(events, [
                        f"record too large, kept in spool: {big} ({size} bytes)",
                        f"archived {rel_path(small[0])}",
                        f"archived {rel_path(small[1])}",
                        "run-once: archived=2 duplicate=0 errors=1",
                    ])
                    self.assertEqual(os.listdir(self.inst.spool), ["00-big.spool"])
                    self.assertEqual(os.path.getsize(big), size)
                    os.remove(big)

    def test_record_is_held_once_plain_and_encrypted(self):
        # Memory for three copies of the record, not for three copies and the program beside them:
        # a record held once (sealed and read back in pieces) is archived all the same.
        size = 64 * MiB
        for n, encrypt in ((10, "false"), (20, "true")):
            with self.subTest(encrypt=encrypt):
                self.inst.settings["encrypt"] = encrypt
                self.inst.write_cfg()
                large = record(n) + bytes(size - len(record(n)))
                small = record(n + 1)
                self.spool("00-large.spool", large)
                self.spool("01-small.spool", small)
                r = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT,
                                   env=self.inst.env(), preexec_fn=address_space(3 * size))
                self.assertEqual(r.returncode, 0, r.stderr)
                events = [re.sub(r"^\d+ ", "", line) for line in r.stdout.decode().splitlines()]
                self.assertEqual(events, [
                    f"archived {rel_path(large)}",
                    f"archived {rel_path(small)}",
                    "run-once: archived=2 duplicate=0 errors=0",
                ])
                self.assertEqual(os.listdir(self.inst.spool), [])

    def test_run_names_it_once_and_goes_on(self):
        big = self.sparse("00-big.spool", 4 * GiB)
        first = self.spool("01-small.spool", record(1))
        proc = subprocess.Popen([KEEPD, "run"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=self.inst.env(), preexec_fn=address_space(1536 * MiB))
        self.addCleanup(proc.wait, timeout=30)
        self.addCleanup(proc.kill)
        lines = []
        threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()

        def wait_for(text):
            end = time.monotonic() + WAIT
            while time.monotonic() < end and proc.poll() is None:
                if any(text in line.decode() for line in list(lines)):
                    return
                time.sleep(0.05)
            self.fail(f"no line with {text!r}: {lines}")

        wait_for(f"archived {rel_path(record(1))}")
        # A record spooled later is archived by a later pass, which meets the large one again.
        self.spool("02-small.spool", record(2))
        wait_for(f"archived {rel_path(record(2))}")
        self.assertIsNone(proc.poll())
        told = [re.sub(r"^\d+ ", "", line.decode()) for line in list(lines) if b"record too large" in line]
        self.assertEqual(told, [f"record too large, kept in spool: {big} ({4 * GiB} bytes)\n"])
        self.assertFalse(os.path.exists(first))
        # A pass removes its spool files once the index lines are flushed, just after its last line.
        end = time.monotonic() + WAIT
        while os.listdir(self.inst.spool) != ["00-big.spool"] and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(os.listdir(self.inst.spool), ["00-big.spool"])
