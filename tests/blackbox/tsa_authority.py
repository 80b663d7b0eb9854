"""A local RFC 3161 time-stamping authority and a set of misbehaving HTTP peers.

One server on 127.0.0.1; the request path picks the behaviour:
  /authority[...]         a real reply from `openssl ts -reply`, signed by a throw-away TSA
  /chunked-authority      the same reply sent with chunked transfer coding in three chunks
  /canned                 200 with a short body that begins like a DER SEQUENCE
  /chunked-canned         that body in three chunks
  /status500              "HTTP/1.1 500 Internal Server Error"
  /noterm                 a status line and then the connection closes (no blank line)
  /empty-body             a success head and no body
  /nonder                 a success head and a body that is not DER
  /te-nospace             "Transfer-Encoding:chunked" (no blank) with a chunked body
  /silent                 reads the request and never answers
  /trickle                a success head, then one body byte every 200 ms, forever
  /huge                   a success head and a body of 17 MiB
  /close                  reads the request and closes without a reply
  /quit                   closes and ends the server
Every request is recorded as requests/<n>.bin in the work folder.

Used in-process by the black-box tests (TsaPeer) and as a program by the unit tests:
  tsa_authority.py --dir D --port-file F [--parent-pid P]
As a program it makes its keys first, then writes its port to F, and serves until /quit or until
process P (the test that started it) is gone.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

CANNED = b"\x30\x03\x02\x01\x07"

TS_CONFIG = """\
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = {dir}
serial = $dir/tsaserial
crypto_device = builtin
signer_cert = $dir/tsa.crt
certs = $dir/tsa.crt
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def _run(args, cwd):
    # Generous: openssl is slow on a machine busy with other builds, and this only waits for it.
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=600)


def make_pki(folder):
    """A throw-away CA and a TSA certificate it signed; returns the CA certificate path."""
    os.makedirs(folder, exist_ok=True)
    ca = os.path.join(folder, "ca.crt")
    if os.path.exists(os.path.join(folder, "tsa.crt")):
        return ca
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
          "-subj", "/CN=Test Root CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    _run(["openssl", "req", *ec, "-keyout", "tsa.key", "-out", "tsa.csr", "-subj", "/CN=Test TSA"],
         folder)
    with open(os.path.join(folder, "tsa.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    _run(["openssl", "x509", "-req", "-in", "tsa.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
          "-CAcreateserial", "-days", "2", "-extfile", "tsa.ext", "-out", "tsa.crt"], folder)
    with open(os.path.join(folder, "tsaserial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "ts.cnf"), "w") as f:
        f.write(TS_CONFIG.format(dir=folder))
    return ca


def chunked(body, parts=3):
    step = max(1, (len(body) + parts - 1) // parts)
    out = b""
    for i in range(0, len(body), step):
        piece = body[i:i + step]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def _read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data, b""
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    # The body may come in pieces after the head: recorded whole, never only as far as the first read.
    return head + b"\r\n\r\n" + body, body


class TsaPeer:
    """The server; `url(path)` names one behaviour. Use as a context manager."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.pki = os.path.join(workdir, "pki")
        self.requests = os.path.join(workdir, "requests")
        os.makedirs(self.requests, exist_ok=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, path="/authority"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def ca_file(self):
        return make_pki(self.pki)

    def recorded(self):
        names = sorted(os.listdir(self.requests), key=lambda n: int(n.split(".")[0]))
        return [open(os.path.join(self.requests, n), "rb").read() for n in names]

    def __enter__(self):
        # Keys before the first request: made on demand they could outlast a client's time-out.
        make_pki(self.pki)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.sock.close()

    def wait(self, parent_pid=None):
        """Until /quit, or until process `parent_pid` has ended."""
        while not self.stopping.is_set():
            if parent_pid and not pid_alive(parent_pid):
                return
            time.sleep(0.1)

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _reply_from_openssl(self, query):
        make_pki(self.pki)
        with self.lock:
            self.count += 1
            n = self.count
        qpath = os.path.join(self.workdir, "query-%d.tsq" % n)
        rpath = os.path.join(self.workdir, "reply-%d.tsr" % n)
        with open(qpath, "wb") as f:
            f.write(query)
        with self.lock:  # the serial file is shared
            _run(["openssl", "ts", "-reply", "-config", os.path.join(self.pki, "ts.cnf"),
                  "-queryfile", qpath, "-out", rpath], self.workdir)
        with open(rpath, "rb") as f:
            return f.read()

    def _hold(self, conn):
        # Wait until the client gives up (or the server stops).
        conn.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _handle(self, conn):
        conn.settimeout(30)
        try:
            raw, body = _read_request(conn)
            with self.lock:
                n = len(os.listdir(self.requests)) + 1
                with open(os.path.join(self.requests, "%d.bin" % n), "wb") as f:
                    f.write(raw)
            first = raw.split(b"\r\n", 1)[0].split(b" ")
            path = first[1].split(b"?")[0].decode() if len(first) > 1 else ""
            ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
            if path == "/quit":
                self.stopping.set()
            elif path == "/authority":
                reply = self._reply_from_openssl(body)
                conn.sendall(ok + b"Content-Length: %d\r\n\r\n" % len(reply) + reply)
            elif path == "/chunked-authority":
                reply = self._reply_from_openssl(body)
                conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(reply))
            elif path == "/canned":
                conn.sendall(ok + b"\r\n" + CANNED)
            elif path == "/chunked-canned":
                conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(CANNED))
            elif path == "/status500":
                conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
            elif path == "/noterm":
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
            elif path == "/empty-body":
                conn.sendall(ok + b"\r\n")
            elif path == "/nonder":
                conn.sendall(ok + b"\r\n<html>not a time stamp</html>")
            elif path == "/te-nospace":
                conn.sendall(ok + b"Transfer-Encoding:chunked\r\n\r\n" + chunked(CANNED))
            elif path == "/silent":
                self._hold(conn)
            elif path == "/trickle":
                conn.sendall(ok + b"\r\n\x30")
                while not self.stopping.is_set():
                    time.sleep(0.2)
                    conn.sendall(b"\x00")
            elif path == "/huge":
                conn.sendall(ok + b"\r\n\x30")
                block = b"\x00" * (1 << 20)
                for _ in range(17):
                    conn.sendall(block)
            # /close and anything else: close without a reply
        except OSError:
            pass
        finally:
            conn.close()


def pid_alive(pid):
    """Whether process `pid` exists (also one of another account)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--parent-pid", type=int, default=0)
    a = ap.parse_args()
    with TsaPeer(a.dir) as peer:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(peer.port))
        os.rename(tmp, a.port_file)
        peer.wait(a.parent_pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
