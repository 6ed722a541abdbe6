import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from servers import free_port
from tests.worldproc import DEFAULT_SCENARIO, WORLD_DIR, World

UUID_VMESS = "5f8c3a1e-2b7d-4c9a-9e61-0d4b7a2c8e13"
UUID_VLESS = "a3e1b9c4-7d25-4f06-8b1a-6c2e9d05f741"
SS_PASSWORD = "Zq8vN2xR7pLk4sWd"
TROJAN_PASSWORD = "t9Hc-2fVq-Lm7R-x4Kp"

# One node of each kind that Debian's servers back, as a provider's profile names them.
PROFILE = f"""proxies:
  - name: "香港 ss"
    type: ss
    server: hk-ss.nodes.nuvrel.test
    port: 8388
    cipher: aes-256-gcm
    password: "{SS_PASSWORD}"
    udp: true
  - name: "日本 trojan"
    type: trojan
    server: jp-tr.nodes.nuvrel.test
    port: 443
    password: "{TROJAN_PASSWORD}"
    sni: jp-tr.nodes.nuvrel.test
    udp: true
  - name: "新加坡 vmess"
    type: vmess
    server: sg-vm.nodes.nuvrel.test
    port: 443
    uuid: {UUID_VMESS}
    alterId: 0
    cipher: auto
    tls: true
    servername: sg-vm.nodes.nuvrel.test
    network: ws
    ws-opts:
      path: /vmws
      headers:
        Host: sg-vm.nodes.nuvrel.test
  - name: "美国 vless"
    type: vless
    server: us-vl.nodes.nuvrel.test
    port: 443
    uuid: {UUID_VLESS}
    tls: true
    servername: us-vl.nodes.nuvrel.test
proxy-groups:
  - name: NuvrelNetwork
    type: select
    proxies: ["香港 ss", "日本 trojan", "新加坡 vmess", "美国 vless"]
rules:
  - MATCH,NuvrelNetwork
"""

SERVER_PROGRAMS = ("ss-server", "trojan", "v2ray")


def scenario_with(directory, profile):
    """The default scenario with one account holding `profile`, written into `directory`."""
    with open(DEFAULT_SCENARIO) as file:
        scenario = json.load(file)
    scenario["accounts"] = [{"login": "nodes@example.com", "password": "pw",
                             "products": [{"MsId": 1, "profile": profile, "token": "nodes"}]}]
    path = os.path.join(directory, "scenario.json")
    with open(path, "w") as file:
        json.dump(scenario, file)
    return path


def children_of(pid):
    """The pids of the processes whose parent is `pid` (from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def processes_using(directory):
    """The pids whose command line names a file in `directory` (a server's config)."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if directory.encode() in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Client:
    """A Debian client (`ss-local`, `trojan` in client mode, `v2ray`) offering SOCKS5 on a local port."""

    def __init__(self, directory, name, command, config, port):
        self.port = port
        path = os.path.join(directory, f"{name}.json")
        with open(path, "w") as file:
            json.dump(config, file)
        self.log = open(os.path.join(directory, f"{name}.log"), "w+")
        self.process = subprocess.Popen([*command, path], stdout=self.log, stderr=subprocess.STDOUT)

    def fetch(self, url):
        """curl through the client, the name resolved by the far side; (exit code, body)."""
        for _ in range(50):  # until the client listens
            result = subprocess.run(["curl", "-s", "--max-time", "10", "--socks5-hostname",
                                     f"127.0.0.1:{self.port}", url], capture_output=True, text=True)
            if result.returncode != 7:  # 7: could not connect to the client yet
                return result.returncode, result.stdout
            time.sleep(0.1)
        return result.returncode, result.stdout

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


def socks_udp_echo(port, echo_port, payload):
    """A SOCKS5 UDP ASSOCIATE through a client to 127.0.0.1:`echo_port`; the datagram that comes back."""
    for _ in range(50):  # until the client listens
        try:
            control = socket.create_connection(("127.0.0.1", port), 5)
            break
        except ConnectionRefusedError:
            time.sleep(0.1)
    with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        control.sendall(bytes([5, 1, 0]))
        control.recv(2)
        udp.bind(("127.0.0.1", 0))
        control.sendall(bytes([5, 3, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", udp.getsockname()[1]))
        reply = control.recv(10)
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
        header = bytes([0, 0, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", echo_port)
        udp.settimeout(5)
        udp.sendto(header + payload, relay)
        return udp.recv(2048)[len(header):]


class ServerNodesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="world-servers-")
        cls.world = World(scenario_with(cls.directory, PROFILE))
        cls.ports = cls.world.info["nodes"]

    @classmethod
    def tearDownClass(cls):
        status, _ = cls.world.stop()
        shutil.rmtree(cls.directory, ignore_errors=True)
        assert status == 0, f"world exited with {status}"

    def setUp(self):
        self.world.control("/_world/nodes/reset", {})
        self.origin_url = self.world.info["origin_url"]

    def client(self, name, command, config):
        """ss-local or the trojan client, offering SOCKS5 on a free port."""
        port = free_port()
        client = Client(self.directory, name, command, {"local_port": port, **config}, port)
        self.addCleanup(client.stop)
        return client

    def v2ray_client(self, name, protocol, user, stream):
        port = free_port()
        outbound = {"protocol": protocol, "streamSettings": stream, "settings": {"vnext": [
            {"address": "127.0.0.1", "port": self.ports[name], "users": [user]}]}}
        client = Client(self.directory, protocol, ["v2ray", "-config"], {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"udp": False}}],
            "outbounds": [outbound]}, port)
        self.addCleanup(client.stop)
        return client

    def assert_carried(self, name, client):
        code, body = client.fetch(self.origin_url)
        self.assertEqual((code, "Hello from the origin." in body), (0, True), client.log.name)
        counted = self.world.control("/_world/nodes")[1]
        self.assertGreaterEqual(counted[name]["connections"], 1)
        self.assertGreater(counted[name]["bytes_down"], 100)
        others = [other for other in counted if other != name]
        self.assertTrue(all(counted[other]["connections"] == 0 for other in others))

    def test_every_kind_is_served_by_its_own_server(self):
        programs = set()
        for pid in children_of(self.world.process.pid):
            with open(f"/proc/{pid}/comm") as comm:
                programs.add(comm.read().strip())
        self.assertEqual(programs, set(SERVER_PROGRAMS))
        described = self.world.control("/_world/nodes")[1]
        kinds = {name: described[name]["type"] for name in self.ports}
        self.assertEqual(kinds, {"香港 ss": "ss", "日本 trojan": "trojan",
                                 "新加坡 vmess": "vmess", "美国 vless": "vless"})

    def test_served_profile_points_at_the_relays(self):
        profile = self.world.request("api-a.nuvrel.test", "/link/nodes")[2].decode()
        for name, port in self.ports.items():
            block = profile.split(f'  - name: "{name}"\n')[1].split("  - name:")[0]
            self.assertIn(f"    server: 127.0.0.1\n    port: {port}\n", block)
        self.assertIn("      path: /vmws\n", profile)

    def test_ss_node_carries_ss_local(self):
        client = self.client("ss-local", ["ss-local", "-c"], {
            "server": "127.0.0.1", "server_port": self.ports["香港 ss"], "local_address": "127.0.0.1",
            "method": "aes-256-gcm", "password": SS_PASSWORD})
        self.assert_carried("香港 ss", client)

    def test_ss_node_carries_udp_to_the_server(self):
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
        self.addCleanup(echo.close)
        threading.Thread(target=lambda: echo.sendto(*echo.recvfrom(2048)), daemon=True).start()
        client = self.client("ss-local-udp", ["ss-local", "-c"], {
            "server": "127.0.0.1", "server_port": self.ports["香港 ss"], "local_address": "127.0.0.1",
            "method": "aes-256-gcm", "password": SS_PASSWORD, "mode": "tcp_and_udp"})
        self.assertEqual(socks_udp_echo(client.port, echo.getsockname()[1], b"ping over ss"), b"ping over ss")
        counted = self.world.control("/_world/nodes")[1]["香港 ss"]
        self.assertGreater(counted["bytes_up"], len(b"ping over ss"))
        self.assertGreater(counted["bytes_down"], len(b"ping over ss"))

    def test_trojan_node_carries_the_trojan_client(self):
        client = self.client("trojan-client", ["trojan", "-c"], {
            "run_type": "client", "local_addr": "127.0.0.1", "remote_addr": "127.0.0.1",
            "remote_port": self.ports["日本 trojan"], "password": [TROJAN_PASSWORD], "log_level": 2,
            "ssl": {"verify": True, "verify_hostname": True, "cert": self.world.info["ca_file"],
                    "sni": "jp-tr.nodes.nuvrel.test", "alpn": ["http/1.1"]}})
        self.assert_carried("日本 trojan", client)

    def test_vmess_and_vless_nodes_carry_v2ray(self):
        tls = {"security": "tls", "tlsSettings": {"serverName": "", "allowInsecure": False,
                                                  "certificates": [{"usage": "verify",
                                                                    "certificateFile": self.world.info["ca_file"]}]}}
        cases = [("新加坡 vmess", "vmess", {"id": UUID_VMESS, "alterId": 0, "security": "auto"},
                  {"network": "ws", "wsSettings": {"path": "/vmws"}, **tls}, "sg-vm.nodes.nuvrel.test"),
                 ("美国 vless", "vless", {"id": UUID_VLESS, "encryption": "none"},
                  {"network": "tcp", **tls}, "us-vl.nodes.nuvrel.test")]
        for name, protocol, user, stream, server_name in cases:
            with self.subTest(name):
                self.world.control("/_world/nodes/reset", {})
                stream = json.loads(json.dumps(stream))
                stream["tlsSettings"]["serverName"] = server_name
                self.assert_carried(name, self.v2ray_client(name, protocol, user, stream))

    def test_an_account_added_later_starts_its_servers(self):
        ss = PROFILE.split("  - name:")[1]  # the ss node's lines
        node = "proxies:\n  - name:" + ss.replace('"香港 ss"', '"台湾 ss"')
        account = {"login": "later@example.com", "password": "pw", "products": [{"MsId": 2, "profile": node}]}
        self.assertEqual(self.world.control("/_world/account", account)[0], 200)
        port = self.world.control("/_world/nodes")[1]["台湾 ss"]["port"]
        time.sleep(0.5)  # the server outlives the request that started it
        client = self.client("ss-local-later", ["ss-local", "-c"], {
            "server": "127.0.0.1", "server_port": port, "local_address": "127.0.0.1",
            "method": "aes-256-gcm", "password": SS_PASSWORD})
        self.assertEqual(client.fetch(self.origin_url)[0], 0)

        bad_node = node.replace("台湾", "澳门").replace("aes-256-gcm", "rot13")
        bad = {**account, "products": [{"MsId": 3, "profile": bad_node}]}
        status, answer = self.world.control("/_world/account", bad)
        self.assertEqual(status, 400)
        self.assertIn("node '澳门 ss': ss-server exited", answer["error"])

    def test_a_refusing_node_closes_its_clients(self):
        self.world.control("/_world/node", {"name": "日本 trojan", "mode": "refuse"})
        self.addCleanup(self.world.control, "/_world/node", {"name": "日本 trojan", "mode": "normal"})
        client = self.client("trojan-refused", ["trojan", "-c"], {
            "run_type": "client", "local_addr": "127.0.0.1", "remote_addr": "127.0.0.1",
            "remote_port": self.ports["日本 trojan"], "password": [TROJAN_PASSWORD], "log_level": 2,
            "ssl": {"verify": False, "sni": "jp-tr.nodes.nuvrel.test"}})
        self.assertNotEqual(client.fetch(self.origin_url)[0], 0)
        self.assertEqual(self.world.control("/_world/nodes")[1]["日本 trojan"]["connections"], 0)


class ServerLifecycleTest(unittest.TestCase):
    def test_signals_end_every_server(self):
        directory = tempfile.mkdtemp(prefix="world-servers-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                world = World(scenario_with(directory, PROFILE))
                servers = children_of(world.process.pid)
                self.assertEqual(len(servers), 4)
                world.process.send_signal(signum)
                self.assertEqual(world.process.wait(15), 0)
                world.stop()
                self.assertEqual([pid for pid in servers if alive(pid)], [])

    def test_a_killed_world_leaves_no_server(self):
        directory = tempfile.mkdtemp(prefix="world-servers-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        world = World(scenario_with(directory, PROFILE))
        servers = children_of(world.process.pid)
        world.process.kill()  # no chance to clean up
        world.process.wait()
        world.stop()
        for _ in range(50):
            if not any(alive(pid) for pid in servers):
                break
            time.sleep(0.1)
        self.assertEqual([pid for pid in servers if alive(pid)], [])

    def test_a_world_that_fails_after_starting_its_servers_leaves_none(self):
        with tempfile.TemporaryDirectory() as directory, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            state = os.path.join(directory, "state")
            result = subprocess.run([sys.executable, os.path.join(WORLD_DIR, "world.py"), "--scenario",
                                     scenario_with(directory, PROFILE), "--state-dir", state,
                                     "--https-port", str(taken.getsockname()[1])],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
            self.assertTrue(os.path.exists(os.path.join(state, "node-1-ss.json")))  # the servers did start
            self.assertEqual(processes_using(state), [])

    def test_a_server_that_cannot_start_fails_the_world_naming_node_and_error(self):
        bad = PROFILE.replace("cipher: aes-256-gcm", "cipher: rot13-poly")
        with tempfile.TemporaryDirectory() as directory:
            state = os.path.join(directory, "state")
            result = subprocess.run([sys.executable, os.path.join(WORLD_DIR, "world.py"), "--scenario",
                                     scenario_with(directory, bad), "--state-dir", state],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (2, ""))
            self.assertIn("world: node '香港 ss': ss-server exited", result.stderr)
            self.assertIn("rot13-poly", result.stderr)


if __name__ == "__main__":
    unittest.main()
