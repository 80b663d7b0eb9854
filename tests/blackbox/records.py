"""Spool records written by hand, archived with `keepd run-once`."""
import hashlib
import os


def spool_record(sender, to, subject, captured, body="", headers=()):
    lines = [f"X-Journal-Envelope-From: {sender}", f"X-Journal-Envelope-To: {to}",
             f"X-Journal-Recipient-Count: {len(to.split(', '))}", f"X-Journal-Captured: {captured}"]
    lines += [f"From: {sender}", f"To: {to}", f"Subject: {subject}", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n" + body + "\r\n").encode("utf-8")


def archive(test, inst, records):
    """Spools the records, runs one ingest pass and returns their digests."""
    os.makedirs(inst.spool, exist_ok=True)
    digests = []
    for i, data in enumerate(records):
        with open(os.path.join(inst.spool, f"{i:032x}-1-{i}.spool"), "wb") as f:
            f.write(data)
        digests.append(hashlib.sha256(data).hexdigest())
    r = inst.keepd("run-once")
    test.assertEqual(r.returncode, 0, r.stderr)
    return digests


def object_file(inst, digest):
    return os.path.join(inst.archive, digest[:2], digest[2:4], digest + ".m")
