"""The admin page in a real browser: headless Chromium driven by playwright-core."""
import json
import os
import shutil
import subprocess

from harness import KEEPD, TempDirTest, free_port
from records import archive, spool_record
from server_process import read_tokens, start_server

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "..", "browser")
CHROMIUM = "/usr/bin/chromium"


def ensure_node_modules(test):
    if os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, capture_output=True, timeout=300)
    test.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))


class BrowserTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if not os.access(CHROMIUM, os.X_OK):
            self.skipTest(f"{CHROMIUM} is not installed (scripts/setup installs it)")
        if shutil.which("node") is None or shutil.which("npm") is None:
            self.skipTest("node and npm are not installed (scripts/setup installs them)")
        ensure_node_modules(self)

    def run_page_checks(self, inst, port, **expect):
        admin, auditor = read_tokens(inst)
        env = dict(os.environ, WEBUI_URL=f"http://127.0.0.1:{port}/", ADMIN_TOKEN=admin, AUDITOR_TOKEN=auditor,
                   SCREENSHOT=os.path.join(os.path.dirname(KEEPD), "webui-screenshot.png"), **expect)
        r = subprocess.run(["node", os.path.join(BROWSER_DIR, "webui_check.js")], capture_output=True,
                           timeout=180, env=env)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode(errors="replace"))

    def test_admin_page(self):
        port = free_port()
        inst = self.install(web_bind=f"127.0.0.1:{port}")
        d = archive(self, inst, [
            spool_record("web@acme.example", "a@shop.example", "<script>alert(1)</script> & more", 1768469400),
            spool_record("web@acme.example", "b@shop.example", "plain", 1768469500),
            spool_record("old@acme.example", "c@shop.example", "expired", 157766400),
        ])
        start_server(self, inst, "serve-web", b"admin web UI on")
        hits = {"query": "from:web", "rows": [
            {"to": "b@shop.example", "subject": "plain", "digest": d[1]},
            {"to": "a@shop.example", "subject": "<script>alert(1)</script> & more", "digest": d[0]},
        ]}
        self.run_page_checks(inst, port, EXPECT_HITS=json.dumps(hits), EXPECT_HEALTH="1",
                             EXPECT_PURGE="purged=1")
