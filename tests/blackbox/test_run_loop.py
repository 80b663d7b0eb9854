"""keepd run as a background service: continuous ingest, scheduled checks, concurrent checks."""
import os
import re
import signal
import subprocess
import threading
import time

from harness import KEEPD, TIMEOUT, TempDirTest, WAIT, WINDOWS, assert_gap_free_chain, host_path, posix_only
from tsa_authority import TsaPeer

RECORD = ("X-Journal-Envelope-From: a@example.org\r\nX-Journal-Envelope-To: b@example.org\r\n"
          "X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: 1700000000\r\nSubject: {n}\r\n\r\nbody {n}\r\n")


class Service:
    """`keepd run` with its output collected line by line."""

    def __init__(self, inst):
        self.lines = []
        self.errors = []
        self.proc = subprocess.Popen([KEEPD, "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=inst.env())
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.lines), (self.proc.stderr, self.errors))]
        for t in self.readers:
            t.start()

    def _read(self, stream, into):
        for raw in stream:
            into.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for(self, pattern, timeout=WAIT, stream=None):
        lines = self.lines if stream is None else stream
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in list(lines):
                m = re.search(pattern, line)
                if m:
                    return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no line matching {pattern!r}; out={self.lines} err={self.errors}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for t in self.readers:
            t.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class RunLoopTest(TempDirTest):
    def start(self, inst):
        svc = Service(inst)
        self.addCleanup(svc.stop)
        return svc

    def drop(self, inst, n):
        os.makedirs(inst.spool, exist_ok=True)
        tmp = os.path.join(inst.spool, f"r{n}.tmp")
        with open(tmp, "w", newline="") as f:
            f.write(RECORD.format(n=n))
        os.rename(tmp, os.path.join(inst.spool, f"r{n}.spool"))

    def test_records_dropped_while_running_are_archived_indexed_and_checked_and_stamped(self):
        peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        peer.__enter__()
        self.addCleanup(peer.stop)
        inst = self.install(poll_interval_secs=0, verify_interval_secs=1, tsa_url=peer.url("/authority"),
                            index_dir=os.path.join(self.tmp, "index"))
        os.makedirs(inst.spool)  # as init leaves it
        svc = self.start(inst)
        start = svc.wait_for(r"^\d+ keepd 1\.0\.0 run; spool=(\S+) archive=(\S+) encrypted=false config=(\S+)$")
        self.assertEqual(start.groups(), (inst.spool, inst.archive, inst.cfg))
        svc.wait_for(r"^\d+ integrity check #1 ok: files=0 added=0$")
        for n in range(3):
            self.drop(inst, n)
        m = svc.wait_for(r"^\d+ integrity check #(\d+) ok: files=3 added=(\d+)$")
        stamped = svc.wait_for(r"^\d+ manifest #%s timestamped -> (\S+)$" % m.group(1))
        self.assertEqual(len([l for l in svc.lines if " archived " in l]), 3, svc.lines)
        self.assertEqual(os.listdir(inst.spool), [])
        with open(os.path.join(self.tmp, "index", "catalog.tsv"), encoding="utf-8") as f:
            self.assertEqual(len(f.read().splitlines()), 3)
        reply = host_path(stamped.group(1))
        manifest = reply[:-len(".tsr")]
        v = subprocess.run(["openssl", "ts", "-verify", "-data", manifest, "-in", reply,
                            "-CAfile", peer.ca_file()], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        self.assertEqual(svc.errors, [])
        self.assertIsNone(svc.proc.poll())

    def test_failing_authority_and_closed_console_do_not_end_the_loop(self):
        peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        peer.__enter__()
        self.addCleanup(peer.stop)
        inst = self.install(poll_interval_secs=0, verify_interval_secs=0, tsa_url=peer.url("/status500"))
        svc = self.start(inst)
        svc.wait_for(r"^\d+ timestamp \(non-fatal\) failed: TSA HTTP error: HTTP/1\.1 500 Internal Server Error \(tsa_url \S+\)$",
                     stream=svc.errors)
        svc.wait_for(r"^\d+ integrity check #3 ok")
        svc.stop()

        # Both console pipes closed from the start: every line fails to be written.
        proc = subprocess.Popen([KEEPD, "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env())
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.kill)
        proc.stdout.close()
        proc.stderr.close()
        self.drop(inst, 1)
        before = len(os.listdir(inst.integrity))
        end = time.monotonic() + WAIT
        while (os.listdir(inst.spool) or len(os.listdir(inst.integrity)) < before + 3) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(os.listdir(inst.spool), [])
        self.assertGreaterEqual(len(os.listdir(inst.integrity)), before + 3)
        self.assertIsNone(proc.poll())

    def test_a_second_run_ends_at_once_and_a_missing_spool_is_named(self):
        inst = self.install(poll_interval_secs=0, verify_interval_secs=3600)
        svc = self.start(inst)
        svc.wait_for(r"^\d+ integrity check #1 ok")
        svc.wait_for(r"^\d+ warning: spool_dir " + re.escape(inst.spool) + " does not exist; ", stream=svc.errors)
        r = inst.keepd("run")
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        # Under the emulator the process id the test sees is the emulator's.
        pid = r"\d+" if WINDOWS else str(svc.proc.pid)
        self.assertRegex(r.stderr.decode(), r"^keepd run is already running \(pid " + pid + r"\)\n$")
        # It checked nothing: the one manifest is the first run's.
        self.assertEqual([n for n in os.listdir(inst.integrity) if n.endswith(".manifest")], ["00000001.manifest"])
        pid_file = os.path.join(inst.index, "run.pid")
        if not WINDOWS:
            self.assertEqual(os.stat(pid_file).st_mode & 0o777, 0o600)
            # Whatever stands at run.pid, the refusal reads a few bytes and quotes digits only.
            decoy = os.path.join(self.tmp, "decoy")
            with open(decoy, "w") as f:
                f.write("4242\n")
            for what, make in (("control characters", lambda: open(pid_file, "w").write("12\x1b[2J34\n")),
                               ("a sparse giant", lambda: os.truncate(pid_file, 3 << 30)),
                               ("a link", lambda: (os.remove(pid_file), os.symlink(decoy, pid_file)))):
                with self.subTest(what):
                    if os.path.islink(pid_file):
                        os.remove(pid_file)
                    make()
                    r = inst.keepd("run")
                    self.assertEqual((r.returncode, r.stderr), (1, b"keepd run is already running (pid unknown)\n"))

    def test_a_server_that_cannot_start_says_so_among_the_event_lines(self):
        inst = self.install(api_bind="nonsense", web_bind="127.0.0.1:99999")
        svc = self.start(inst)
        svc.wait_for(r"^\d+ API server stopped: invalid socket address: nonsense$", stream=svc.errors)
        svc.wait_for(r"^\d+ web UI stopped: invalid socket address: 127\.0\.0\.1:99999$", stream=svc.errors)
        svc.wait_for(r"^\d+ integrity check #1 ok")

    @posix_only("termination signals")
    def test_a_termination_request_ends_run_between_its_steps_with_a_line(self):
        inst = self.install(poll_interval_secs=3600)
        svc = self.start(inst)
        svc.wait_for(r"^\d+ integrity check #1 ok")
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.proc.wait(timeout=WAIT), 0)
        for t in svc.readers:
            t.join(timeout=10)
        svc.wait_for(r"^\d+ keepd run stopped \(termination request\)$", stream=svc.errors)

    def test_concurrent_checks_leave_a_gap_free_chain(self):
        inst = self.install(poll_interval_secs=0, verify_interval_secs=0)
        for n in range(5):
            self.drop(inst, n)
        svc = self.start(inst)
        svc.wait_for(r"^\d+ integrity check #1 ok")
        seqs = []
        # A number of checks, not a stretch of time: a busy machine makes fewer in the same time.
        deadline = time.monotonic() + WAIT

        def hammer():
            while len(seqs) < 12 and time.monotonic() < deadline:
                r = inst.keepd("verify")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                seqs.append(int(re.search(rb"^manifest #(\d+) ", r.stdout, re.M).group(1)))

        workers = [threading.Thread(target=hammer) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=WAIT)
        svc.stop()
        seqs += [int(m.group(1)) for m in (re.search(r"integrity check #(\d+) ok", l) for l in svc.lines) if m]
        self.assertEqual(svc.errors, [])

        numbers = assert_gap_free_chain(self, inst.integrity)
        # Every pass wrote its own number: none was taken twice. The loop is killed, so its last
        # manifest may be in place before its line was printed.
        if numbers and numbers[-1] not in seqs:
            seqs.append(numbers[-1])
        self.assertEqual(sorted(seqs), numbers)
        self.assertGreater(len(numbers), 10)
