"""Further names inside the archive (links back into it, folders reached again, hard links): every
check walks each folder and reads each file once, names every further name as an alias, and still
reports every change made through one."""
import hashlib
import os
import re
import unittest

import faults
from harness import Installation, TempDirTest, posix_only
from spool_records import object_path, put_spool, spool_record

OK = b"integrity OK"


def entries(inst, seq):
    with open(os.path.join(inst.integrity, f"{seq:08d}.manifest"), "rb") as f:
        return [line.split(b" ", 1)[1] for line in f.read().splitlines()[3:]]


def aliases(stdout):
    return re.findall(rb"^   alias (.*)$", stdout, re.M)


@posix_only("symbolic links: Windows gives them only with a privilege, Wine not at all")
class AliasTest(TempDirTest):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.tmp, "i"))
        self.inst = Installation(os.path.join(self.tmp, "i"))
        records = [spool_record("a@example.test", ["b@example.test"], 1767341700 + n, f"Alias {n}") for n in range(3)]
        self.digests = put_spool(self.inst, records)
        r = self.inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.verify()

    def verify(self, status=0):
        r = self.inst.keepd("verify")
        self.assertEqual(r.returncode, status, (r.stdout, r.stderr))
        return r

    def rel(self, n):
        return os.path.relpath(object_path(self.inst, self.digests[n]), self.inst.archive)

    def test_a_web_of_links_costs_one_walk_of_its_folders(self):
        # 18 levels, each folder holding two links to the one below: 2^18 paths to one file.
        web = os.path.join(self.inst.archive, "web")
        levels = 18
        for i in range(levels + 1):
            os.makedirs(os.path.join(web, f"L{i:02d}"))
        for i in range(levels):
            for name in ("a", "b"):
                os.symlink(os.path.join(web, f"L{i + 1:02d}"), os.path.join(web, f"L{i:02d}", name))
        with open(os.path.join(web, f"L{levels:02d}", "x.m"), "wb") as f:
            f.write(b"planted object\n")
        r = self.verify()
        self.assertIn(b"manifest #2  files=4  ", r.stdout)
        self.assertIn(b"added=1 changed=0 removed=0\nchain_ok=true\n" + OK, r.stdout)
        self.assertIn(b"!! ALIASES: %d further name(s) of archived files or folders" % (2 * levels), r.stdout)
        self.assertEqual(aliases(r.stdout)[:2], [b"web/L00/a/", b"web/L00/b/"])
        self.assertIn(b"   %d more aliases\n" % (2 * levels - 20), r.stdout)
        self.assertIn(b"INTEGRITY ANOMALY manifest #2: aliases=%d " % (2 * levels), r.stderr)
        self.assertIn(b"web/L%02d/x.m" % levels, entries(self.inst, 2))
        self.assertEqual(len(entries(self.inst, 2)), 4)
        # The web stays: every check names it again, and counts stay true.
        again = self.verify()
        self.assertIn(b"added=0 changed=0 removed=0\nchain_ok=true\n" + OK, again.stdout)
        self.assertEqual(len(aliases(again.stdout)), 20)
        status = self.inst.keepd("status")
        self.assertIn(b"archived      = 4\n", status.stdout)
        reindex = self.inst.keepd("reindex")
        self.assertEqual(reindex.returncode, 0, reindex.stderr)

    def test_a_change_made_through_a_further_name_is_still_reported(self):
        def hard_link(a):
            os.remove(object_path(a.inst, a.digests[0]))
            os.link(object_path(a.inst, a.digests[1]), object_path(a.inst, a.digests[0]))

        def symbolic_link(a):
            os.remove(object_path(a.inst, a.digests[0]))
            os.symlink(object_path(a.inst, a.digests[1]), object_path(a.inst, a.digests[0]))

        def folder_link(a):
            folder = os.path.dirname(object_path(a.inst, a.digests[0]))
            os.rename(folder, os.path.join(a.inst.root, "moved"))
            os.symlink(os.path.dirname(object_path(a.inst, a.digests[1])), folder)

        cases = [
            # (what is done, changed, removed, the aliases named)
            (hard_link, 1, 0, lambda a: sorted([a.rel(0), a.rel(1)])[1:]),
            (symbolic_link, 0, 1, lambda a: [a.rel(0)]),
            (folder_link, 0, 1, lambda a: [os.path.dirname(a.rel(0)) + "/"]),
        ]
        for tamper, changed, removed, named in cases:
            with self.subTest(tamper.__name__):
                self.setUp()
                tamper(self)
                r = self.verify(status=3)
                self.assertIn(b"!! TAMPER SUSPECTED: changed=%d removed=%d" % (changed, removed), r.stdout)
                self.assertEqual(aliases(r.stdout), [p.encode() for p in named(self)])
                self.assertNotIn(OK, r.stdout)
                # The real name of the object linked to is checked as before.
                self.assertIn(self.rel(1).encode(), entries(self.inst, 2))

    def test_a_file_behind_several_names_is_read_once(self):
        if not faults.available():
            self.skipTest("the fault injection library is not built")
        # Sparse: 64 MiB that take no room, reached through two more hard links and a link.
        big = os.path.join(self.inst.archive, "zz", "big.m")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.truncate(64 << 20)
        names = [big, os.path.join(self.inst.archive, "zz", "big2.m"), os.path.join(self.inst.archive, "yy", "big3.m")]
        os.makedirs(os.path.dirname(names[2]))
        for name in names[1:]:
            os.link(big, name)
        os.makedirs(os.path.join(self.inst.archive, "aa"))
        os.symlink(big, os.path.join(self.inst.archive, "aa", "big.m"))
        calls, r = faults.trace_calls([os.environ["KEEPD_BIN"], "verify"], self.inst.env(), calls="read")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len({path for family, path in calls if path in names}), 1, calls[:20])
        self.assertEqual(aliases(r.stdout), [b"aa/big.m", b"zz/big.m", b"zz/big2.m"])
        # Every real name has its entry, with the one hash.
        zeros = hashlib.sha256(bytes(64 << 20)).hexdigest().encode()
        with open(os.path.join(self.inst.integrity, "00000002.manifest"), "rb") as f:
            text = f.read()
        for rel in (b"yy/big3.m", b"zz/big.m", b"zz/big2.m"):
            self.assertIn(zeros + b" " + rel + b"\n", text)
        self.assertNotIn(b" aa/big.m\n", text)


if __name__ == "__main__":
    unittest.main()
