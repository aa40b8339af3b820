"""The collector's HTTP server against the real collector, simulator, SQLite
history and broker: /metrics read by promtool and by the reference client's
parser equals the history's last row and the simulator's counts; /health
fails for a unit that stops answering and for an old backlog; every
response carries its type and the security headers; only GET and HEAD.

usage: http_test.py COLLECTOR SIMULATOR EXAMPLES_DIR"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import live

COLLECTOR, SIMULATOR, EXAMPLES = sys.argv[1:4]


def samples(text):
    """{(name, sorted labels): value}"""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def value(found, name, **labels):
    return found.get((name, tuple(sorted(labels.items()))))


class Broker(live.Process):
    def __init__(self, scratch):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        with open(scratch.file("broker.conf"), "w", encoding="utf-8") as conf:
            conf.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" %
                       self.port)
        super().__init__(["mosquitto", "-c", scratch.file("broker.conf")],
                         scratch.file("broker.log"), scratch.path)
        live.wait_for("mosquitto", self._accepts, 10)

    def _accepts(self):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0


class TwoLines(unittest.TestCase):
    """Line A: TCP, unit 1 answering every request but each 40th (an
    exception, which fails its round). Line B: RTU over a pty pair, its instrument stopped later."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = live.Scratch(EXAMPLES)
        cls.tcp = live.Simulator(SIMULATOR, cls.scratch, "tcp", "1", ["--exception-every", "40"])
        cls.pty = live.PtyPair(cls.scratch)
        cls.rtu = live.Process([SIMULATOR, "--rtu", cls.pty.instrument, "--unit", "1", "--hold",
                                "--seed", "2"], cls.scratch.file("rtu.log"), cls.scratch.path)
        rtu_line = live.rtu_line(cls.pty.collector, [live.device(102, 1)], 0.2)
        cls.collector = live.Collector(COLLECTOR, cls.scratch, live.collector_config([
            live.tcp_line(cls.tcp.port, [live.device(101, 1)], 1.0), rtu_line]))

    @classmethod
    def tearDownClass(cls):
        for process in (cls.collector, cls.rtu, cls.tcp, cls.pty.process):
            process.stop()
        cls.scratch.remove()

    def metrics(self):
        status, headers, body = self.collector.request("/metrics")
        self.assertEqual(200, status)
        self.assertEqual("text/plain; version=0.0.4; charset=utf-8", headers["content-type"])
        return body.decode()

    def test_1_every_response_has_its_type_and_the_security_headers(self):
        cases = [("/", "text/html; charset=utf-8", 200),
                 ("/app.js", "text/javascript; charset=utf-8", 200),
                 ("/app.css", "text/css; charset=utf-8", 200),
                 ("/favicon.ico", "image/x-icon", 200),
                 ("/health", "application/json", 200),
                 ("/api/status", "application/json", 200),
                 ("/metrics", "text/plain; version=0.0.4; charset=utf-8", 200),
                 ("/index.html", "text/plain; charset=utf-8", 404),
                 ("/../etc/passwd", "text/plain; charset=utf-8", 404)]
        page_bytes = 0
        for path, content_type, expected in cases:
            with self.subTest(path=path):
                status, headers, body = self.collector.request(path)
                self.assertEqual(expected, status)
                self.assertEqual(content_type, headers["content-type"])
                self.assertEqual("nosniff", headers["x-content-type-options"])
                self.assertEqual("default-src 'self'", headers["content-security-policy"])
                if path in ("/", "/app.js", "/app.css", "/favicon.ico"):
                    page_bytes += len(body)
        self.assertLess(page_bytes, 100 * 1024)
        status, headers, body = self.collector.request("/metrics", "HEAD")
        self.assertEqual((200, b""), (status, body))
        self.assertGreater(int(headers["content-length"]), 0)
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                status, headers, _ = self.collector.request("/metrics", method)
                self.assertEqual(405, status)
                self.assertEqual("GET, HEAD", headers["allow"])
                self.assertEqual("default-src 'self'", headers["content-security-policy"])
        # civetweb's own answer to a request it cannot read carries them too.
        with socket.create_connection((self.collector.host, self.collector.port), 10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000 + b"\r\n\r\n")
            answer = b""
            while chunk := raw.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1."), answer[:80])
        self.assertNotIn(b" 200 ", answer.split(b"\r\n")[0])
        self.assertIn(b"Content-Security-Policy: default-src 'self'", answer)

    def test_2_metrics_equal_the_history_and_the_simulator(self):
        def completed():
            return value(samples(self.metrics()), "tmd_rounds_total", data_id="101",
                         outcome="completed") or 0
        live.wait_for("three rounds of data id 101", lambda: completed() >= 3)
        # Right after a cycle of line A ends, before its next one a second
        # later, the instrument is stopped: both count the same requests.
        before = value(samples(self.metrics()), "tmd_requests_total",
                       line="tcp 127.0.0.1:%d" % self.tcp.port, unit="1")
        text = live.wait_for("line A's next cycle", lambda: (
            lambda t: t if value(samples(t), "tmd_requests_total",
                                 line="tcp 127.0.0.1:%d" % self.tcp.port, unit="1") != before
            else None)(self.metrics()), 5, 0.01)
        self.tcp.stop()
        injected = self.tcp.counts()
        self.assertIsNotNone(injected, self.tcp.log())

        with open(self.scratch.file("metrics.txt"), "w", encoding="utf-8") as file:
            file.write(text)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                                 capture_output=True, timeout=30)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)

        found = samples(text)
        line = "tcp 127.0.0.1:%d" % self.tcp.port
        unit = injected["units"]["1"]
        self.assertEqual(unit["requests"], value(found, "tmd_requests_total", line=line, unit="1"))
        self.assertEqual(unit["replies"], value(found, "tmd_replies_total", line=line, unit="1"))
        self.assertEqual(0, value(found, "tmd_timeouts_total", line=line, unit="1"))
        self.assertGreater(unit["exceptions"]["6"], 0)
        self.assertEqual(unit["exceptions"]["6"],
                         value(found, "tmd_exceptions_total", line=line, unit="1", code="6"))
        self.assertEqual(injected["connections"] - 1,
                         value(found, "tmd_reconnects_total", line=line))
        completed = value(found, "tmd_rounds_total", data_id="101", outcome="completed")
        self.assertEqual(completed, value(found, "tmd_round_duration_seconds_count", line=line))
        # An exception reply fails its round, and the round asks no more.
        self.assertEqual(unit["exceptions"]["6"],
                         value(found, "tmd_rounds_total", data_id="101", outcome="failed"))
        self.assertEqual(1, value(found, "tmd_unit_up", line=line, unit="1"))
        self.assertEqual(1, value(found, "tmd_history_writable"))
        self.assertEqual(1, value(found, "tmd_build_info",
                                  version=json.loads(self.collector.request("/api/status")[2])
                                  ["version"]))
        for quantile in ("0.5", "0.95", "0.99"):
            self.assertGreater(value(found, "tmd_round_duration_seconds", line=line,
                                     quantile=quantile), 0)

        stored = live.last_stored_record(self.scratch.file("history.db"), 101)
        for c, channel in enumerate(live.record_hundredths(stored), start=1):
            for p, raw in enumerate(channel, start=1):
                self.assertEqual(raw / 100, value(found, "tmd_point_celsius", data_id="101",
                                                  channel=str(c), point=str(p)), (c, p))
        # With the instrument gone no row is added: the count settles.
        time.sleep(0.5)
        later = samples(self.metrics())
        with live.sqlite3.connect(self.scratch.file("history.db")) as db:
            rows = db.execute("SELECT COUNT(*) FROM history WHERE data_id = 101").fetchone()[0]
        self.assertEqual(rows, value(later, "tmd_history_rows_stored_total", data_id="101"))

    def test_3_a_unit_that_stops_answering_fails_the_health(self):
        status, health = self.collector.get_json("/health")
        reasons = [r for r in health["reasons"] if "102" in r]
        self.assertEqual([], reasons, health)
        self.rtu.stop()
        status, health = live.wait_for("the health to fail", lambda: (
            lambda s: s if s[0] == 503 else None)(self.collector.get_json("/health")))
        self.assertEqual("failing", health["status"])
        self.assertIn("data id 102 (unit 1, rtu %s 8N1) is down" % self.pty.collector,
                      health["reasons"])
        _, api = self.collector.get_json("/api/status")
        down = {d["data_id"]: d["down"] for d in api["devices"]}
        self.assertTrue(down[102])
        self.assertIn("DOWN", [d for d in api["devices"] if d["data_id"] == 102][0]["status"])
        found = samples(self.metrics())
        self.assertEqual(0, value(found, "tmd_unit_up", line="rtu %s 8N1" % self.pty.collector,
                                  unit="1"))


class Broker_(unittest.TestCase):
    """With "mqtt": the broker's state and backlog in the metrics, the status
    file and the status command, and the health failing on an old backlog."""

    def test_backlog_of_a_broker_that_went_away(self):
        scratch = live.Scratch(EXAMPLES)
        self.addCleanup(scratch.remove)
        instrument = live.Simulator(SIMULATOR, scratch, "tcp")
        self.addCleanup(instrument.stop)
        broker = Broker(scratch)
        self.addCleanup(broker.stop)
        config = live.collector_config([live.tcp_line(instrument.port, [live.device(101, 1)], 0.2)],
                                       mqtt={"host": "127.0.0.1", "port": broker.port})
        config["http"]["health_backlog_s"] = 1
        collector = live.Collector(COLLECTOR, scratch, config)
        self.addCleanup(collector.stop)

        def sampled():
            return samples(collector.request("/metrics")[2].decode())
        live.wait_for("the broker's connection", lambda: value(sampled(), "tmd_mqtt_connected") == 1)
        # The delivered marks are committed in batches: the last few rounds
        # may still count as waiting.
        live.wait_for("the backlog delivered", lambda: value(
            sampled(), "tmd_outbox_pending", data_id="101", stream="round") <= 5)
        self.assertEqual(200, collector.request("/health")[0])

        broker.stop()
        live.wait_for("the connection's loss", lambda: value(sampled(), "tmd_mqtt_connected") == 0)
        status, health = live.wait_for("the health to fail", lambda: (
            lambda s: s if s[0] == 503 else None)(collector.get_json("/health")))
        self.assertTrue(any("not delivered to the broker" in r and "http.health_backlog_s" in r
                            for r in health["reasons"]), health)
        found = sampled()
        self.assertGreater(value(found, "tmd_outbox_pending", data_id="101", stream="round"), 0)
        self.assertGreater(value(found, "tmd_outbox_oldest_age_seconds", data_id="101"), 1)
        checked = subprocess.run(["promtool", "check", "metrics"],
                                 input=collector.request("/metrics")[2], capture_output=True)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)

        status = subprocess.run([COLLECTOR, "status", "--config", "collector.json"],
                                cwd=scratch.path, capture_output=True, text=True, timeout=30)
        self.assertEqual(0, status.returncode, status.stderr)
        # The status file's broker part follows at the next cycles: its state
        # may still be the one before the loss.
        self.assertRegex(status.stdout, r"mqtt 127\.0\.0\.1:%d: \S" % broker.port)
        self.assertRegex(status.stdout, r"data id 101 waiting:.* round [1-9]\d*.*; oldest round \d+ s")


class Refusals(unittest.TestCase):
    def test_an_address_in_use_is_refused_naming_the_key(self):
        scratch = live.Scratch(EXAMPLES)
        self.addCleanup(scratch.remove)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            config = live.collector_config([live.tcp_line(1, [live.device(101, 1)], 0.2)])
            config["http"]["listen"] = "127.0.0.1:%d" % taken.getsockname()[1]
            with open(scratch.file("c.json"), "w", encoding="utf-8") as file:
                json.dump(config, file)
            run = subprocess.run([COLLECTOR, "run", "--config", "c.json", "--rounds", "1"],
                                 cwd=scratch.path, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(0, run.returncode)
        self.assertIn("http.listen: cannot listen on 127.0.0.1:", run.stderr)

    def test_without_http_nothing_listens(self):
        scratch = live.Scratch(EXAMPLES)
        self.addCleanup(scratch.remove)
        instrument = live.Simulator(SIMULATOR, scratch, "tcp")
        self.addCleanup(instrument.stop)
        config = live.collector_config([live.tcp_line(instrument.port, [live.device(101, 1)], 0.1)])
        del config["http"]
        with open(scratch.file("c.json"), "w", encoding="utf-8") as file:
            json.dump(config, file)
        run = subprocess.run([COLLECTOR, "run", "--config", "c.json", "--rounds", "2"],
                             cwd=scratch.path, capture_output=True, text=True, timeout=30)
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertNotIn("http:", run.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
