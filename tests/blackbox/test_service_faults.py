"""keepd run killed at random moments while mail flows in through keepcap: every message answered OK
is archived exactly once, the manifests form one chain without gaps, the catalog one line per object."""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import threading
import time

from harness import KEEPCAP, KEEPD, TIMEOUT, TempDirTest, WAIT
from mailserver import MailServer, queue_file_bytes
from test_ingest_faults import open_sealed

MESSAGES = 150
MESSAGE_NO = re.compile(rb"Message-ID: <m([0-9]+)@example.test>")


def mail(n):
    body = (f"Zeile {n} des Textes.\r\n" * (1 + (n % 5) * 400)).encode()
    msg = (f"From: s{n}@example.org\r\nTo: r{n}@example.com\r\nSubject: Lauf {n}\r\n"
           f"Message-ID: <m{n}@example.test>\r\n\r\n").encode() + body
    return f"s{n}@example.org".encode(), [f"r{n}@example.com".encode(), b"journal@example.net"], msg


def manifests(folder):
    out = {}
    for name in os.listdir(folder):
        if name.endswith(".manifest"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                out[int(name[:-len(".manifest")])] = f.read()
    return out


class KilledServiceTest(TempDirTest):
    def test_sigkill_of_the_run_loop_while_mail_flows(self):
        seed = int(time.time())
        rng = random.Random(seed)
        note = f"seed {seed}"
        inst = self.install(encrypt="true", poll_interval_secs=0, verify_interval_secs=0,
                            index_dir=os.path.join(self.tmp, "index"))
        os.makedirs(inst.spool)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(self.tmp, "queue"))
        exe = os.path.join(bin_dir, "keepcap")
        shutil.copy2(KEEPCAP, exe)  # keepcap.log lands beside the program
        with open(os.path.join(bin_dir, "keepcap.cfg"), "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {inst.spool}\nbase_dir = {self.tmp}\n")
        env = dict(os.environ)
        env.pop("PELLOR_KEEPCAP_CFG", None)
        server = MailServer(exe, env=env, cwd=self.tmp)
        self.addCleanup(server.stop)

        answered, failures = [], []

        def feed():
            try:
                for n in range(MESSAGES):
                    name = f"queue/{n}.msg"
                    with open(os.path.join(self.tmp, name), "wb") as f:
                        f.write(queue_file_bytes(*mail(n)))
                    seq, reply = server.call(b"FILE", name.encode())
                    if reply != seq + b" OK\r\n":
                        failures.append((n, reply))
                        return
                    answered.append(n)
                    time.sleep(rng.uniform(0, 0.02))
            except Exception as e:  # reported by the main thread
                failures.append(repr(e))

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        kills = 0
        while feeder.is_alive() or kills < 8:
            # Kept in a file, not a pipe nobody drains, to say why a run ended by itself.
            log = os.path.join(self.tmp, f"run-{kills}.log")
            with open(log, "wb") as out:
                p = subprocess.Popen([KEEPD, "run"], stdout=out, stderr=subprocess.STDOUT, env=inst.env())
            time.sleep(rng.uniform(0.02, 0.4))
            if p.poll() is not None:
                with open(log, "rb") as f:
                    self.fail(f"keepd run ended by itself with {p.returncode} after {kills} kills, {note}: "
                              f"{f.read()[-2000:]!r}")
            p.kill()
            p.wait(timeout=30)
            kills += 1
        feeder.join(timeout=WAIT)
        self.assertEqual(failures, [], note)
        self.assertEqual(len(answered), MESSAGES)

        # One last pass over what the killed runs left, then a check that closes the chain.
        r = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertTrue(r.stdout.endswith(b" errors=0\n"), r.stdout[-300:])
        self.assertEqual([n for n in os.listdir(inst.spool) if n.endswith(".spool")], [], note)
        r = subprocess.run([KEEPD, "verify"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertIn(b"\nsince last check: added=", r.stdout)

        with open(inst.settings.get("key_file", os.path.join(inst.keys, "archive.key")), "rb") as f:
            key = f.read()
        archived = {}
        objects = []
        for folder, _, files in os.walk(inst.archive):
            for name in files:
                if not name.endswith(".m"):
                    continue
                with open(os.path.join(folder, name), "rb") as f:
                    plain = open_sealed(key, f.read())
                self.assertEqual(hashlib.sha256(plain).hexdigest() + ".m", name, note)
                n = int(MESSAGE_NO.search(plain).group(1))
                self.assertTrue(plain.endswith(mail(n)[2]), note)
                archived[n] = archived.get(n, 0) + 1
                objects.append(os.path.relpath(os.path.join(folder, name), inst.archive))
        self.assertEqual(archived, {n: 1 for n in answered}, f"{kills} kills, {note}")

        # The chain: numbers 1..N without a gap, each manifest's prev the top of the one before,
        # each top the hash of its own chain text; the last one lists every object.
        chain = manifests(inst.integrity)
        self.assertEqual(sorted(chain), list(range(1, len(chain) + 1)), note)
        prev_top = "GENESIS"
        for seq in sorted(chain):
            lines = chain[seq].split("\n")
            self.assertEqual(lines[-1], "", f"manifest {seq}, {note}")
            self.assertEqual(lines[0], "prev " + prev_top, f"manifest {seq}, {note}")
            chain_text = prev_top + "\n" + "".join(line + "\n" for line in lines[3:-1])
            self.assertEqual(lines[1], "top " + hashlib.sha256(chain_text.encode()).hexdigest(), seq)
            prev_top = lines[1][4:]
        self.assertEqual(sorted(line.split(" ", 1)[1] for line in chain[len(chain)].split("\n")[3:-1]),
                         sorted(objects))

        r = subprocess.run([KEEPD, "reindex"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertEqual(r.stdout, f"reindex: {len(objects)} record(s) indexed from {inst.archive}\n".encode())
        with open(os.path.join(inst.index, "catalog.tsv"), "rb") as f:
            digests = [line.split(b"\t")[0] for line in f.read().splitlines()]
        self.assertEqual(sorted(d.decode() + ".m" for d in digests), sorted(os.path.basename(o) for o in objects))


class CutIndexLineTest(TempDirTest):
    def test_a_line_cut_by_a_killed_append_is_dropped_before_the_next(self):
        """A process killed inside an index append leaves a last line without its LF; the next
        append must not glue its line onto it, and the cut text must not spoil the whole file."""
        inst = self.install(index_dir=os.path.join(self.tmp, "index"))
        os.makedirs(inst.spool)

        def spool(n, subject):
            data = (f"X-Journal-Envelope-From: s{n}@example.org\r\nX-Journal-Envelope-To: r@example.com\r\n"
                    f"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: {1772445600 + n}\r\n"
                    f"Subject: {subject}\r\n\r\nwort{n} body\r\n").encode()
            with open(os.path.join(inst.spool, f"{n:032x}-1-{n}.spool"), "wb") as f:
                f.write(data)

        spool(1, "Grüße eins")
        spool(2, "Grüße zwei")
        r = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertTrue(r.stdout.endswith(b"archived=2 duplicate=0 errors=0\n"), r.stdout)
        for name in ("catalog.tsv", "fulltext.tsv"):
            path = os.path.join(inst.index, name)
            with open(path, "rb") as f:
                data = f.read()
            last = data.rindex(b"\n", 0, len(data) - 1) + 1
            cut = data.find("ü".encode(), last) + 1 if name == "catalog.tsv" else last + 70
            os.truncate(path, cut)  # for the catalog, inside the two bytes of ü

        spool(3, "Grüße drei")
        r = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertTrue(r.stdout.endswith(b"archived=1 duplicate=0 errors=0\n"), r.stdout)
        cases = [("subject:grüße", {"s1@example.org", "s3@example.org"}),
                 ("text:wort3", {"s3@example.org"}),
                 ("text:wort1", {"s1@example.org"})]
        for query, senders in cases:
            with self.subTest(query=query):
                r = subprocess.run([KEEPD, "search", "--json", query], capture_output=True, timeout=TIMEOUT,
                                   env=inst.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual({h["from"] for h in json.loads(r.stdout)}, senders)
        r = subprocess.run([KEEPD, "reindex"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertEqual(r.stdout, f"reindex: 3 record(s) indexed from {inst.archive}\n".encode())
        r = subprocess.run([KEEPD, "search", "--json", "subject:grüße"], capture_output=True, timeout=TIMEOUT,
                           env=inst.env())
        self.assertEqual(len(json.loads(r.stdout)), 3)
