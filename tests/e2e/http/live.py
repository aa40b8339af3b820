"""The real tmd-simulator and tmd-collector for the HTTP server's tests, on
loopback in a scratch directory of the test's own: started here, stopped by
their pids, bounded in time."""

import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import tempfile
import time

CHANNELS = 16
POINTS = 10


def wait_for(what, condition, timeout_s=20.0, every_s=0.05):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(every_s)
    raise AssertionError("timed out waiting for " + what)


class Scratch:
    """A directory kept when the test failed (TMD_KEEP_SCRATCH) for a look."""

    def __init__(self, examples_dir):
        self.path = tempfile.mkdtemp(prefix="tmd-http-")
        os.makedirs(os.path.join(self.path, "ini"))
        shutil.copy(os.path.join(examples_dir, "ini", "kestrel_tmd.yaml"),
                    os.path.join(self.path, "ini"))

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        if os.environ.get("TMD_KEEP_SCRATCH"):
            print("kept " + self.path)
            return
        shutil.rmtree(self.path, ignore_errors=True)


class Process:
    def __init__(self, argv, log_path, cwd):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, cwd=cwd)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self, timeout_s=10):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


class PtyPair:
    """socat's pty pair: the instrument on one end, the collector on the
    other, the line staying open when the instrument stops."""

    def __init__(self, scratch):
        self.instrument = scratch.file("pty-instrument")
        self.collector = scratch.file("pty-collector")
        self.process = Process(
            ["socat", "pty,raw,echo=0,link=" + self.instrument,
             "pty,raw,echo=0,link=" + self.collector], scratch.file("socat.log"), scratch.path)
        wait_for("socat's ptys", lambda: os.path.exists(self.instrument) and
                      os.path.exists(self.collector), 10)


class Simulator(Process):
    def __init__(self, binary, scratch, name, units="1", extra=()):
        super().__init__([binary, "--tcp", "127.0.0.1:0", "--unit", units, "--hold", *extra],
                         scratch.file(name + ".log"), scratch.path)
        self.port = int(wait_for("the simulator to serve", lambda: self._port(), 10))

    def _port(self):
        found = re.search(r"serving unit \S+ on 127\.0\.0\.1:(\d+)", self.log())
        return found.group(1) if found else None

    def counts(self):
        """What it counted, from its last line once stopped."""
        found = re.search(r"tmd-simulator: counts (\{.*\})", self.log())
        return json.loads(found.group(1)) if found else None


class Collector(Process):
    def __init__(self, binary, scratch, config, name="collector"):
        with open(scratch.file(name + ".json"), "w", encoding="utf-8") as file:
            json.dump(config, file)
        super().__init__([binary, "run", "--config", name + ".json", "--no-color",
                          "--events", name + "-events.jsonl"],
                         scratch.file(name + ".log"), scratch.path)
        self.address = wait_for("the collector's http line", self._address, 20)
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)

    def _address(self):
        if self.process.poll() is not None:
            raise AssertionError("the collector ended: " + self.log())
        found = re.search(r"tmd-collector: http: serving on (\S+)", self.log())
        return found.group(1) if found else None

    def request(self, path, method="GET", headers=None):
        """(status, headers as a dict of lower-case names, body bytes)"""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            body = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, body
        finally:
            connection.close()

    def get_json(self, path):
        status, _, body = self.request(path)
        return status, json.loads(body)


def device(data_id, unit, **more):
    entry = {"data_id": data_id, "unit": unit, "settings": {"appSetting": {"b_mode": 1}}}
    entry.update(more)
    return entry


def tcp_line(port, devices, interval_s, timeout_ms=300):
    return {"tcp": {"host": "127.0.0.1", "port": port}, "interval_s": interval_s,
            "timeout_ms": timeout_ms, "dead_after": 2, "dead_retry_s": 0.5, "devices": devices}


def rtu_line(device_path, devices, interval_s, timeout_ms=300):
    line = tcp_line(0, devices, interval_s, timeout_ms)
    del line["tcp"]
    line["rtu"] = {"device": device_path, "parity": "N"}
    return line


def collector_config(lines, **more):
    config = {"history_db": "history.db", "status_file": "status.json", "lines": lines,
              "http": {"listen": "127.0.0.1:0"}}
    config.update(more)
    return config


def point(record, channel, number):
    """Raw point in hundredths: after the 4-byte data id, 20 bytes a channel."""
    return struct.unpack_from("<h", record, 4 + 20 * (channel - 1) + 2 * (number - 1))[0]


def last_stored_record(db_path, data_id):
    with sqlite3.connect("file:" + db_path + "?mode=ro", uri=True) as db:
        row = db.execute("SELECT record FROM history WHERE data_id = ? ORDER BY id DESC LIMIT 1",
                         (data_id,)).fetchone()
    return bytes(row[0]) if row else None


def record_hundredths(record):
    return [[point(record, c, p) for p in range(1, POINTS + 1)] for c in range(1, CHANNELS + 1)]
