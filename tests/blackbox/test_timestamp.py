"""keepd timestamp and verify against a real local RFC 3161 authority (openssl ts)."""
import hashlib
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
                                 f"Verify with: openssl ts -verify -data {shown} -in {shown}.tsr "
                                 "-CAfile <the authority's CA certificate file>; "
                                 f"show it with: openssl ts -reply -in {shown}.tsr -text\n")
                v = openssl_verify(manifest, reply, self.peer.ca_file())
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                self.assertIn(b"Verification: OK", v.stdout)

    def test_failing_authorities_and_bad_urls(self):
        cases = [
            ("/status500", 1, "timestamp failed: TSA HTTP error: HTTP/1.1 500 Internal Server Error"),
            ("/noterm", 1, "timestamp failed: no HTTP header terminator"),
            ("/nonder", 1, "timestamp failed: TSA response is not DER (no SEQUENCE)"),
            ("/close", 1, "timestamp failed: no HTTP header terminator"),
        ]
        for path, status, err in cases:
            with self.subTest(path=path):
                inst = self.install(tsa_url=self.peer.url(path))
                self.assertEqual(inst.keepd("init").returncode, 0)
                r = inst.keepd("timestamp")
                # The failing authority is named.
                self.assertEqual((r.returncode, r.stderr, r.stdout),
                                 (status, f"{err} (tsa_url {self.peer.url(path)})\n".encode(), b""))
                self.assertFalse(os.path.exists(os.path.join(inst.integrity, "00000001.manifest.tsr")))
        for url in ("https://127.0.0.1/", "HTTP://127.0.0.1/", "http://127.0.0.1:65536/", "http://127.0.0.1:/"):
            with self.subTest(url=url):
                inst = self.install(tsa_url=url)
                self.assertEqual(inst.keepd("init").returncode, 0)
                r = inst.keepd("timestamp")
                self.assertEqual((r.returncode, r.stderr),
                                 (1, f"timestamp failed: tsa_url must be http://\u2026 (tsa_url {url})\n".encode()))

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
        one, two = hashlib.sha256(b"one").hexdigest(), hashlib.sha256(b"two").hexdigest()
        self.add_object(one, b"one")
        self.add_object(two, b"two")
        self.assertEqual(inst.keepd("verify").returncode, 0)
        os.remove(os.path.join(self.tmp, "archive", one[:2], one[2:4], one + ".m"))
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 3)
        lines = r.stdout.decode().splitlines()[1:]  # after the line naming the configuration
        self.assertRegex(lines[0], r"^manifest #2  files=1  top=[0-9a-f]{16}$")
        self.assertEqual(lines[1:], [
            "since last check: added=0 changed=0 removed=1",
            "chain_ok=true",
            "!! TAMPER SUSPECTED: changed=0 removed=1 \u2014 reconcile `removed` against purge-audit.log; "
            "`changed` is never legitimate.",
            f"   removed {one[:2]}/{one[2:4]}/{one}.m",
        ])
        self.assertRegex(r.stderr.decode(), r"^\d+ INTEGRITY ALERT manifest #2: changed=0 removed=1 ")
        r = inst.keepd("verify")
        self.assertTrue(r.stdout.endswith(b"integrity OK (no changed/removed records since last check)\n"))
        self.assertEqual(r.returncode, 0)

    def test_verify_reports_a_plain_object_that_is_not_its_name_once(self):
        inst = self.install()
        one = hashlib.sha256(b"one").hexdigest()
        self.add_object(one, b"one")
        self.assertEqual(inst.keepd("verify").returncode, 0)
        forged = "ab" * 32
        self.add_object(forged, b"forged bytes under a record's name")
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertIn(b"!! NOT THEIR NAME: 1 plain object(s) whose SHA-256 is not the digest their name gives; the "
                      b"record is not in them:\n   ab/ab/" + forged.encode() + b".m\n", r.stdout)
        self.assertNotIn(b"integrity OK", r.stdout)
        # The finding outlives the next check in status.
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertRegex(inst.keepd("status").stdout.decode(),
                         r"(?m)^ *last_alert=NOT THEIR NAME 1 \(manifest #2, ")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def rewritten(manifest_text, edit):
    """The manifest with its entries edited by `edit` and a top recomputed over them."""
    lines = manifest_text.decode().splitlines()
    prev, ts = lines[0][5:], lines[2]
    entries = edit([tuple(line.split(" ", 1)) for line in lines[3:]])
    body = "".join(f"{h} {p}\n" for h, p in entries)
    top = hashlib.sha256((prev + "\n" + body).encode()).hexdigest()
    return f"prev {prev}\ntop {top}\n{ts}\n{body}".encode()


class StampedEvidenceTest(TempDirTest):
    """A stamp is evidence kept outside: never replaced, never given to a manifest whose check failed."""

    def setUp(self):
        super().setUp()
        self.peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        self.peer.__enter__()
        self.addCleanup(self.peer.stop)

    def archive(self):
        inst = self.install(tsa_url=self.peer.url("/authority"))
        self.objects = []
        for n in range(2):
            data = b"record %d\r\n" % n
            d = hashlib.sha256(data).hexdigest()
            path = os.path.join(inst.archive, d[:2], d[2:4], d + ".m")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, data)
            self.objects.append(path)
        for _ in range(2):
            self.assertEqual(inst.keepd("verify").returncode, 0)
        return inst

    def manifest(self, inst, seq):
        return os.path.join(inst.integrity, f"{seq:08d}.manifest")

    def replies(self, inst):
        return sorted(n for n in os.listdir(inst.integrity) if n.endswith(".tsr"))

    def assert_verifies(self, manifest, reply, ok=True):
        v = openssl_verify(manifest, reply, self.peer.ca_file())
        self.assertEqual(v.returncode == 0, ok, v.stdout + v.stderr)

    def test_forged_latest_manifest_is_not_stamped_and_its_genuine_reply_stays(self):
        inst = self.archive()
        m2 = self.manifest(inst, 2)
        r = inst.keepd("timestamp")
        self.assertEqual(r.returncode, 0, r.stderr)
        genuine, reply = read(m2), read(m2 + ".tsr")
        self.assert_verifies(m2, m2 + ".tsr")
        # The attacker changes a record and rewrites the latest manifest to match, top recomputed:
        # its chain to manifest 1 still holds, only the reply outside tells.
        write(self.objects[0], b"forged")
        forged_hash = hashlib.sha256(b"forged").hexdigest()
        rel = os.path.relpath(self.objects[0], inst.archive).replace(os.sep, "/")
        write(m2, rewritten(genuine, lambda es: [(forged_hash if p == rel else h, p) for h, p in es]))
        r = inst.keepd("timestamp")
        shown = joined(inst.integrity, "00000002.manifest")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr.decode(), f"timestamp failed: broken chain: {shown}.tsr does not vouch for "
                                            f"{shown} as it stands (imprint differs)\n")
        self.assertEqual(self.replies(inst), ["00000002.manifest.tsr"])
        self.assertEqual(read(m2 + ".tsr"), reply)
        self.assert_verifies(m2, m2 + ".tsr", ok=False)
        original = os.path.join(self.tmp, "genuine.manifest")
        write(original, genuine)
        self.assert_verifies(original, m2 + ".tsr")
        v = inst.keepd("verify")
        self.assertEqual(v.returncode, 3)
        self.assertIn(f"!! CHAIN BROKEN: {shown}.tsr does not vouch for {shown} as it stands "
                      "(imprint differs)\n".encode(), v.stdout)

    def test_a_manifest_whose_check_did_not_hold_is_refused(self):
        def changed(inst):
            write(self.objects[0], b"changed")
            self.assertEqual(inst.keepd("verify").returncode, 3)

        def removed(inst):
            os.remove(self.objects[0])
            self.assertEqual(inst.keepd("verify").returncode, 3)

        def after_a_break(inst):
            with open(self.manifest(inst, 2), "ab") as f:
                f.write(b"\xff")
            self.assertEqual(inst.keepd("verify").returncode, 3)

        def top_edited(inst):
            text = read(self.manifest(inst, 2))
            top = text.split(b"\n")[1][4:]
            write(self.manifest(inst, 2), text.replace(top, b"0" * 64))

        def path_listed_twice(inst):
            m2 = self.manifest(inst, 2)
            write(m2, rewritten(read(m2), lambda es: sorted(es + [("0" * 64, es[0][1])], key=lambda e: (e[1], e[0]))))

        m = lambda inst, seq: joined(inst.integrity, f"{seq:08d}.manifest")
        suffix = " (reconcile removed against purge-audit.log; changed is tamper); not stamped\n"
        cases = [
            (changed, lambda inst: f"timestamp failed: the check that wrote {m(inst, 3)} found changed=1 removed=0"
             + suffix),
            (removed, lambda inst: f"timestamp failed: the check that wrote {m(inst, 3)} found changed=0 removed=1"
             + suffix),
            (after_a_break, lambda inst: f"timestamp failed: broken chain: {m(inst, 3)} follows a broken chain "
             "(prev BROKEN); run verify first\n"),
            (top_edited, lambda inst: f"timestamp failed: broken chain: {m(inst, 2)} top does not match its content\n"),
            (path_listed_twice, lambda inst: f"timestamp failed: the check that wrote {m(inst, 2)} found changed=1 "
             "removed=0" + suffix),
        ]
        for spoil, why in cases:
            with self.subTest(spoil.__name__):
                shutil.rmtree(self.tmp + "/archive", ignore_errors=True)
                shutil.rmtree(self.tmp + "/integrity", ignore_errors=True)
                inst = self.archive()
                spoil(inst)
                r = inst.keepd("timestamp")
                self.assertEqual((r.returncode, r.stderr.decode(), r.stdout), (1, why(inst), b""))
                self.assertEqual(self.replies(inst), [])
                # Once a check is clean again (the second after a break), it may be stamped.
                for _ in range(2):
                    inst.keepd("verify")
                r = inst.keepd("timestamp")
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_further_stamp_is_stored_beside_the_first(self):
        inst = self.archive()
        m2 = self.manifest(inst, 2)
        names = ["00000002.manifest.tsr", "00000002.manifest.2.tsr", "00000002.manifest.3.tsr"]
        kept = {}
        for n, name in enumerate(names):
            r = inst.keepd("timestamp")
            self.assertEqual(r.returncode, 0, r.stderr)
            shown = joined(inst.integrity, name)
            self.assertIn(f" -> {shown} (".encode(), r.stdout)
            self.assertEqual(self.replies(inst), sorted(names[:n + 1]))
            for earlier, data in kept.items():
                self.assertEqual(read(os.path.join(inst.integrity, earlier)), data)
            kept[name] = read(os.path.join(inst.integrity, name))
        for name in names:
            self.assert_verifies(m2, os.path.join(inst.integrity, name))
        # Further replies take no manifest number, and a check after them holds.
        v = inst.keepd("verify")
        self.assertEqual(v.returncode, 0, v.stdout)
        self.assertTrue(v.stdout.split(b"\n")[1].startswith(b"manifest #3 "), v.stdout)
