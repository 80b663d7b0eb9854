"""The fixture of the keepcap black-box tests: a program copy, queue and spool in a temporary folder."""
import os
import shutil

from harness import KEEPCAP, TempDirTest, host_path
from mailserver import MailServer


class KeepcapFixture(TempDirTest):
    """keepcap driven over its pipes by the mail-server stand-in, in a temporary folder."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        self.queue = os.path.join(self.tmp, "queue")
        self.spool = os.path.join(self.tmp, "spool")
        os.makedirs(self.bin)
        os.makedirs(self.queue)
        # A copy, so keepcap.log beside the program stays inside the temporary folder.
        self.exe = os.path.join(self.bin, "keepcap")
        shutil.copy2(KEEPCAP, self.exe)
        self.cfg = os.path.join(self.tmp, "keepcap.cfg")
        self.configure()

    def configure(self, **extra):
        settings = {"spool_dir": self.spool, "base_dir": self.tmp, **extra}
        with open(self.cfg, "w", encoding="utf-8") as f:
            f.writelines(f"{k} = {v}\n" for k, v in settings.items())

    def start(self, cfg=None, env=None, preexec_fn=None):
        env = dict(os.environ if env is None else env)
        env["PELLOR_KEEPCAP_CFG"] = self.cfg if cfg is None else cfg
        server = MailServer(self.exe, env=env, cwd=self.tmp, preexec_fn=preexec_fn)
        self.addCleanup(server.stop)
        return server

    def write_queue(self, name, data):
        with open(os.path.join(self.queue, name), "wb") as f:
            f.write(data)
        return b"queue/" + name.encode()

    def log_messages(self, spooled_to=False):
        """The filter log's messages without their time prefix. With spooled_to, each OK line's
        "<queue file> -> <spool record>" is checked to name a queue file and a record in the spool,
        and left out."""
        with open(os.path.join(self.bin, "keepcap.log"), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        out = []
        for line in lines[:-1]:
            seconds, _, message = line.partition(b" ")
            self.assertTrue(seconds.isdigit(), line)
            message = message.decode()
            if spooled_to and message.startswith("OK spooled ("):
                message, _, paths = message.partition(" bcc) ")
                queue_file, _, record = map(host_path, paths.partition(" -> "))
                self.assertTrue(queue_file.startswith(self.tmp), line)
                self.assertEqual(os.path.dirname(record), self.spool, line)
                self.assertTrue(record.endswith(".spool"), line)
                message += " bcc)"
            out.append(message)
        return out

    def remove_log(self):
        log = os.path.join(self.bin, "keepcap.log")
        if os.path.exists(log):
            os.remove(log)

    def spool_files(self):
        return sorted(os.listdir(self.spool)) if os.path.isdir(self.spool) else []
