"""keepd timestamp and verify against a real local RFC 3161 authority (openssl ts)."""
import os
import shutil
import subprocess

from harness import TIMEOUT, TempDirTest, joined
from tsa_authority import TsaPeer


def openssl_verify(manifest, reply, ca):
    return subprocess.run(["openssl", "ts", "-verify", "-data", manifest, "-in", reply, "-CAfile", ca],
                          capture_output=True, timeout=TIMEOUT)


class TimestampTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        self.peer.__enter__()
        self.addCleanup(self.peer.stop)

    def add_object(self, name, data):
        folder = os.path.join(self.tmp, "archive", name[:2], name[2:4])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".m"), "wb") as f:
            f.write(data)

    def test_fresh_installation_gets_a_verifiable_time_stamp(self):
        for path in ("/authority", "/chunked-authority"):
            with self.subTest(path=path):
                inst = self.install(tsa_url=self.peer.url(path))
                shutil.rmtree(inst.integrity, ignore_errors=True)
                self.add_object("ab" * 32, b"an archived record")
                r = inst.keepd("timestamp")
                self.assertEqual(r.returncode, 0, r.stderr)
                manifest = os.path.join(inst.integrity, "00000001.manifest")
                reply = manifest + ".tsr"
                size = os.path.getsize(reply)
                shown = joined(inst.integrity, "00000001.manifest")
                self.assertEqual(r.stdout.decode(),
                                 f"timestamped {shown} -> {shown}.tsr ({size} bytes). "
                                 f"Verify with: openssl ts -reply -in {shown}.tsr -text\n")
                v = openssl_verify(manifest, reply, self.peer.ca_file())
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                self.assertIn(b"Verification: OK", v.stdout)

    def test_failing_authorities_and_bad_urls(self):
        cases = [
            ("/status500", 1, b"timestamp failed: TSA HTTP error: HTTP/1.1 500 Internal Server Error\n"),
            ("/noterm", 1, b"timestamp failed: no HTTP header terminator\n"),
            ("/nonder", 1, b"timestamp failed: TSA response is not DER (no SEQUENCE)\n"),
            ("/close", 1, b"timestamp failed: no HTTP header terminator\n"),
        ]
        for path, status, err in cases:
            with self.subTest(path=path):
                inst = self.install(tsa_url=self.peer.url(path))
                r = inst.keepd("timestamp")
                self.assertEqual((r.returncode, r.stderr, r.stdout), (status, err, b""))
                self.assertFalse(os.path.exists(os.path.join(inst.integrity, "00000001.manifest.tsr")))
        for url in ("https://127.0.0.1/", "HTTP://127.0.0.1/", "http://127.0.0.1:65536/", "http://127.0.0.1:/"):
            with self.subTest(url=url):
                inst = self.install(tsa_url=url)
                r = inst.keepd("timestamp")
                self.assertEqual((r.returncode, r.stderr),
                                 (1, "timestamp failed: tsa_url must be http://\u2026\n".encode()))

    def test_no_authority_configured(self):
        for url in ("", "   "):
            with self.subTest(url=url):
                inst = self.install(tsa_url=url)
                r = inst.keepd("timestamp")
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, "no TSA configured \u2014 set tsa_url (e.g. "
                                 "http://timestamp.digicert.com) in keepd.cfg\n".encode())
                self.assertFalse(os.path.exists(inst.integrity))

    def test_verify_reports_a_removed_object_once(self):
        inst = self.install()
        self.add_object("cd" * 32, b"one")
        self.add_object("ef" * 32, b"two")
        self.assertEqual(inst.keepd("verify").returncode, 0)
        os.remove(os.path.join(self.tmp, "archive", "cd", "cd", "cd" * 32 + ".m"))
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^manifest #2  files=1  top=[0-9a-f]{16}$")
        self.assertEqual(lines[1:], [
            "since last check: added=0 changed=0 removed=1",
            "chain_ok=true",
            "!! TAMPER SUSPECTED: changed=0 removed=1 \u2014 reconcile `removed` against purge-audit.log; "
            "`changed` is never legitimate.",
            "   removed cd/cd/" + "cd" * 32 + ".m",
        ])
        self.assertRegex(r.stderr.decode(), r"^\d+ INTEGRITY ALERT manifest #2: changed=0 removed=1 ")
        r = inst.keepd("verify")
        self.assertTrue(r.stdout.endswith(b"integrity OK (no changed/removed records since last check)\n"))
