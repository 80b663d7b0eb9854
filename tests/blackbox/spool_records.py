"""Spool records written by hand, as the capture filter would write them."""
import hashlib
import os


def spool_record(sender, recipients, captured, subject, body="Hello\r\n", retention=None):
    prov = (f"X-Journal-Envelope-From: {sender}\r\n"
            f"X-Journal-Envelope-To: {', '.join(recipients)}\r\n"
            f"X-Journal-Recipient-Count: {len(recipients)}\r\n"
            f"X-Journal-Captured: {captured}\r\n")
    msg = (f"From: {sender}\r\nTo: {recipients[0]}\r\nSubject: {subject}\r\n"
           f"Message-ID: <{captured}.{len(subject)}@example.test>\r\n")
    if retention:
        msg += f"X-Journal-Retention: {retention}\r\n"
    return (prov + msg + "\r\n" + body).encode("utf-8")


def put_spool(inst, records):
    """Writes each record as a .spool file; returns their digests in the same order."""
    os.makedirs(inst.spool, exist_ok=True)
    digests = []
    for n, data in enumerate(records):
        name = f"{n:032x}-4242-{n}.spool"
        with open(os.path.join(inst.spool, name + ".tmp"), "wb") as f:
            f.write(data)
        os.rename(os.path.join(inst.spool, name + ".tmp"), os.path.join(inst.spool, name))
        digests.append(hashlib.sha256(data).hexdigest())
    return digests


def object_path(inst, digest):
    return os.path.join(inst.archive, digest[:2], digest[2:4], digest + ".m")
