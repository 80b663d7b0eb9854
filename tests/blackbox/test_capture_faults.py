"""keepcap killed at random moments while mail flows: what it answered OK for reaches the
archive exactly once, and the spool never holds a record that is only half there."""
import hashlib
import os
import random
import re
import shutil
import time

from harness import KEEPCAP, TempDirTest
from mailserver import MailServer, queue_file_bytes, spool_record

ROUNDS = 8
PER_ROUND = 30
CAPTURED = re.compile(rb"X-Journal-Captured: ([0-9]+)\r\n")
MESSAGE_NO = re.compile(rb"Message-ID: <m([0-9]+)@example.test>")


def message(n, rng):
    # Mostly small, now and then large, so that kills also land inside a long write.
    size = rng.choice([200, 2000, 20000, 600000]) if n % 7 else 3_000_000
    body = (f"Line {n} of the message body, padded.\r\n" * (size // 36 + 1)).encode()
    head = (f"From: s{n}@example.org\r\nTo: r{n}@example.com\r\nSubject: Flow {n}\r\n"
            f"Message-ID: <m{n}@example.test>\r\n\r\n").encode()
    return head + body


class KilledCaptureTest(TempDirTest):
    def test_sigkill_while_mail_flows_loses_nothing_answered(self):
        seed = int(time.time())
        rng = random.Random(seed)
        note = f"seed {seed}"
        inst = self.install()
        bin_dir, queue = os.path.join(self.tmp, "bin"), os.path.join(self.tmp, "queue")
        os.makedirs(bin_dir)
        os.makedirs(queue)
        exe = os.path.join(bin_dir, "keepcap")
        shutil.copy2(KEEPCAP, exe)  # keepcap.log lands beside the program, inside the temporary folder
        cfg = os.path.join(self.tmp, "keepcap.cfg")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {inst.spool}\nbase_dir = {self.tmp}\n")
        env = dict(os.environ, PELLOR_KEEPCAP_CFG=cfg)

        envelopes = {}  # message number -> (sender, recipients, message)
        answered = set()
        for round_no in range(ROUNDS):
            server = MailServer(exe, env=env, cwd=self.tmp)
            self.addCleanup(server.stop)
            sent = {}
            for i in range(PER_ROUND):
                n = round_no * PER_ROUND + i
                sender = f"s{n}@example.org".encode()
                rcpts = [f"r{n}@example.com".encode(), f"bcc{n}@example.net".encode()]
                envelopes[n] = (sender, rcpts, message(n, rng))
                with open(os.path.join(queue, f"{n}.msg"), "wb") as f:
                    f.write(queue_file_bytes(sender, rcpts, envelopes[n][2]))
                sent[server.request(b"FILE", f"queue/{n}.msg".encode())] = n
            if round_no == ROUNDS - 1:
                server.request(b"QUIT")  # one clean ending among the kills
            else:
                time.sleep(rng.uniform(0.0, 0.2))
                server.proc.kill()
            while (line := server.read_line()) is not None:
                seq, _, verdict = line.rstrip(b"\r\n").partition(b" ")
                if verdict == b"OK" and seq in sent:
                    answered.add(sent[seq])
                else:
                    self.assertIn(verdict, (b"OK", b"keepalive"), f"{line!r}, {note}")
            server.stop()
        self.assertGreaterEqual(len(answered), PER_ROUND, note)  # the clean round answers all

        # Whatever bears the final name is a whole record of one message sent.
        def check_record(data, where):
            n = int(MESSAGE_NO.search(data).group(1))
            captured = int(CAPTURED.search(data).group(1))
            self.assertEqual(data, spool_record(*envelopes[n], captured), f"{where}, {note}")
            return n

        for name in os.listdir(inst.spool):
            if name.endswith(".spool"):
                with open(os.path.join(inst.spool, name), "rb") as f:
                    check_record(f.read(), name)

        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b" duplicate=0 errors=0\n"), r.stdout[-300:])
        self.assertEqual([n for n in os.listdir(inst.spool) if n.endswith(".spool")], [], note)

        archived = {}
        for folder, _, files in os.walk(inst.archive):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                self.assertEqual(hashlib.sha256(data).hexdigest() + ".m", name, note)
                n = check_record(data, name)
                archived[n] = archived.get(n, 0) + 1
        self.assertEqual({n: c for n, c in archived.items() if c != 1}, {}, f"archived twice, {note}")
        self.assertEqual(answered - set(archived), set(), f"answered OK but not archived, {note}")

        r = inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: {len(archived)} record(s) indexed from {inst.archive}\n".encode())
        with open(os.path.join(inst.index, "catalog.tsv"), "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), len(archived))
        self.assertEqual(len({line.split(b"\t")[0] for line in lines}), len(archived))
