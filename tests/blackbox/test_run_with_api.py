"""keepd run with both servers: VERIFY and PURGE --confirm from the control API while the loop ingests."""
import os
import threading
import time

from harness import TempDirTest, WAIT, assert_gap_free_chain, free_port, posix_only, wait_while_progressing
from records import archive, spool_record
from server_process import ServerProcess, control_request, read_tokens
from test_run_loop import Service

Y1975 = 157766400
N = 1000


class RunWithApiTest(TempDirTest):
    def call(self, port, token, command):
        reply = control_request(port, token, command)
        self.assertTrue(reply.startswith("OK "), (command, reply))
        return reply

    def test_verify_and_purge_during_ingest_lose_and_double_nothing(self):
        api, web = free_port(), free_port()
        inst = self.install(api_bind=f"127.0.0.1:{api}", web_bind=f"127.0.0.1:{web}",
                            poll_interval_secs=0, verify_interval_secs=1)
        # Expired records for the purges to take while new mail flows in.
        old = archive(self, inst, [spool_record(f"old{i}@acme.example", "a@shop.example", f"old {i}",
                                                Y1975 + i) for i in range(40)])
        svc = Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(r"control API on", stream=svc.errors)
        svc.wait_for(r"admin web UI on", stream=svc.errors)
        admin, _ = read_tokens(inst)
        now = int(time.time())

        def drop_mail():
            for i in range(N):
                data = spool_record(f"s{i}@acme.example", "b@shop.example", f"new {i}", now, body=f"body {i}")
                tmp = os.path.join(inst.spool, f"n{i}.tmp")
                with open(tmp, "wb") as f:
                    f.write(data)
                os.rename(tmp, os.path.join(inst.spool, f"n{i:04}.spool"))
                if i % 100 == 0:
                    time.sleep(0.05)

        dropper = threading.Thread(target=drop_mail)
        dropper.start()
        purged = 0
        while dropper.is_alive() or purged == 0:
            self.call(api, admin, "VERIFY")
            reply = self.call(api, admin, "PURGE --confirm")
            purged += int(reply.split("\n")[1][len("purged="):])
        dropper.join(timeout=WAIT)
        wait_while_progressing(lambda: len(os.listdir(inst.spool)))
        self.assertEqual(os.listdir(inst.spool), [], svc.errors[-5:])
        reply = self.call(api, admin, "PURGE --confirm")  # whatever is still expired
        purged += int(reply.split("\n")[1][len("purged="):])
        self.assertEqual(purged, len(old))
        self.call(api, admin, "VERIFY")
        svc.stop()
        self.assertFalse([e for e in svc.errors if "error" in e], svc.errors)

        objects = sorted(name[:-2] for _, _, files in os.walk(inst.archive) for name in files
                         if name.endswith(".m"))
        self.assertEqual(len(objects), N)
        self.assertFalse(set(old) & set(objects))
        with open(os.path.join(inst.index, "catalog.tsv"), encoding="utf-8") as f:
            catalog = f.read().splitlines()
        self.assertEqual(sorted(line.split("\t")[0] for line in catalog), objects)  # none lost, none doubled
        r = inst.keepd("reindex")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(inst.index, "catalog.tsv"), encoding="utf-8") as f:
            self.assertEqual(sorted(f.read().splitlines()), sorted(catalog))

        assert_gap_free_chain(self, inst.integrity)


    @posix_only("descriptor limits")
    def test_a_crowd_of_idle_connections_leaves_the_service_its_descriptors(self):
        import socket
        api = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{api}", poll_interval_secs=0, verify_interval_secs=3600)
        os.makedirs(inst.spool, exist_ok=True)
        server = ServerProcess(inst, "run", descriptors=256)
        self.addCleanup(server.stop)
        server.wait_line(b"control API on")
        admin, _ = read_tokens(inst)
        crowd = []
        self.addCleanup(lambda: [s.close() for s in crowd])
        for _ in range(600):  # more than the whole descriptor limit of the service
            s = socket.create_connection(("127.0.0.1", api), timeout=WAIT)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            crowd.append(s)
        self.assertEqual(control_request(api, admin, "PING"), "OK 1\nrole=admin\n")
        reply = self.call(api, admin, "VERIFY")
        self.assertIn("chain_ok=true", reply)
        self.assertNotIn("Too many open files", reply)
        digest = archive_by_spool_pass(self, inst)
        self.assertTrue(os.path.exists(os.path.join(inst.archive, digest[:2], digest[2:4], digest + ".m")))
        logged = list(server.err_seen)
        while not server.lines.empty():
            logged.append(server.lines.get())
        self.assertEqual([l for l in logged if b"Too many open files" in l], [])


def archive_by_spool_pass(test, inst):
    """Drops one record into the spool and waits until the run loop has archived it; its digest."""
    import hashlib
    data = spool_record("crowd@acme.example", "b@shop.example", "through the crowd", int(time.time()))
    tmp = os.path.join(inst.spool, "crowd.tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(inst.spool, f"{0:032x}-4242-0.spool"))
    deadline = time.monotonic() + WAIT
    while os.listdir(inst.spool) and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertEqual(os.listdir(inst.spool), [])
    return hashlib.sha256(data).hexdigest()
