"""Links and files planted at the temporary names a command once used ("<name>.tmp") are never
followed or changed, and no file outside the command's own output changes."""
import os
import re

from harness import Installation, TempDirTest, posix_only
from spool_records import put_spool, spool_record
from tsa_authority import TsaPeer

DECOY = b"root-owned secret that no command may touch\n"


def snapshot(path):
    st = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_mode, st.st_ino, st.st_mtime_ns, st.st_size


class PlantedLinkTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.decoy = os.path.join(self.tmp, "decoy")
        with open(self.decoy, "wb") as f:
            f.write(DECOY)
        os.chmod(self.decoy, 0o600)

    def plant(self, outputs):
        """A link to the decoy at "<output>.tmp" for every output, and a planted file at
        "<output>.tmp.tmp" too; returns what must stay as it is."""
        planted = {}
        for out in outputs:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            os.symlink(self.decoy, out + ".tmp")
            planted[out + ".tmp"] = ("link", self.decoy)
            with open(out + ".tmp.tmp", "wb") as f:
                f.write(b"planted")
            planted[out + ".tmp.tmp"] = ("file", b"planted")
        return planted

    def assert_untouched(self, planted, before, label):
        self.assertEqual(snapshot(self.decoy), before, label)
        for path, (kind, what) in planted.items():
            if kind == "link":
                self.assertTrue(os.path.islink(path), (label, path))
                self.assertEqual(os.readlink(path), what, (label, path))
            else:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), what, (label, path))

    def archive_one(self, inst):
        put_spool(inst, [spool_record("a@example.test", ["b@example.test"], 1767341700, "Planted")])
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_no_command_follows_or_changes_a_planted_temporary_name(self):
        peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        peer.__enter__()
        self.addCleanup(peer.stop)

        def settings_dir(inst):
            d = os.path.join(inst.root, "Settings")
            os.makedirs(d, exist_ok=True)
            for name, data in (("ChildProcs.data", b"/bin/x\n"), ("Main.settings", b"ExternalFilters = ();\n"),
                               ("Rules.settings", b"(\n)\n")):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
            return d

        # command words, settings, outputs (paths relative to the installation root)
        cases = [
            (["init"], {"encrypt": "true"}, ["keys/api-tokens.tsv", "keys/archive.key"]),
            (["verify"], {}, ["integrity/00000001.manifest"]),
            (["timestamp"], {"tsa_url": peer.url("/authority")},
             ["integrity/00000001.manifest", "integrity/00000001.manifest.tsr"]),
            (["reindex"], {}, ["index/catalog.tsv", "index/fulltext.tsv"]),
            (["export", "{root}/out", "from:a@example.test"], {},
             ["out/export-index.tsv", "out/CHECKSUMS.sha256", "out/README-export.txt", "out/{digest}.eml"]),
            (["docs", "{root}/vd.md"], {}, ["vd.md"]),
            (["register", "--apply"], {"filter_exe": "/opt/keepcap"},
             ["Settings/ChildProcs.data", "Settings/Main.settings", "Settings/Rules.settings"]),
        ]
        for n, (words, settings, outputs) in enumerate(cases):
            with self.subTest(command=words[0]):
                root = os.path.join(self.tmp, f"inst{n}")
                os.mkdir(root)
                inst = Installation(root, mail_settings_dir=os.path.join(root, "Settings"), **settings)
                settings_dir(inst)
                if words[0] != "init":
                    self.archive_one(inst)
                digest = self.first_digest(inst) if words[0] != "init" else ""
                paths = [os.path.join(root, o.format(digest=digest)) for o in outputs]
                planted = self.plant(paths)
                before = snapshot(self.decoy)
                r = inst.keepd(*[w.format(root=root) for w in words])
                self.assertEqual(r.returncode, 0, (words, r.stdout, r.stderr))
                self.assert_untouched(planted, before, words[0])
                for p in paths:
                    self.assertTrue(os.path.isfile(p) and not os.path.islink(p), p)
                    self.assertNotEqual(os.stat(p).st_ino, before[2], p)

    def first_digest(self, inst):
        for folder, _, files in os.walk(inst.archive):
            for name in files:
                if name.endswith(".m"):
                    return name[:-2]
        self.fail("no object archived")


@posix_only("link counts of POSIX files")
class PlantedHardLinkTest(TempDirTest):
    def test_a_spool_entry_or_side_file_with_a_further_hard_link_is_not_used(self):
        inst = Installation(self.tmp)
        put_spool(inst, [spool_record("a@example.test", ["b@example.test"], 1767341700, "Planted")])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        self.assertEqual(inst.keepd("hold", "add", "H", "subject:Planted").returncode, 0)
        # A file of another name, linked into the spool and at the holds file.
        decoy = os.path.join(self.tmp, "decoy.spool")
        with open(decoy, "wb") as f:
            f.write(spool_record("c@example.test", ["d@example.test"], 1767341700, "Secret"))
        os.link(decoy, os.path.join(inst.spool, "ff-4242-1.spool"))
        holds = os.path.join(inst.index, "holds.tsv")
        os.link(holds, os.path.join(self.tmp, "holds-elsewhere"))
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"(?m)^\d+ more than one link, left in the spool: "
                         + re.escape(os.path.join(inst.spool, "ff-4242-1.spool")) + "$")
        self.assertEqual(os.listdir(inst.spool), ["ff-4242-1.spool"])
        self.assertTrue(inst.keepd("search", "subject:Secret").stdout.startswith(b"0 hit(s)"))
        r = inst.keepd("hold", "list")
        self.assertIn(f"cannot read {holds}: more than one link, not used".encode(), r.stderr)
