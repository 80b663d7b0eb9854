"""The whole road of a message, as an installation runs it: keepd init, keepd run with the control API,
the web UI and a local time-stamping authority, keepcap fed by the mail-server stand-in; then searches,
an export, checks, time stamps, retention decisions, a purge and tampering, all through the API."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

from harness import KEEPCAP, TIMEOUT, TempDirTest, WAIT, free_port, host_path, joined, wait_while_progressing
from mailserver import MailServer, queue_file_bytes
from server_process import control_request, exchange, read_tokens
from test_run_loop import Service
from tsa_authority import TsaPeer

MESSAGES = 300
BIG = 150  # the one 20 MB message
DUPLICATES = (10, 20, 30)  # handed to keepcap twice
OLD_2010 = 1267401600  # 2010-03-01
RECENT_2025 = 1748736000  # 2025-06-01


def subject_of(n):
    """(header text, decoded text) of message n's subject."""
    if n in DUPLICATES:
        return f"Erinnerung {n}", f"Erinnerung {n}"
    if n % 3 == 0:
        return f"=?ISO-8859-1?Q?Pr=FCfbericht_Nr=2E_{n}?=", f"Prüfbericht Nr. {n}"
    if n % 3 == 1:
        text = f"Größenübersicht {n} – März"
        return "=?UTF-8?B?" + base64.b64encode(text.encode()).decode() + "?=", text
    return f"Rechnung {n}", f"Rechnung {n}"


def sender_of(n):
    return "wieder@firma.example" if n in DUPLICATES else f"sender{n % 7}@firma.example"


def bcc_of(n):
    return [] if n in DUPLICATES or n % 6 else [f"revision{n % 5}@bcc.example"]


def mail(n):
    """(envelope sender, envelope recipients, message bytes) of message n."""
    to = [f"kunde{n % 11}@kunden.example"] + (["lager@firma.example"] if n % 3 == 0 else [])
    cc = ["buchhaltung@firma.example"] if n % 4 == 0 else []
    head = (f"From: Absender <{sender_of(n)}>\r\nTo: {', '.join(to)}\r\n"
            + (f"Cc: {', '.join(cc)}\r\n" if cc else "")
            + f"Subject: {subject_of(n)[0]}\r\nMessage-ID: <m{n}@firma.example>\r\n"
            + "Date: Tue, 15 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n").encode()
    text = f"Guten Tag,\r\nanbei Vorgang {n}.\r\nMit freundlichen Grüßen\r\n".encode()
    if n % 10 == 5 or n == BIG:
        size = 20 * 1024 * 1024 * 3 // 4 if n == BIG else 30000
        blob = base64.encodebytes(hashlib.sha256(str(n).encode()).digest() * (size // 32)).replace(b"\n", b"\r\n")
        body = (b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + text
                + b"\r\n--b1\r\nContent-Type: application/pdf; name=\"beleg.pdf\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n\r\n" + blob + b"\r\n--b1--\r\n")
    else:
        body = b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + text
    rcpts = to + cc + bcc_of(n)
    return sender_of(n).encode(), [r.encode() for r in rcpts], head + body


def hand_record(sender, subject, captured):
    """A spool record with a capture time of our choosing (keepcap always stamps the present)."""
    return (f"X-Journal-Envelope-From: {sender}\r\nX-Journal-Envelope-To: akte@firma.example\r\n"
            f"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: {captured}\r\n"
            f"From: {sender}\r\nTo: akte@firma.example\r\nSubject: {subject}\r\n\r\nAlt.\r\n").encode()


HAND = {
    "anna": hand_record("alt@archiv.example", "Altbestand Anna", OLD_2010),
    "berta": hand_record("alt@archiv.example", "Altbestand Berta", OLD_2010 + 60),
    "carl": hand_record("alt@archiv.example", "Altbestand Carl", OLD_2010 + 120),
    "dora": hand_record("neu@archiv.example", "Neubestand Dora", RECENT_2025),
}


def digest(data):
    return hashlib.sha256(data).hexdigest()


def object_files(archive):
    out = {}
    for folder, _, files in os.walk(archive):
        for name in files:
            if name.endswith(".m"):
                out[name[:-2]] = os.path.join(folder, name)
    return out


class EndToEndTest(TempDirTest):
    def test_plain_installation(self):
        self.run_installation(encrypt=False)

    def test_encrypted_installation(self):
        self.run_installation(encrypt=True)

    # -- the steps ----------------------------------------------------------------------------------

    def setup_installation(self, encrypt):
        self.peer = TsaPeer(os.path.join(self.tmp, "tsa"))
        self.peer.__enter__()
        self.addCleanup(self.peer.stop)
        self.api_port, self.web_port = free_port(), free_port()
        inst = self.install(index_dir=os.path.join(self.tmp, "index"), encrypt="true" if encrypt else "false",
                            api_bind=f"127.0.0.1:{self.api_port}", web_bind=f"127.0.0.1:{self.web_port}",
                            poll_interval_secs=0, verify_interval_secs=1, tsa_url=self.peer.url("/authority"))
        r = inst.keepd("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"init complete. Start the service:  keepd run\n", r.stdout)
        for folder in (inst.spool, inst.archive, inst.integrity, inst.index):
            self.assertTrue(os.path.isdir(folder), folder)
        self.assertEqual(os.path.exists(os.path.join(inst.keys, "archive.key")), encrypt)
        self.admin, self.auditor = read_tokens(inst)
        self.assertNotIn(self.admin.encode(), r.stdout)
        return inst

    def start_service(self, inst, encrypt):
        svc = Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(rf"^\d+ keepd 1\.0\.0 run; spool=\S+ archive=\S+ encrypted={str(encrypt).lower()} config=\S+$")
        svc.wait_for(r"control API on 127\.0\.0\.1:%d" % self.api_port, stream=svc.errors)
        svc.wait_for(r"admin web UI on http://127\.0\.0\.1:%d/" % self.web_port, stream=svc.errors)
        svc.wait_for(r"^\d+ integrity check #\d+ ok: ")
        return svc

    def api(self, token, command):
        """The reply lines of one control request; fails on an ERR reply."""
        raw = control_request(self.api_port, token, command)
        head, _, rest = raw.partition("\n")
        self.assertTrue(head.startswith("OK "), f"{command!r}: {raw!r}")
        lines = rest.split("\n")
        self.assertEqual(lines[-1], "", raw)
        self.assertEqual(int(head[3:]), len(lines) - 1, raw)
        return lines[:-1]

    def api_values(self, token, command, findings=False):
        lines = self.api(token, command)
        if not findings:
            self.assertFalse([l for l in lines if l.startswith("finding=")], lines)
        return dict(line.split("=", 1) for line in lines)

    def search(self, query):
        lines = self.api(self.auditor, f"SEARCH {query}")
        self.assertEqual((lines[0], lines[-1]), (f"hits={len(lines) - 2}", f"total={len(lines) - 2}"))
        hits = [line.split("\t") for line in lines[1:-1]]
        for hit in hits:
            self.assertEqual(len(hit), 5, hit)
            self.assertRegex(hit[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d UTC$")
        return hits

    def drop_spool(self, inst, name, data):
        tmp = os.path.join(inst.spool, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(inst.spool, name))

    def send_mail(self, inst):
        """Feeds every message through keepcap; returns how many captures were answered OK."""
        bin_dir, queue = os.path.join(self.tmp, "bin"), os.path.join(self.tmp, "queue")
        os.makedirs(bin_dir)
        os.makedirs(queue)
        exe = os.path.join(bin_dir, "keepcap")
        shutil.copy2(KEEPCAP, exe)  # keepcap.log lands beside the program
        with open(os.path.join(bin_dir, "keepcap.cfg"), "w", encoding="utf-8") as f:
            f.write(f"spool_dir = {inst.spool}\nbase_dir = {self.tmp}\nfail_closed = true\n")
        env = dict(os.environ)
        env.pop("PELLOR_KEEPCAP_CFG", None)
        server = MailServer(exe, env=env, cwd=self.tmp)
        self.addCleanup(server.stop)
        self.assertEqual(server.call(b"INTF", b"3")[1], b"1 INTF 1\r\n")
        answered = 0
        for n in range(MESSAGES):
            name = f"queue/{n}.msg"
            with open(os.path.join(self.tmp, name), "wb") as f:
                f.write(queue_file_bytes(*mail(n)))
            for _ in range(2 if n in DUPLICATES else 1):
                seq, reply = server.call(b"FILE", name.encode())
                self.assertEqual(reply, seq + b" OK\r\n", n)
                answered += 1
        seq, reply = server.call(b"QUIT")
        self.assertEqual(reply, seq + b" OK\r\n")
        self.assertEqual(server.wait(), 0)
        return answered

    def wait_ingested(self, svc, spooled):
        """Until the run loop has dealt with `spooled` records and the spool is empty."""
        def done():
            return [l for l in list(svc.lines) if re.match(r"^\d+ (archived|duplicate) ", l)]

        def left():
            missing = spooled - len(done())
            if missing > 0:
                return missing + 1
            return 0 if self.api_values(self.auditor, "STATUS")["pending"] == "0" else 1

        if wait_while_progressing(left, step=0.2):
            self.fail(f"only {len(done())} of {spooled} records ingested; errors: {svc.errors[-5:]}")
        return done()

    # -- the run --------------------------------------------------------------------------------------

    def run_installation(self, encrypt):
        inst = self.setup_installation(encrypt)
        svc = self.start_service(inst, encrypt)

        answered = self.send_mail(inst)
        for key, data in HAND.items():
            self.drop_spool(inst, f"hand-{key}.spool", data)
        self.drop_spool(inst, "hand-anna-again.spool", HAND["anna"])
        done = self.wait_ingested(svc, answered + len(HAND) + 1)
        self.assertEqual(len(done), answered + len(HAND) + 1)
        self.assertEqual([l for l in svc.lines if "error" in l], [])
        objects = object_files(inst.archive)
        archived = [l for l in done if " archived " in l]
        self.assertEqual(len(archived), len(objects))
        self.assertIn(f" duplicate {digest(HAND['anna'])[:2]}/{digest(HAND['anna'])[2:4]}/"
                      f"{digest(HAND['anna'])}.m", "\n".join(done))
        # Two captures of one message are two records unless they fell in the same second.
        self.assertEqual(len(objects), MESSAGES + len(HAND) + len(DUPLICATES)
                         - sum(" duplicate " in l for l in done) + 1)
        status = self.api_values(self.auditor, "STATUS")
        self.assertEqual(status, {"archived": str(len(objects)), "indexed": str(len(objects)), "pending": "0",
                                  "encrypted": str(encrypt).lower()})

        self.check_searches()
        self.check_export(inst)
        self.check_web_ui()
        stamped = self.check_checks_and_stamps(inst, svc, len(objects))
        self.check_retention_and_purge(inst, svc)
        svc.stop()
        self.check_tampering(inst, encrypt, stamped)

    def check_searches(self):
        normal = [n for n in range(MESSAGES) if n not in DUPLICATES]
        yesterday = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 86400))
        cases = [
            ("from:sender3@firma.example", [n for n in normal if n % 7 == 3]),
            ("to:revision2@bcc.example", [n for n in normal if n % 6 == 0 and n % 5 == 2]),  # BCC only
            ("subject:prüfbericht", [n for n in normal if n % 3 == 0]),
            ("subject:größenübersicht", [n for n in normal if n % 3 == 1]),
            ("rechnung kunde4@kunden.example", [n for n in normal if n % 3 == 2 and n % 11 == 4]),
            ("text:beleg from:sender5@firma.example", [n for n in normal if n % 10 == 5 and n % 7 == 5]),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                hits = self.search(query)
                self.assertEqual(sorted(int(re.search(r"(\d+)", h[3]).group(1)) for h in hits), expected)
        bcc_hit = self.search("to:revision0@bcc.example")[0]
        self.assertIn("revision0@bcc.example", bcc_hit[2])
        # Date range: the present holds the captured mail, 2010 the three old records.
        self.assertEqual(len(self.search(f"after:{yesterday} from:sender1@firma.example")),
                         len([n for n in normal if n % 7 == 1]))
        old = self.search("after:2010-01-01 before:2010-12-31")
        self.assertEqual([h[3] for h in old], ["Altbestand Carl", "Altbestand Berta", "Altbestand Anna"])
        self.assertEqual(old[0][0], "2010-03-01 00:02 UTC")
        self.assertEqual(self.search("before:2009-12-31"), [])

    def check_export(self, inst):
        out = os.path.join(self.tmp, "export")
        hits = self.search("from:sender3@firma.example")
        self.assertEqual(self.api(self.auditor, f"EXPORT {out} from:sender3@firma.example"),
                         [f"exported={len(hits)}", "errors=0"])
        r = subprocess.run(["sha256sum", "-c", "CHECKSUMS.sha256"], cwd=out, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count(b": OK\n"), len(hits))
        for hit in hits:
            with open(os.path.join(out, hit[4] + ".eml"), "rb") as f:
                self.assertEqual(digest(f.read()), hit[4])  # decrypted, byte for byte the record

    def check_web_ui(self):
        body = b"SEARCH from:sender6@firma.example"
        raw = exchange("127.0.0.1", self.web_port,
                       b"POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Auth-Token: " % self.web_port + self.auditor.encode()
                       + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        head, _, payload = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertEqual(json.loads(payload), {"ok": True, "lines": self.api(self.auditor, body.decode())})

    def check_checks_and_stamps(self, inst, svc, objects):
        report = self.api_values(self.auditor, "VERIFY")
        self.assertEqual({k: report[k] for k in ("files", "changed", "removed", "chain_ok", "tamper_suspected")},
                         {"files": str(objects), "changed": "0", "removed": "0", "chain_ok": "true",
                          "tamper_suspected": "false"})
        # A scheduled check after that one covers every object and is time-stamped.
        m = self.wait_for_stamp_after(svc, int(report["seq"]))
        manifest, reply = os.path.join(inst.integrity, "%08d.manifest" % int(m.group(1))), m.group(2)
        self.assertEqual(reply, joined(inst.integrity, "%08d.manifest.tsr" % int(m.group(1))))
        reply = host_path(reply)
        with open(manifest, encoding="utf-8") as f:
            self.assertEqual(len(f.read().splitlines()), 3 + objects)
        self.assert_stamp(manifest, reply, ok=True)
        return manifest

    def wait_for_stamp_after(self, svc, seq):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            for line in list(svc.lines):
                m = re.match(r"^\d+ manifest #(\d+) timestamped -> (\S+)$", line)
                if m and int(m.group(1)) > seq:
                    return m
            time.sleep(0.1)
        self.fail(f"no manifest after #{seq} time-stamped; errors: {svc.errors[-5:]}")

    def assert_stamp(self, manifest, reply, ok):
        r = subprocess.run(["openssl", "ts", "-verify", "-data", manifest, "-in", reply,
                            "-CAfile", self.peer.ca_file()], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode == 0 and b"Verification: OK" in r.stdout, ok, r.stdout + r.stderr)

    def check_retention_and_purge(self, inst, svc):
        d = {key: digest(data) for key, data in HAND.items()}
        self.assertEqual(self.api(self.admin, f"CLASSIFY {d['carl']} buch"), [f"classified {d['carl']} as buch"])
        self.assertEqual(self.api(self.admin, f"CLASSIFY {d['dora']} BUCH"), [f"classified {d['dora']} as buch"])
        self.assertEqual(self.api(self.admin, "HOLD-ADD fall-17 subject:berta"), ["held=1"])
        self.assertEqual(self.api(self.auditor, "HOLD-LIST"), ["fall-17\t1\tactive"])
        raw = exchange("127.0.0.1", self.api_port, f"{self.auditor}\nPURGE --confirm\n".encode())
        self.assertEqual(raw, b"ERR forbidden: admin role required\n")

        # Anna (2010, brief) and Carl (2010, buch: 2021) are due; Berta is held; Dora (2025, buch) is not due.
        self.assertEqual(self.api(self.admin, "PURGE"), ["dry_run=true", "purgeable=2", "held_expired=1"])
        self.assertTrue(os.path.exists(object_files(inst.archive)[d["anna"]]))
        self.assertEqual(self.api(self.admin, "PURGE --confirm"), ["purged=2"])
        objects = object_files(inst.archive)
        self.assertEqual([k for k in d if d[k] in objects], ["berta", "dora"])
        with open(os.path.join(inst.index, "purge-audit.log"), encoding="utf-8") as f:
            audit = f.read()
        self.assertRegex(audit, r"^\d{4}-\d\d-\d\d \d\d:\d\d UTC PURGE-RUN confirmed records_eligible=2\n")
        for key, cls in (("anna", "brief"), ("carl", "buch")):
            self.assertIn(f" PURGE digest={d[key]} class={cls} captured=2010-03-01 ", audit)
        self.assertEqual([h[3] for h in self.search("subject:altbestand")], ["Altbestand Berta"])
        self.assertEqual(self.api_values(self.auditor, "STATUS")["indexed"], str(len(objects)))
        # The run loop's next checks see the two removals (a check may fall between the two
        # deletions); the audit log accounts for them, so they raise no alert.
        audited = re.compile(r"^\d+ manifest #\d+ all (\d+) removals are in purge-audit\.log$")
        end = time.monotonic() + WAIT
        while True:
            seen = [int(audited.match(l).group(1)) for l in list(svc.lines) if audited.match(l)]
            if sum(seen) >= 2 or time.monotonic() > end:
                break
            time.sleep(0.1)
        self.assertEqual(sum(seen), 2, (svc.lines, svc.errors))
        self.assertFalse([l for l in svc.errors if "INTEGRITY ALERT" in l], svc.errors)

    def check_tampering(self, inst, encrypt, stamped):
        # From here on the service checks only at start, so each check below sees exactly our edits.
        inst.settings["verify_interval_secs"] = 3600
        inst.write_cfg()
        svc = self.start_service(inst, encrypt)
        objects = sorted(object_files(inst.archive).values())

        with open(objects[0], "r+b") as f:
            data = f.read()
            f.seek(len(data) - 1)
            f.write(bytes([data[-1] ^ 1]))
        report = self.api_values(self.auditor, "VERIFY", findings=True)
        self.assertEqual((report["changed"], report["removed"], report["tamper_suspected"]), ("1", "0", "true"))
        # An auditor's check alerts in the service log as the loop's own does, naming the object.
        rel = os.path.relpath(objects[0], inst.archive)
        self.assertEqual(report["finding"], "changed " + rel)
        svc.wait_for(r"^\d+ INTEGRITY ALERT manifest #%s: changed=1 removed=0 " % report["seq"], stream=svc.errors)
        svc.wait_for(r"^\d+ manifest #%s changed %s$" % (report["seq"], re.escape(rel)), stream=svc.errors)

        # An object's line in the latest manifest edited, and one more object altered.
        latest = os.path.join(inst.integrity, "%08d.manifest" % int(report["seq"]))
        rel = os.path.relpath(objects[1], inst.archive)
        with open(latest, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(" " + rel + "\n", text)
        text = re.sub(r"(?m)^[0-9a-f]{64} " + re.escape(rel) + "$", "0" * 64 + " " + rel, text)
        with open(latest, "w", encoding="utf-8") as f:
            f.write(text)
        with open(objects[2], "ab") as f:
            f.write(b"\r\nappended later\r\n")
        svc.stop()
        svc = self.start_service_expecting_alert(inst)
        svc.wait_for(r"^\d+ INTEGRITY ALERT manifest #%d: changed=2 removed=0 " % (int(report["seq"]) + 1),
                     stream=svc.errors)
        report = self.api_values(self.auditor, "VERIFY")
        self.assertEqual((report["changed"], report["tamper_suspected"]), ("0", "false"))

        # A time-stamped manifest edited afterwards no longer matches its time stamp.
        with open(stamped, "a", encoding="utf-8") as f:
            f.write("0" * 64 + " ff/ff/forged.m\n")
        self.assert_stamp(stamped, stamped + ".tsr", ok=False)

    def start_service_expecting_alert(self, inst):
        svc = Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(r"control API on 127\.0\.0\.1:%d" % self.api_port, stream=svc.errors)
        return svc
