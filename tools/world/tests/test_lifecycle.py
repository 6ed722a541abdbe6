import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import dnswire
from tests.worldproc import DEFAULT_SCENARIO, WORLD_DIR, World, WorldTestCase

SETTINGS_KEYS = {"sentry_dsn", "provider_domain", "fallback_endpoints", "metadata_host", "update_host",
                 "doh_upstreams", "trace_hosts", "help_host", "timestamp_host", "delay_test_host", "extra_ca_file",
                 "update_public_key"}


def split_host(value):
    host, _, port = value.rpartition(":")
    return host, int(port)


class SettingsTest(WorldTestCase):
    def test_settings_point_every_service_at_the_world(self):
        with open(self.world.info["settings_file"]) as file:
            settings = json.load(file)
        self.assertEqual(set(settings), SETTINGS_KEYS)
        self.assertEqual(settings["extra_ca_file"], self.world.info["ca_file"])
        self.assertEqual(len(settings["fallback_endpoints"]), 6)

        host, port = split_host(settings["fallback_endpoints"][5])
        status, answer = self.world.json(host, "/User/UserCLogin?username=852.61234567&pwd=hk-pass-852", port=port)
        self.assertTrue(answer["rt"])
        checks = [(settings["metadata_host"], "/apps/dologin.json", 200),
                  (settings["update_host"], "/appcast.xml", 200),
                  (settings["help_host"], "/zh/article/windows-1bkdwtw/", 200),
                  (settings["delay_test_host"], "/nuvrelnetwork", 204)]
        checks += [(trace, "/cdn-cgi/trace", 200) for trace in settings["trace_hosts"]]
        for value, path, status in checks:
            with self.subTest(value=value):
                self.assertEqual(self.world.request(*split_host(value)[:1], path, port=split_host(value)[1])[0], status)

        for url in settings["doh_upstreams"]:
            parts = urllib.parse.urlsplit(url)
            query = dnswire.build_query(f"_api._https.{settings['provider_domain']}", "SRV")
            status, _, body = self.world.request(parts.hostname, parts.path, "POST", query,
                                                 {"Content-Type": "application/dns-message"}, parts.port)
            self.assertEqual(len(dnswire.parse_message(body)["answers"]), 3)

        dsn = urllib.parse.urlsplit(settings["sentry_dsn"])
        envelope = b'{}\n{"type":"event"}\n{"message":"hi"}\n'
        status, _, _ = self.world.request(dsn.hostname, f"/api{dsn.path}/envelope/?sentry_key={dsn.username}",
                                          "POST", envelope, port=dsn.port)
        self.assertEqual(status, 200)
        self.assertEqual(self.world.control("/_sink/events")[1]["events"][-1]["items"][0]["payload"], {"message": "hi"})

        plain = urllib.parse.urlsplit(self.world.info["sentry_dsn_http"])
        connection = http.client.HTTPConnection(plain.hostname, plain.port, timeout=5)
        connection.request("POST", f"/api{plain.path}/envelope/?sentry_key={plain.username}", envelope)
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()


class DemoScenarioTest(unittest.TestCase):
    def test_demo_account_signs_in_to_two_products_with_a_node_of_every_kind(self):
        world = World(os.path.join(WORLD_DIR, "scenarios", "demo.json"))
        self.addCleanup(world.stop)
        with open(world.info["settings_file"]) as file:
            demo = json.load(file)["demo_account"]
        self.assertEqual(demo["login"], "demo@nuvrel.test")
        query = urllib.parse.urlencode({"username": demo["login"], "pwd": demo["password"]})
        status, answer = world.json("api-a.nuvrel.test", f"/User/UserCLogin?{query}")
        self.assertEqual((status, answer["rt"], len(answer["msg"])), (200, True, 2))
        kinds = sorted(node["type"] for node in world.control("/_world/nodes")[1].values())
        self.assertEqual(kinds, ["http", "http", "socks5", "socks5", "ss", "trojan", "vless", "vmess"])


class LifecycleTest(unittest.TestCase):
    def test_signal_ends_every_open_connection_and_exits_zero(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                world = World()
                world.control("/_world/upstream", {"name": "alpha", "mode": "dead"})
                world.control("/_world/host", {"name": "go.nuvrel.test", "mode": "normal", "delay_ms": 60_000})
                hanging = [threading.Thread(target=self._ignore_errors, args=call, daemon=True) for call in (
                    (world.request, "127.0.0.1", "/dns-query?dns=AAAB", "GET", None, None, world.upstream_port("alpha"), 30),
                    (world.request, "go.nuvrel.test", "/ping", "GET", None, None, None, 30))]
                for thread in hanging:
                    thread.start()
                silent = socket.create_connection(("127.0.0.1", world.info["https_port"]))  # never says hello
                time.sleep(0.3)
                world.process.send_signal(signum)
                start = time.monotonic()
                status = world.process.wait(10)
                self.assertLess(time.monotonic() - start, 5)
                silent.close()
                self.assertEqual((status, world.stop()), (0, (0, "")))  # nothing printed after the ready line

    @staticmethod
    def _ignore_errors(function, *args):
        try:
            function(*args)
        except Exception:
            pass

    def test_bad_scenario_exits_2_with_the_reason(self):
        with open(DEFAULT_SCENARIO) as file:
            good = json.load(file)
        cases = {
            "not json": "{",
            "five fallback hosts": json.dumps({**good, "fallback_hosts": good["fallback_hosts"][:5]}),
            "unknown upstream mode": json.dumps({**good, "doh_upstreams": [{"name": "a", "mode": "sleepy"}]}),
            "missing profile": json.dumps({**good, "accounts": [{"login": "a", "password": "b",
                                                                  "products": [{"MsId": 1}]}]}),
            "bad record address": json.dumps({**good, "records": [{"name": "x.test", "type": "A", "value": "1.2.3"}]}),
            "bad SRV target": json.dumps({**good, "records": [{"name": "x.test", "type": "SRV", "priority": 0,
                                                               "weight": 0, "port": 0, "target": "a..b"}]}),
            "host name with a port": json.dumps({**good, "update_host": "update.nuvrel.test:443"}),
            "demo account that is no account": json.dumps({**good, "demo_account": "nobody@example.com"}),
        }
        with tempfile.TemporaryDirectory() as directory:
            for label, text in cases.items():
                with self.subTest(label):
                    path = os.path.join(directory, "scenario.json")
                    with open(path, "w") as file:
                        file.write(text)
                    result = subprocess.run([sys.executable, os.path.join(WORLD_DIR, "world.py"), "--scenario", path,
                                             "--state-dir", os.path.join(directory, "state")],
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual((result.returncode, result.stdout), (2, ""))
                    self.assertTrue(result.stderr.startswith("world: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
