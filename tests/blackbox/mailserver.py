"""A stand-in for the mail server, as far as keepcap sees it.

It starts keepcap the way the server does (no arguments, pipes on standard input and output), writes
queue files (an envelope block of sender and recipient lines, blind copies included, then the message),
sends numbered requests and reads the CR LF replies, keeping count of keep-alive lines.

Run as a program it captures a few sample messages:
    python3 mailserver.py --keepcap build/keepcap/keepcap --dir demo-data/capture
"""
import argparse
import os
import select
import shutil
import subprocess
import time

KEEPALIVE = b"* keepalive\r\n"
# Every read ends as soon as keepcap writes; the bound is generous for a machine busy with other work.
WAIT = 300


def queue_file_bytes(sender, recipients, message, line_end=b"\r\n"):
    """The bytes of a queue file: envelope lines, a blank line, then the message unchanged."""
    lines = [b"T 1700000000", b"H client.example [192.0.2.7]"]
    lines.append(b"P " + (b"<" + sender + b">" if sender else b"<>"))
    lines += [b"R <" + r + b">" for r in recipients]
    return line_end.join(lines) + line_end + line_end + message


def spool_record(sender, recipients, message, captured, case_id=b""):
    """The record keepcap must write for such a queue file."""
    out = b"X-Journal-Envelope-From: " + (sender or b"<>") + b"\r\n"
    out += b"X-Journal-Envelope-To: " + b", ".join(recipients) + b"\r\n"
    out += b"X-Journal-Recipient-Count: " + str(len(recipients)).encode() + b"\r\n"
    if case_id:
        out += b"X-Journal-Case: " + case_id + b"\r\n"
    return out + b"X-Journal-Captured: " + str(captured).encode() + b"\r\n" + message


class MailServer:
    """One running keepcap with its pipes. Every read has a time-out."""

    def __init__(self, keepcap, env=None, cwd=None, preexec_fn=None):
        # preexec_fn runs in the child before keepcap starts (a memory limit, for example).
        self.proc = subprocess.Popen([keepcap], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=cwd, preexec_fn=preexec_fn)
        self.buffer = b""
        self.keepalives = 0
        self.seq = 0

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def request(self, verb, arg=None):
        """Sends the next numbered request; returns its sequence number as bytes."""
        self.seq += 1
        seq = str(self.seq).encode()
        self.send(seq + b" " + verb + (b" " + arg if arg is not None else b"") + b"\r\n")
        return seq

    def read_line(self, timeout=WAIT):
        """The next line with its line end, or None at the end of output or the time-out."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                if not self.buffer:
                    return None
                line, self.buffer = self.buffer, b""
                return line
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"

    def reply(self, timeout=WAIT):
        """The next line that is not a keep-alive."""
        while True:
            line = self.read_line(timeout)
            if line != KEEPALIVE:
                return line
            self.keepalives += 1

    def call(self, verb, arg=None, timeout=WAIT):
        seq = self.request(verb, arg)
        return seq, self.reply(timeout)

    def close_stdin(self):
        self.proc.stdin.close()

    def rest_of_output(self, timeout=WAIT):
        """Everything keepcap still writes until it closes its output."""
        out = []
        while (line := self.read_line(timeout)) is not None:
            out.append(line)
        return b"".join(out)

    def wait(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (OSError, ValueError):
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keepcap", required=True)
    ap.add_argument("--dir", required=True, help="folder for the program copy, queue and spool")
    args = ap.parse_args()
    root = os.path.abspath(args.dir)
    bin_dir, queue, spool = (os.path.join(root, d) for d in ("bin", "queue", "spool"))
    for d in (bin_dir, queue):
        os.makedirs(d, exist_ok=True)
    exe = os.path.join(bin_dir, "keepcap")
    shutil.copy2(args.keepcap, exe)  # keepcap.log lands beside the program
    with open(os.path.join(bin_dir, "keepcap.cfg"), "w", encoding="utf-8") as f:
        f.write(f"spool_dir = {spool}\nbase_dir = {root}\ncase_id = DEMO-1\n")
    samples = [
        (b"anna@example.org", [b"ben@example.com", b"audit@example.com"],
         b"From: Anna <anna@example.org>\r\nTo: ben@example.com\r\nSubject: Rechnung 42\r\n\r\nAnbei.\r\n"),
        (None, [b"ben@example.com"],
         b"From: daemon@example.com\r\nSubject: =?ISO-8859-1?Q?Zustellung_fehlgeschlagen_=E4?=\r\n\r\n-\r\n"),
    ]
    env = dict(os.environ)
    env.pop("PELLOR_KEEPCAP_CFG", None)
    server = MailServer(exe, env=env)
    try:
        print(server.call(b"INTF", b"3")[1].decode().rstrip())
        for i, (sender, rcpts, msg) in enumerate(samples):
            name = f"queue/demo-{i}.msg"
            with open(os.path.join(root, name), "wb") as f:
                f.write(queue_file_bytes(sender, rcpts, msg))
            print(f"FILE {name}:", server.call(b"FILE", name.encode())[1].decode().rstrip())
        print(server.call(b"QUIT")[1].decode().rstrip())
        server.wait()
    finally:
        server.stop()
    for name in sorted(os.listdir(spool)):
        print("spooled", os.path.join(spool, name))


if __name__ == "__main__":
    main()
