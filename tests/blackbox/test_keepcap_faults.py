"""Single I/O faults over a 20-message capture session under fail-closed: every OK has a complete record
whose file, folder entry and the folders made on the way were flushed before the reply; every failure is
REJECTED and leaves no record behind (or logs a possible duplicate); records land only in the spool."""
import os
import re
import shutil
import tempfile

import faults
from keepcap_fixture import KeepcapFixture
from mailserver import queue_file_bytes, spool_record

MESSAGES = 20
CALLS = "open,write,fsync,rename,unlink,mkdir"
CAPTURED = re.compile(rb"X-Journal-Captured: ([0-9]+)\r\n")
MESSAGE_NO = re.compile(rb"Message-ID: <m([0-9]+)@example.test>")
REPLY = re.compile(rb"^([0-9]+) (OK|REJECTED journaling unavailable)\r$")


def envelope(n):
    return f"s{n}@example.org".encode(), [f"r{n}@example.com".encode(), f"bcc{n}@example.net".encode()]


def message(n):
    return (f"From: s{n}@example.org\r\nSubject: Sweep {n}\r\nMessage-ID: <m{n}@example.test>\r\n\r\n".encode()
            + b"body line\r\n" * (n * 50 if n % 7 != 6 else 60000))  # two of them span several read blocks


class KeepcapFaultSweepTest(KeepcapFixture):
    def setUp(self):
        super().setUp()
        if not faults.available():
            self.skipTest("fault library not built")
        # Two folders to make on the way, so that their flushes are swept too.
        self.journal = os.path.join(self.tmp, "journal")
        self.spool = os.path.join(self.journal, "spool")
        self.configure()
        for n in range(MESSAGES):
            self.write_queue(f"{n}.msg", queue_file_bytes(*envelope(n), message(n)))
        self.input = b"".join(b"%d FILE queue/%d.msg\r\n" % (n + 1, n) for n in range(MESSAGES))
        self.input += b"%d QUIT\r\n" % (MESSAGES + 1)
        self.env = dict(os.environ, PELLOR_KEEPCAP_CFG=self.cfg)

    def reset(self):
        shutil.rmtree(self.journal, ignore_errors=True)
        self.remove_log()

    def run_traced(self, n, calls=CALLS, path=None, errno="EIO"):
        """One session with the Nth watched call failing; (result, [(family, path, result)])."""
        self.reset()
        with tempfile.TemporaryDirectory(prefix="pellor-trace-") as t:
            trace_file = os.path.join(t, "trace")
            result = faults.run([self.exe], self.env, calls, n=n, errno=errno, path=path or self.tmp,
                                input=self.input, trace_file=trace_file)
            events = []
            if os.path.exists(trace_file):
                with open(trace_file, "rb") as f:
                    for raw in f.read().decode("utf-8", "replace").splitlines():
                        _, family, rest = raw.split(" ", 2)
                        where, _, outcome = rest.rpartition(" ")
                        events.append((family, where, outcome))
        return result, events

    def log_text(self):
        log = os.path.join(self.bin, "keepcap.log")
        if not os.path.exists(log):
            return ""
        with open(log, "rb") as f:
            return f.read().decode()

    def records(self, note):
        """Message number -> paths of its records; asserts nothing else was left anywhere."""
        out = {}
        fixed = {os.path.join(self.bin, "keepcap"), os.path.join(self.bin, "keepcap.log"), self.cfg}
        for folder, _, files in os.walk(self.tmp):
            for name in files:
                path = os.path.join(folder, name)
                if path in fixed or folder == self.queue:
                    continue
                self.assertEqual((folder, name.endswith(".spool")), (self.spool, True), f"{path}, {note}")
                with open(path, "rb") as f:
                    data = f.read()
                n = int(MESSAGE_NO.search(data).group(1))
                captured = int(CAPTURED.search(data).group(1))
                self.assertEqual(data, spool_record(*envelope(n), message(n), captured), f"{path}, {note}")
                out.setdefault(n, []).append(path)
        return out

    def check_session(self, result, events, note, flushes=True):
        self.assertEqual(result.returncode, 0, note)
        lines = result.stdout.split(b"\n")
        self.assertEqual(lines[-2:], [b"%d OK\r" % (MESSAGES + 1), b""], note)
        verdicts = {}
        for line in lines[:-2]:
            seq, verdict = REPLY.match(line).groups()
            verdicts[int(seq) - 1] = verdict == b"OK"
        self.assertEqual(sorted(verdicts), list(range(MESSAGES)), note)
        records, log = self.records(note), self.log_text()
        for n, ok in verdicts.items():
            paths = records.get(n, [])
            if ok:
                self.assertEqual(len(paths), 1, f"message {n}, {note}")
                if flushes:
                    self.check_flushed(events, n, paths[0], note)
            else:
                for path in paths:
                    self.assertIn(f"possible duplicate, record left in the spool: {path} (", log, note)
        return verdicts

    def check_flushed(self, events, n, path, note):
        """Between the start of the message's capture and the next, in order: the temporary file flushed,
        renamed to the record, the spool folder flushed; every folder made so far flushed in its parent."""
        start = events.index(("open", os.path.join(self.queue, f"{n}.msg"), "ok"))
        end = next((i for i in range(start + 1, len(events))
                    if events[i][0] == "open" and events[i][1].startswith(self.queue + "/")), len(events))
        mine = events[start:end]
        renamed = mine.index(("rename", path, "ok"))
        self.assertTrue(any(f == "fsync" and p.startswith(path + ".") and p.endswith(".tmp") and r == "ok"
                            for f, p, r in mine[:renamed]), f"record file of {n} not flushed, {note}")
        self.assertIn(("fsync", self.spool, "ok"), mine[renamed:], f"spool folder after {n} not flushed, {note}")
        for i, (family, folder, outcome) in enumerate(events[:end]):
            if family == "mkdir" and outcome == "ok":
                self.assertIn(("fsync", os.path.dirname(folder), "ok"), events[i:end],
                              f"{folder} not flushed before OK of {n}, {note}")

    def sweep(self, calls, path, flushes=True):
        # One traced keepcap session per watched call, a few hundred in all: the price of trying
        # every single fault point rather than a sample of them.
        self.reset()
        total, _ = faults.count_calls([self.exe], self.env, calls, path=path, input=self.input)
        clean, events = self.run_traced(0, calls, path)
        self.assertEqual(self.check_session(clean, events, "no fault", flushes), {n: True for n in range(MESSAGES)})
        rejected = 0
        for n in range(1, total + 1):
            result, events = self.run_traced(n, calls, path)
            failed = [e for e in events if e[2] == "FAULT"]
            verdicts = self.check_session(result, events, f"fault {n}: {failed}", flushes)
            rejected += list(verdicts.values()).count(False)
        self.assertGreater(rejected, 0)

    def test_every_single_fault_in_a_session(self):
        self.sweep(CALLS, self.tmp)

    def test_every_single_read_fault_of_the_queue_files(self):
        # The first read takes the envelope, the next ones stream the message into the record (the
        # opens are in the sweep above).
        self.sweep("read", self.queue, flushes=False)

    def test_a_record_that_cannot_be_taken_back_is_logged_as_possible_duplicate(self):
        # The spool folder's flush fails after the first rename, and so does the removal of the record.
        result, events = self.run_traced("2,3", calls="fsync,unlink", path=self.spool)
        self.assertEqual([e[0] for e in events if e[2] == "FAULT"], ["fsync", "unlink"])
        verdicts = self.check_session(result, events, "fsync and unlink", flushes=False)
        self.assertEqual(verdicts, {n: n != 0 for n in range(MESSAGES)})
        [path] = self.records("fsync and unlink")[0]
        self.assertIn(f"FAIL spool write: {self.spool}: Input/output error (os error 5); possible duplicate, record left in the "
                      f"spool: {path} (Input/output error (os error 5))\n", self.log_text())
