"""A full file system under the archive: nothing archived is harmed, nothing spooled is lost,
and everything goes on once space is free again. The test mounts its own small tmpfs."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from harness import KEEPCAP, KEEPD, TIMEOUT, TempDirTest, os_text

NO_SPACE = os_text("No space left on device (os error 28)", "Disk full. (os error 112)").encode()

FS_BYTES = 1 << 20


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                           capture_output=True, timeout=30)
    except OSError as e:
        return str(e)
    return None if r.returncode == 0 else (r.stderr.decode(errors="replace").strip() or "mount failed")


def umount(path):
    subprocess.run(["umount", "-l", path], capture_output=True, timeout=30)


def spool(inst, records):
    """Writes the records as the capture filter does (temporary name, then rename); their digests."""
    os.makedirs(inst.spool, exist_ok=True)
    digests = []
    for data in records:
        digest = hashlib.sha256(data).hexdigest()
        name = os.path.join(inst.spool, f"{digest[:32]}-4242-{len(digests)}.spool")
        with open(name + ".tmp", "wb") as f:
            f.write(data)
        os.rename(name + ".tmp", name)
        digests.append(digest)
    return digests


def record(n, subject="Invoice", to=("r@example.com",), body_lines=40):
    prov = (f"X-Journal-Envelope-From: s{n}@example.org\r\n"
            f"X-Journal-Envelope-To: {', '.join(to)}\r\n"
            f"X-Journal-Recipient-Count: {len(to)}\r\n"
            f"X-Journal-Captured: {1772445600 + n}\r\n")
    head = f"From: s{n}@example.org\r\nTo: {to[0]}\r\nSubject: {subject} {n}\r\n\r\n"
    return (prov + head + "Body line of the message.\r\n" * body_lines).encode("utf-8")


class FullFile:
    """A file that takes all free space of its file system, or all but some pages of it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "filler")

    def fill(self):
        chunk = b"\0" * 65536
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            for size in (65536, 4096, 1):
                try:
                    while os.write(fd, chunk[:size]) > 0:
                        pass
                except OSError:
                    pass
        finally:
            os.close(fd)

    def leave_free(self, pages):
        """Full file system, then exactly `pages` pages given back."""
        self.fill()
        page = os.statvfs(self.path).f_bsize
        size = os.path.getsize(self.path)
        os.truncate(self.path, max(0, (size // page - pages) * page))

    def remove(self):
        os.remove(self.path)


def empty_folder(folder):
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        if os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def catalog_lines(inst):
    try:
        with open(os.path.join(inst.index, "catalog.tsv"), "rb") as f:
            return f.read().split(b"\n")
    except FileNotFoundError:
        return [b""]


def snapshot(folder):
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(base, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


class FullDiskTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.fs = os.path.join(self.tmp, "fs")
        why = mount_tmpfs(self.fs, FS_BYTES)
        if why is not None:
            self.skipTest(f"cannot mount a small tmpfs for the full-disk test here ({why})")
        self.addCleanup(umount, self.fs)

    def install_on_fs(self, **settings):
        inst = self.install(archive_dir=os.path.join(self.fs, "archive"),
                            index_dir=os.path.join(self.fs, "index"),
                            manifest_dir=os.path.join(self.fs, "integrity"),
                            key_file=os.path.join(self.fs, "keys", "archive.key"), **settings)
        inst.archive = inst.settings["archive_dir"]
        inst.index = inst.settings["index_dir"]
        return inst

    def assert_catalog_whole(self, inst, digests_known):
        lines = catalog_lines(inst)
        self.assertEqual(lines[-1], b"", "the catalog ends inside a line")
        for line in lines[:-1]:
            fields = line.split(b"\t")
            self.assertEqual(len(fields), 10, f"broken catalog line {line[:120]!r}")
            self.assertIn(fields[0].decode(), digests_known)
        return [line.split(b"\t")[0].decode() for line in lines[:-1]]

    def test_ingest_on_a_full_archive_keeps_spool_and_recovers(self):
        for encrypt in ("false", "true"):
            with self.subTest(encrypt=encrypt):
                empty_folder(self.fs)
                shutil.rmtree(os.path.join(self.tmp, "spool"), ignore_errors=True)
                self.run_full_archive(self.install_on_fs(encrypt=encrypt))

    def run_full_archive(self, inst):
        first = [record(n) for n in range(12)]
        known = set(spool(inst, first))
        r = inst.keepd("run-once")
        self.assertTrue(r.stdout.endswith(b"run-once: archived=12 duplicate=0 errors=0\n"), r.stdout[-300:])
        r = inst.keepd("verify")
        self.assertIn(b"integrity OK", r.stdout)
        before = snapshot(inst.archive)
        filler = FullFile(self.fs)

        # Room for the object but not for its long catalog line: the index line fails whole,
        # it is never left cut off for the next line to be glued onto.
        many = tuple(f"recipient.number.{i}@example.com" for i in range(300))
        big = record(200, subject="Grüße " * 600, to=many, body_lines=2)
        filler.leave_free(-(-(len(big) + 64) // 4096) + 1)
        known |= set(spool(inst, [big]))
        r = inst.keepd("run-once")
        self.assertIn(b" index-append-error (archive ok): " + NO_SPACE + b"\n", r.stdout)
        self.assertTrue(r.stdout.endswith(b"run-once: archived=1 duplicate=0 errors=0\n"), r.stdout[-300:])
        self.assert_catalog_whole(inst, known)
        # Its spool file stays until its lines are in.
        self.assertEqual(len(os.listdir(inst.spool)), 1)

        # No room for a new object: every record stays in the spool, counted as an error.
        filler.fill()
        before = snapshot(inst.archive)
        known |= set(spool(inst, [record(n) for n in range(100, 108)]))
        spooled = sorted(os.listdir(inst.spool))
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b"run-once: archived=0 duplicate=1 errors=8\n"), r.stdout[-300:])
        self.assertRegex(r.stdout, rb" archive-error \(kept in spool\): " + re.escape(inst.spool.encode())
                         + rb"[/\\]\S+\.spool: " + re.escape(NO_SPACE) + b"\n")
        self.assertEqual(sorted(os.listdir(inst.spool)), spooled)
        self.assertEqual(snapshot(inst.archive), before)
        self.assertEqual(len(self.assert_catalog_whole(inst, known)), 12)
        manifests = {k: v for k, v in snapshot(inst.settings["manifest_dir"]).items() if k.endswith(".manifest")}
        r = inst.keepd("verify")
        self.assertRegex(r.stderr, rb"^verify failed: write " + re.escape(inst.settings["manifest_dir"].encode())
                         + rb"[/\\]\d{8}\.manifest: " + re.escape(NO_SPACE) + b"\n$")
        self.assertEqual({k: v for k, v in snapshot(inst.settings["manifest_dir"]).items()
                          if k.endswith(".manifest")}, manifests)

        # Space again: the kept records are archived, the index is whole and complete after a rebuild.
        filler.remove()
        known |= set(spool(inst, [record(n) for n in range(300, 304)]))
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b" errors=0\n"), r.stdout[-300:])
        self.assertEqual(os.listdir(inst.spool), [])
        after = snapshot(inst.archive)
        for rel, digest in before.items():
            self.assertEqual(after[rel], digest, rel)
        self.assert_catalog_whole(inst, known)
        r = inst.keepd("verify")
        self.assertRegex(r.stdout, rb"^config=[^\n]*\nmanifest #2  files=25  top=[0-9a-f]{16}\nsince last check: added=13 "
                         rb"changed=0 removed=0\nchain_ok=true\nintegrity OK")
        r = inst.keepd("search", "from:s103@example.org")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"s103@example.org", r.stdout)
        r = inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: {len(known)} record(s) indexed from {inst.archive}\n".encode())
        self.assertEqual(sorted(self.assert_catalog_whole(inst, known)), sorted(known))


    def test_capture_on_a_full_spool_rejects_under_fail_closed(self):
        spool_dir = os.path.join(self.fs, "spool")
        queue = os.path.join(self.tmp, "queue")
        os.makedirs(queue)
        for n in range(4):
            with open(os.path.join(queue, f"{n}.msg"), "wb") as f:
                f.write(f"P I:<s{n}@example.org>\r\nR W:<r{n}@example.com>\r\n\r\n".encode()
                        + record(n)[record(n).index(b"From:"):])
        # The filter writes its log beside itself: run a copy that lives in the temporary folder.
        exe = os.path.join(self.tmp, "keepcap")
        shutil.copy(KEEPCAP, exe)
        inst = self.install(spool_dir=spool_dir)
        filler = FullFile(self.fs)
        os.makedirs(spool_dir)
        filler.fill()
        for fail_closed, refused in (("true", b"1 REJECTED journaling unavailable\r\n"), ("no", b"1 OK\r\n")):
            with self.subTest(fail_closed=fail_closed):
                replies = self.filter_session(exe, spool_dir, queue, fail_closed, ["1 FILE 0.msg"])
                self.assertEqual(replies, refused)
                self.assertEqual([n for n in os.listdir(spool_dir) if n.endswith(".spool")], [])
        with open(os.path.join(self.tmp, "keepcap.log"), "rb") as f:
            self.assertIn(b" FAIL spool write: " + spool_dir.encode() + b": " + NO_SPACE + b"\n", f.read())

        # A temporary leftover is never taken for a record.
        r = inst.keepd("run-once")
        self.assertEqual(r.stdout, b"run-once: archived=0 duplicate=0 errors=0\n")

        filler.remove()
        replies = self.filter_session(exe, spool_dir, queue, "true", [f"{n} FILE {n}.msg" for n in range(4)])
        self.assertEqual(replies, b"".join(f"{n} OK\r\n".encode() for n in range(4)))
        r = inst.keepd("run-once")
        self.assertEqual(r.stdout.splitlines()[-1], b"run-once: archived=4 duplicate=0 errors=0")

    def filter_session(self, exe, spool_dir, queue, fail_closed, requests):
        cfg = os.path.join(self.tmp, "keepcap.cfg")
        with open(cfg, "w") as f:
            f.write(f"spool_dir = {spool_dir}\nbase_dir = {queue}\nfail_closed = {fail_closed}\n")
        env = dict(os.environ, PELLOR_KEEPCAP_CFG=cfg)
        text = "".join(r + "\r\n" for r in requests) + "99 QUIT\r\n"
        r = subprocess.run([exe], input=text.encode(), capture_output=True, timeout=TIMEOUT, env=env)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.endswith(b"99 OK\r\n"), r.stdout)
        return r.stdout[:-len(b"99 OK\r\n")]


if __name__ == "__main__":
    unittest.main()
