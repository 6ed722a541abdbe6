"""Runs the real world program for tests and talks to it over loopback with verified TLS."""

import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

WORLD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SCENARIO = os.path.join(WORLD_DIR, "scenarios", "default.json")
START_TIMEOUT = 30
STOP_TIMEOUT = 15


class _LoopbackHTTPS(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 that sends SNI and Host for a virtual host name and checks its certificate."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class World:
    def __init__(self, scenario=DEFAULT_SCENARIO):
        self.state_dir = tempfile.mkdtemp(prefix="world-test-")
        self.stderr = open(os.path.join(self.state_dir, "stderr.txt"), "w+")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(WORLD_DIR, "world.py"), "--scenario", scenario, "--state-dir", self.state_dir],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.info = json.loads(self._ready_line())
        self.tls = ssl.create_default_context(cafile=self.info["ca_file"])

    def _ready_line(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(START_TIMEOUT):
                self.process.kill()
                raise AssertionError("world did not get ready")
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(STOP_TIMEOUT)
            self.stderr.seek(0)
            raise AssertionError(f"world ended: {self.stderr.read()}")
        return line

    def stop(self):
        """SIGTERM; returns the exit status and what followed the ready line on stdout."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(STOP_TIMEOUT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        rest = self.process.stdout.read()
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.state_dir, ignore_errors=True)
        return status, rest

    def request(self, host, path, method="GET", body=None, headers=None, port=None, timeout=10):
        """One HTTPS request to a virtual host; returns (status, headers, body bytes)."""
        connection = _LoopbackHTTPS(host, port or self.info["https_port"], timeout=timeout, context=self.tls)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def json(self, host, path, **kwargs):
        status, _, body = self.request(host, path, **kwargs)
        return status, json.loads(body)

    def control(self, path, body=None, method=None):
        """A call to the control port; returns (status, decoded JSON or None)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.info["control_port"], timeout=10)
        try:
            data = None if body is None else json.dumps(body) if not isinstance(body, bytes) else body
            connection.request(method or ("GET" if body is None else "POST"), path, body=data)
            response = connection.getresponse()
            raw = response.read()
            return response.status, json.loads(raw) if raw else None
        finally:
            connection.close()

    def upstream_port(self, name):
        return int(self.info["doh_upstreams"][name].split(":")[2].split("/")[0])


class WorldTestCase(unittest.TestCase):
    """One world per test class, stopped (and checked to stop cleanly) at the end."""

    scenario = DEFAULT_SCENARIO

    @classmethod
    def setUpClass(cls):
        cls.world = World(cls.scenario)

    @classmethod
    def tearDownClass(cls):
        status, _ = cls.world.stop()
        assert status == 0, f"world exited with {status}"

    def set_mode(self, kind, name, mode, delay_ms=0):
        """Sets a host's or upstream's behaviour until the end of the current test."""
        status, _ = self.world.control(f"/_world/{kind}", {"name": name, "mode": mode, "delay_ms": delay_ms})
        self.assertEqual(status, 200)
        self.addCleanup(self.world.control, f"/_world/{kind}", {"name": name, "mode": "normal"})


def elapsed(function, *args, **kwargs):
    """(result or raised exception, seconds taken)."""
    start = time.monotonic()
    try:
        result = function(*args, **kwargs)
    except Exception as error:  # the caller asserts on it
        result = error
    return result, time.monotonic() - start
