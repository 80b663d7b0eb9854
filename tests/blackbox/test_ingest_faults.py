"""keepd run-once killed at random points: every record ends up archived once, intact and indexed."""
import ctypes
import ctypes.util
import hashlib
import os
import random
import signal
import subprocess
import time

from harness import KEEPD, TIMEOUT, TempDirTest

RECORDS = 500


def open_sealed(key, obj):
    """The plain record of an object in the QVE1 form (or the bytes themselves)."""
    if len(obj) < 28 or obj[:4] != b"QVE1":
        return obj
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    body = obj[28:]
    out = ctypes.create_string_buffer(max(len(body) - 16, 1))
    out_len = ctypes.c_ulonglong(0)
    rc = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        out, ctypes.byref(out_len), None, body, ctypes.c_ulonglong(len(body)), None,
        ctypes.c_ulonglong(0), obj[4:28], key)
    if rc != 0:
        raise AssertionError("object does not authenticate")
    return out.raw[:out_len.value]


class KilledIngestTest(TempDirTest):
    def test_sigkill_at_random_points_loses_and_doubles_nothing(self):
        inst = self.install(encrypt="true")
        os.makedirs(inst.spool)
        expected = set()
        for n in range(RECORDS):
            data = (f"X-Journal-Envelope-From: s{n}@example.org\r\nX-Journal-Envelope-To: r@example.com\r\n"
                    f"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: {1772445600 + n}\r\n"
                    f"Subject: Record {n}\r\n\r\n" + "Line of body text.\r\n" * 100).encode()
            with open(os.path.join(inst.spool, f"{n:032x}-7-{n}.spool"), "wb") as f:
                f.write(data)
            expected.add(hashlib.sha256(data).hexdigest())

        seed = int(time.time())
        rng = random.Random(seed)
        kills = 0
        for _ in range(12):
            if not os.listdir(inst.spool):
                break
            p = subprocess.Popen([KEEPD, "run-once"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=inst.env())
            time.sleep(rng.uniform(0.0, 0.15))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                kills += 1
            p.wait(timeout=TIMEOUT)
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b" errors=0\n"), r.stdout[-200:])
        self.assertEqual(os.listdir(inst.spool), [], f"seed {seed}")

        with open(os.path.join(inst.keys, "archive.key"), "rb") as f:
            key = f.read()
        found = []
        for folder, _, files in os.walk(inst.archive):
            for name in files:
                if not name.endswith(".m"):
                    continue
                with open(os.path.join(folder, name), "rb") as f:
                    plain = open_sealed(key, f.read())
                self.assertEqual(hashlib.sha256(plain).hexdigest() + ".m", name, f"seed {seed}")
                found.append(name[:-2])
        self.assertEqual(sorted(found), sorted(expected), f"seed {seed}, {kills} kills")

        catalog_path = os.path.join(inst.index, "catalog.tsv")
        with open(catalog_path, "rb") as f:
            digests = [line.split(b"\t")[0].decode() for line in f.read().splitlines()]
        self.assertEqual(len(digests), len(set(digests)), f"a line doubled, seed {seed}")

        r = inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: {RECORDS} record(s) indexed from {inst.archive}\n".encode())
        with open(catalog_path, "rb") as f:
            digests = [line.split(b"\t")[0].decode() for line in f.read().splitlines()]
        self.assertEqual(digests, sorted(expected))
