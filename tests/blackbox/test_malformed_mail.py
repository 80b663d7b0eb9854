"""Real-world mail with malformed headers through keepcap, `keepd run-once`, search, purge and reindex."""
import hashlib
import json
import os
import re
import shutil
import time

from harness import KEEPCAP, TempDirTest
from mailserver import MailServer, spool_record

# A message whose first line is folded, and a subject whose sender split one
# UTF-8 character over two encoded words.
QUEUE_FILE = (b"S <a@example.com>\r\nR W <b@example.com>\r\n\r\n From: x@example.com\r\n"
              b"Subject: =?utf-8?b?0LTQvtGB0YLQsNCy0LvQ?=\t=?utf-8?b?tdC90L4u?=\r\n\r\nbody\r\n")
SUBJECT = "доставлено."


class MalformedMailTest(TempDirTest):
    def capture(self, inst):
        """Hands the queue file to keepcap; returns the spool record it wrote."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(self.tmp, "queue"))
        exe = os.path.join(bin_dir, "keepcap")
        shutil.copy2(KEEPCAP, exe)  # keepcap.log lands beside the program
        cfg = os.path.join(self.tmp, "keepcap.cfg")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {inst.spool}\nbase_dir = {self.tmp}\n")
        with open(os.path.join(self.tmp, "queue", "m.msg"), "wb") as f:
            f.write(QUEUE_FILE)
        env = dict(os.environ, PELLOR_KEEPCAP_CFG=cfg)
        server = MailServer(exe, env=env, cwd=self.tmp)
        self.addCleanup(server.stop)
        seq, reply = server.call(b"FILE", b"queue/m.msg")
        self.assertEqual(reply, seq + b" OK\r\n")
        seq, reply = server.call(b"QUIT")
        self.assertEqual(reply, seq + b" OK\r\n")
        self.assertEqual(server.wait(), 0)
        names = os.listdir(inst.spool)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(inst.spool, names[0]), "rb") as f:
            return f.read()

    def catalog_line(self, inst):
        with open(os.path.join(inst.index, "catalog.tsv"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        return lines[0]

    def keepd_ok(self, inst, *args):
        r = inst.keepd(*args)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        return r.stdout.decode()

    def test_folded_first_line_keeps_capture_time_and_split_subject_decodes(self):
        inst = self.install()
        before = int(time.time())
        record = self.capture(inst)
        captured = int(re.search(rb"X-Journal-Captured: (\d+)\r\n", record).group(1))
        self.assertLessEqual(before, captured)
        self.assertEqual(record, spool_record(b"a@example.com", [b"b@example.com"],
                                              QUEUE_FILE.split(b"\r\n\r\n", 1)[1], captured))
        digest = hashlib.sha256(record).hexdigest()
        self.keepd_ok(inst, "run-once")

        line = self.catalog_line(inst)
        self.assertEqual(line.split("\t")[:6],
                         [digest, str(captured), str(len(record)), "a@example.com", "b@example.com", SUBJECT])
        self.assertNotIn(digest[:12], self.keepd_ok(inst, "purge"))
        for query in (["доставлено"], ["subject:ДОСТАВЛЕНО", f"after:{time.strftime('%Y-%m-%d', time.gmtime(before))}"]):
            hits = json.loads(self.keepd_ok(inst, "search", "--json", *query))
            self.assertEqual([h["id"] for h in hits], [digest], query)

        # A catalog line written before the parser read such records gets repaired.
        fields = line.split("\t")
        fields[1] = "0"
        with open(os.path.join(inst.index, "catalog.tsv"), "w", encoding="utf-8") as f:
            f.write("\t".join(fields) + "\n")
        # An unknown capture time never makes a record purgeable; the report counts it apart.
        self.assertNotIn(digest[:12], self.keepd_ok(inst, "purge"))
        self.assertIn("1 record(s) with unknown capture time", self.keepd_ok(inst, "retention"))
        self.keepd_ok(inst, "reindex")
        self.assertNotIn("unknown capture time", self.keepd_ok(inst, "retention"))
        self.assertEqual(self.catalog_line(inst), line)
        self.assertNotIn(digest[:12], self.keepd_ok(inst, "purge"))
