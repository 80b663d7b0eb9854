"""keepd verify against an attacker and single faults: a changed or removed record, or a broken chain,
is never reported as "integrity OK"; once reported, the next check of a stable archive is quiet."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
from harness import TIMEOUT, WINDOWS, Installation, TempDirTest, joined, os_text
from spool_records import object_path, put_spool, spool_record

OK = b"integrity OK"


def digest_of(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def manifest(inst, seq):
    return os.path.join(inst.integrity, f"{seq:08d}.manifest")


def shown(inst, seq):
    """A manifest's path as keepd prints it."""
    return joined(inst.integrity, f"{seq:08d}.manifest")


def top_of(prev, entries):
    """The chain rule: SHA-256 of prev, LF, then every "<hash> <path>" LF."""
    text = prev + "\n" + "".join(f"{h} {p}\n" for h, p in entries)
    return hashlib.sha256(text.encode()).hexdigest()


def parse(text):
    lines = text.decode().splitlines()
    prev, top = lines[0][5:], lines[1][4:]
    entries = [tuple(line.split(" ", 1)) for line in lines[3:]]
    return prev, top, entries


def render(prev, entries, ts="1"):
    top = top_of(prev, entries)
    return (f"prev {prev}\ntop {top}\nts {ts}\n" + "".join(f"{h} {p}\n" for h, p in entries)).encode()


class Archive:
    """Three records stored as plain objects and two checks done: manifests 1 and 2."""

    def __init__(self, root):
        self.inst = Installation(root)
        self.records = [f"record {n}\r\n".encode() * 20 for n in range(3)]
        self.paths = []
        for data in self.records:
            path = object_path(self.inst, digest_of(data))
            write(path, data)
            self.paths.append(path)
        for _ in range(2):
            r = self.verify()
            assert OK in r.stdout, r.stdout

    def verify(self, fault=None):
        if fault:
            return faults.run([os.environ["KEEPD_BIN"], "verify"], self.inst.env(), **fault)
        return self.inst.keepd("verify")


# Tamperings, each done to a fresh Archive; a returned dict is a fault for the first check.
def change(a):
    write(a.paths[0], b"forged")


def remove(a):
    os.remove(a.paths[0])


def swap(a):
    write(a.paths[0], a.records[1])
    write(a.paths[1], a.records[0])


def backslash_moves(a):
    # ab/cd/<digest>.m becomes the file "cd\<digest>.m" in ab: one folder up, same text once "\" is "/".
    path = a.paths[0]
    folder, name = os.path.split(path)
    os.rename(path, os.path.join(os.path.dirname(folder), os.path.basename(folder) + "\\" + name))


def backslash_hides_change(a):
    # The original moves to the alias; the real path gets bytes whose hash sorts before the original's.
    path, original = a.paths[0], a.records[0]
    n = 0
    while digest_of(b"forged %d" % n) >= digest_of(original):
        n += 1
    backslash_moves(a)
    write(path, b"forged %d" % n)


def changed_too(tamper):
    def both(a):
        change(a)
        return tamper(a)
    both.__name__ = tamper.__name__
    return both


def latest_fault(errno):
    def fault(a):
        return {"calls": "open", "n": 1, "errno": errno, "path": manifest(a.inst, 2)}
    fault.__name__ = f"latest_open_{errno}"
    return fault


def latest_folder(a):
    os.remove(manifest(a.inst, 2))
    os.mkdir(manifest(a.inst, 2))


def latest_not_utf8(a):
    with open(manifest(a.inst, 2), "ab") as f:
        f.write(b"\xff")


def latest_cut(a):
    text = read(manifest(a.inst, 2))
    write(manifest(a.inst, 2), text[:-20])


def latest_cut_at_line(a):
    text = read(manifest(a.inst, 2))
    write(manifest(a.inst, 2), text[:text.rindex(b"\n", 0, len(text) - 1) + 1])


def latest_empty(a):
    write(manifest(a.inst, 2), b"")


def latest_without_top(a):
    text = read(manifest(a.inst, 2))
    write(manifest(a.inst, 2), re.sub(rb"(?m)^top .*\n", b"", text))


def latest_top_edited(a):
    prev, top, entries = parse(read(manifest(a.inst, 2)))
    write(manifest(a.inst, 2), read(manifest(a.inst, 2)).replace(top.encode(), b"0" * 64))


def latest_prev_forged(a):
    # Self-consistent, but chained to nothing that exists.
    _, _, entries = parse(read(manifest(a.inst, 2)))
    write(manifest(a.inst, 2), render("1" * 64, entries))


def latest_genesis_forged(a):
    _, _, entries = parse(read(manifest(a.inst, 2)))
    write(manifest(a.inst, 2), render("GENESIS", entries))


def latest_reordered(a):
    text = read(manifest(a.inst, 2)).split(b"\n")
    text[3], text[4] = text[4], text[3]
    write(manifest(a.inst, 2), b"\n".join(text))


def forged_higher_manifest(a):
    # A copy of the latest as the next number: its prev is not the latest's top.
    shutil.copy(manifest(a.inst, 2), manifest(a.inst, 3))


def latest_lists_a_path_twice(a):
    # Whichever line came last must not decide: a path listed twice is a change.
    prev, _, entries = parse(read(manifest(a.inst, 2)))
    entries = sorted(entries + [("0" * 64, entries[0][1])], key=lambda e: (e[1], e[0]))
    write(manifest(a.inst, 2), render(prev, entries))


def latest_and_its_object_deleted(a):
    # Manifest 3 was the only one to cover a fourth record and was time-stamped; both go.
    write(manifest(a.inst, 2) + ".tsr", b"0\x03reply two")
    extra = b"fourth record\r\n"
    write(object_path(a.inst, digest_of(extra)), extra)
    r = a.verify()
    assert OK in r.stdout, r.stdout
    write(manifest(a.inst, 3) + ".tsr", b"0\x03reply three")
    os.remove(manifest(a.inst, 3))
    os.remove(object_path(a.inst, digest_of(extra)))


def reply_without_any_manifest(a):
    write(manifest(a.inst, 2) + ".tsr", b"0\x03reply")
    for seq in (1, 2):
        os.remove(manifest(a.inst, seq))


def alias_link_before_real_folder(a):
    # "00" lists before most folders and points at the real one: the real path stays in the manifest.
    real = os.path.dirname(os.path.dirname(a.paths[0]))
    os.symlink(real, os.path.join(a.inst.archive, "00"))
    change(a)


def unlistable_manifest_folder(a):
    change(a)
    return {"calls": "opendir", "n": 1, "errno": "EACCES", "path": a.inst.integrity}


def unlistable_object_folder(a):
    change(a)
    return {"calls": "opendir", "n": 1, "errno": "EIO", "path": os.path.dirname(a.paths[0])}


TAMPERED = [change, remove, swap, backslash_moves, backslash_hides_change,
            changed_too(latest_fault("EIO")), changed_too(latest_fault("EACCES")), changed_too(latest_folder),
            changed_too(latest_not_utf8), changed_too(latest_cut), changed_too(latest_cut_at_line),
            changed_too(latest_empty), changed_too(latest_without_top), latest_top_edited, latest_prev_forged,
            latest_genesis_forged, latest_reordered, forged_higher_manifest, latest_lists_a_path_twice,
            latest_and_its_object_deleted, reply_without_any_manifest, alias_link_before_real_folder,
            unlistable_manifest_folder, unlistable_object_folder]
# A backslash is a separator on Windows, so no name there can hold one.
if WINDOWS:
    TAMPERED = [t for t in TAMPERED if t not in (backslash_moves, backslash_hides_change)]


class TamperTest(TempDirTest):
    def fresh(self):
        return Archive(tempfile.mkdtemp(dir=self.tmp))

    def assert_reported_then_quiet(self, a, fault):
        r = a.verify(fault)
        self.assertNotIn(OK, r.stdout, r.stdout)
        self.assertNotIn(b"Traceback", r.stderr)
        if b"manifest #" not in r.stdout:
            # The check could not be made (and said so); the next one reports.
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertTrue(r.stderr.startswith(b"verify failed: "), r.stderr)
            r = a.verify()
            self.assertNotIn(OK, r.stdout, r.stdout)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertTrue(b"!! TAMPER SUSPECTED" in r.stdout or b"!! CHAIN BROKEN: " in r.stdout, r.stdout)
        again = a.verify()
        self.assertIn(OK, again.stdout, again.stdout)
        self.assertEqual(again.returncode, 0)
        self.assertIn(b"chain_ok=true\n", again.stdout)
        return r

    def test_every_tampering_is_reported_once(self):
        for tamper in TAMPERED:
            with self.subTest(tamper.__name__):
                a = self.fresh()
                fault = tamper(a)
                if fault and not faults.available():
                    continue
                self.assert_reported_then_quiet(a, fault)

    def test_reports_name_the_manifest_and_why(self):
        cases = [
            (latest_not_utf8, lambda a: f"{shown(a.inst, 2)} is not UTF-8 text"),
            (latest_folder, lambda a: f"{shown(a.inst, 2)}: not a regular file"),
            (latest_top_edited, lambda a: f"{shown(a.inst, 2)} top does not match its content"),
            (latest_prev_forged,
             lambda a: f"{shown(a.inst, 2)} prev does not match the top of {shown(a.inst, 1)}"),
            (latest_and_its_object_deleted, lambda a: f"{shown(a.inst, 3)}.tsr has no manifest"),
            (reply_without_any_manifest, lambda a: f"{shown(a.inst, 2)}.tsr has no manifest"),
        ]
        for tamper, why in cases:
            with self.subTest(tamper.__name__):
                a = self.fresh()
                tamper(a)
                r = a.verify()
                self.assertIn(b"chain_ok=false\n!! CHAIN BROKEN: " + why(a).encode() + b"\n", r.stdout)

    def test_verify_exit_status(self):
        def manifest_dir_is_a_file(a):
            shutil.rmtree(a.inst.integrity)
            write(a.inst.integrity, b"not a folder")

        cases = [
            # (what is done to the archive, exit status, what the report shows)
            (lambda a: None, 0, b"integrity OK"),
            (change, 3, b"!! TAMPER SUSPECTED: changed=1 removed=0"),
            (remove, 3, b"!! TAMPER SUSPECTED: changed=0 removed=1"),
            (latest_without_top, 3, b"!! CHAIN BROKEN: "),
            (latest_top_edited, 3, b"!! CHAIN BROKEN: "),
            (manifest_dir_is_a_file, 1, b""),
        ]
        for tamper, status, shows in cases:
            with self.subTest(getattr(tamper, "__name__", "untouched")):
                a = self.fresh()
                tamper(a)
                r = a.verify()
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if shows:
                    self.assertIn(shows, r.stdout)
                else:
                    self.assertTrue(r.stderr.startswith(b"verify failed: "), r.stderr)

    def test_a_deleted_manifest_number_is_never_reused_nor_its_reply_replaced(self):
        a = self.fresh()
        latest_and_its_object_deleted(a)
        r = a.verify()
        self.assertTrue(r.stdout.split(b"\n")[1].startswith(b"manifest #4 "), r.stdout)
        self.assertFalse(os.path.exists(manifest(a.inst, 3)))
        self.assertEqual(read(manifest(a.inst, 3) + ".tsr"), b"0\x03reply three")

    def test_unlistable_manifest_folder_writes_nothing(self):
        if not faults.available():
            self.skipTest("fault library not built")
        a = self.fresh()
        before = {n: read(os.path.join(a.inst.integrity, n)) for n in os.listdir(a.inst.integrity)
                  if n.endswith(".manifest")}
        r = a.verify(unlistable_manifest_folder(a))
        self.assertEqual(r.stdout, f"config={a.inst.cfg}  archive_dir={a.inst.archive}\n".encode())
        self.assertEqual(r.stderr, f"verify failed: {a.inst.integrity}: Permission denied (os error 13)\n".encode())
        after = {n: read(os.path.join(a.inst.integrity, n)) for n in os.listdir(a.inst.integrity)
                 if n.endswith(".manifest")}
        self.assertEqual(after, before)

    def test_odd_names_keep_one_line_each_and_alarm_at_most_once(self):
        a = self.fresh()
        folder = os.path.dirname(a.paths[0])
        names = [" lead.m", "per%cent.m"]
        # Windows names hold no control characters, no backslash and only UTF-16 text.
        if not WINDOWS:
            names += ["line\nfeed.m", "carriage\rreturn.m", "tab\there.m", "back\\slash.m", b"not-utf8-\xfe.m",
                      b"not-utf8-\xff.m"]
        for name in names:
            name = name if isinstance(name, bytes) else name.encode()
            write(os.path.join(folder.encode(), name), b"odd " + name)
        first = a.verify()
        self.assertIn(b"added=%d changed=0 removed=0\nchain_ok=true\n" % len(names), first.stdout)
        for _ in range(2):
            r = a.verify()
            self.assertIn(b"added=0 changed=0 removed=0\nchain_ok=true\n" + OK, r.stdout)
        text = read(manifest(a.inst, 5))
        self.assertEqual(text.count(b"\n"), 3 + 3 + len(names))
        self.assertIn(b"/%20lead.m\n", text)
        if not WINDOWS:
            self.assertIn(b"/line%0Afeed.m\n", text)
            self.assertIn(b"/back\\slash.m\n", text)
            self.assertIn(b"/not-utf8-%FE.m\n", text)

    def test_links_back_into_the_archive_are_aliases_and_staging_is_skipped(self):
        a = self.fresh()
        os.symlink(a.inst.archive, os.path.join(os.path.dirname(a.paths[0]), "loop"))
        write(os.path.join(a.inst.archive, ".staging", "obj.m"), b"not yet in place")
        write(os.path.join(a.inst.archive, "sub", ".staging", "obj.m"), b"only the top one is staging")
        top = os.path.dirname(os.path.dirname(a.paths[0]))
        os.symlink(top, os.path.join(a.inst.archive, "00"))
        r = a.verify()
        self.assertIn(b"files=4 ", r.stdout)
        self.assertIn(b"added=1 changed=0 removed=0\nchain_ok=true\n" + OK, r.stdout)
        loop = os.path.relpath(os.path.dirname(a.paths[0]), a.inst.archive).replace(os.sep, "/") + "/loop/"
        self.assertIn(b"!! ALIASES: 2 further name(s) of archived files or folders, not walked again; remove them:\n"
                      b"   alias 00/\n   alias " + loop.encode() + b"\n", r.stdout)
        text = read(manifest(a.inst, 3))
        self.assertIn(b" sub/.staging/obj.m\n", text)
        self.assertNotIn(b" 00/", text)


class ReadCheckTest(TempDirTest):
    def archive(self, encrypt):
        inst = Installation(tempfile.mkdtemp(dir=self.tmp), encrypt=encrypt)
        records = [spool_record("a@example.test", ["b@example.test"], 1772445600 + n, f"Record {n}")
                   for n in range(3)]
        digests = put_spool(inst, records)
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        return inst, digests

    def export(self, inst, status=0):
        out = os.path.join(inst.root, "out")
        r = inst.keepd("export", out, "from:a@example.test")
        self.assertEqual(r.returncode, status, r.stderr)
        return out, r

    def test_export_never_presents_a_changed_record_as_the_original(self):
        for encrypt, tamper in (("false", "changed in place"), ("true", "two objects swapped")):
            with self.subTest(tamper):
                inst, d = self.archive(encrypt)
                if encrypt == "false":
                    write(object_path(inst, d[0]), read(object_path(inst, d[0])) + b"forged line\r\n")
                    bad = [d[0]]
                else:
                    first, second = read(object_path(inst, d[0])), read(object_path(inst, d[1]))
                    write(object_path(inst, d[0]), second)
                    write(object_path(inst, d[1]), first)
                    bad = [d[0], d[1]]
                out, r = self.export(inst, status=1)  # a record not exported is an error
                good = len(d) - len(bad)
                self.assertIn(f"exported {good} message(s) to {out} (errors: {len(bad)})\n".encode(), r.stdout)
                for digest in bad:
                    self.assertFalse(os.path.exists(os.path.join(out, digest + ".eml")))
                    self.assertIn(f"object does not match its digest, not exported: {digest}\n".encode(),
                                  r.stderr)
                    self.assertNotIn(digest.encode(), read(os.path.join(out, "CHECKSUMS.sha256")))
                check = subprocess.run(["sha256sum", "-c", "CHECKSUMS.sha256"], cwd=out, capture_output=True,
                                       timeout=TIMEOUT)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                for line in read(os.path.join(out, "CHECKSUMS.sha256")).decode().splitlines():
                    total, name = line.split("  ")
                    self.assertEqual(name, total + ".eml")
                self.assertIn(f"(errors: {len(bad)})".encode(), read(os.path.join(out, "README-export.txt")))


@unittest.skipUnless(faults.available(), "fault library not built")
class VerifyFaultSweepTest(TempDirTest):
    """One changed object; every single failing call of a check must still not say "integrity OK"."""

    def test_no_single_fault_makes_a_changed_archive_pass(self):
        os.makedirs(os.path.join(self.tmp, "fixture"))
        a = Archive(os.path.join(self.tmp, "fixture"))
        change(a)
        pristine = os.path.join(self.tmp, "pristine")
        shutil.copytree(a.inst.root, pristine, symlinks=True)

        def restore():
            shutil.rmtree(a.inst.root)
            shutil.copytree(pristine, a.inst.root, symlinks=True)

        cmd = [os.environ["KEEPD_BIN"], "verify"]
        sweeps = [("open,read,write,fsync,rename,link,unlink,mkdir,opendir", "EIO", a.inst.integrity),
                  ("open,read,write,fsync,rename,link,unlink,mkdir,opendir", "EIO", a.inst.archive),
                  ("open,read,opendir", "EACCES", a.inst.integrity),
                  ("open,read,opendir", "EACCES", a.inst.archive)]
        runs = 0
        for calls, errno, path in sweeps:
            for n, r in faults.sweep(cmd, a.inst.env(), calls, errno=errno, path=path, before_each=restore,
                                     timeout=TIMEOUT):
                runs += 1
                self.assertNotIn(OK, r.stdout, f"{calls} {errno} {path} N={n}: {r.stdout!r} {r.stderr!r}")
                self.assertIn(r.returncode, (1, 3), r.stderr)
                self.assertTrue(r.stdout or r.stderr, f"N={n}: a check that says nothing")
        self.assertGreater(runs, 20)


if __name__ == "__main__":
    unittest.main()
