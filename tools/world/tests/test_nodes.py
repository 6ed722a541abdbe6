import base64
import http.client
import json
import re
import socket
import struct
import unittest

import nodes
from tests.worldproc import WorldTestCase


def socks_connect(port, host, target_port, credentials=None):
    """A SOCKS5 CONNECT by host name; returns (reply code, socket)."""
    sock = socket.create_connection(("127.0.0.1", port), 5)
    method = nodes.USER_PASS if credentials else nodes.NO_AUTH
    sock.sendall(bytes([5, 1, method]))
    assert sock.recv(2) == bytes([5, method])
    if credentials:
        user, password = (part.encode() for part in credentials)
        sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
        if sock.recv(2) != bytes([1, 0]):
            return "login refused", sock
    name = host.encode()
    sock.sendall(bytes([5, 1, 0, 3, len(name)]) + name + struct.pack("!H", target_port))
    reply = sock.recv(10)
    return reply[1], sock


def socks_code(*args):
    code, sock = socks_connect(*args)
    sock.close()
    return code


def proxy_status(*args):
    status, sock = proxy_request(*args)
    sock.close()
    return status


def http_get(sock, host, path="/"):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


def proxy_request(port, request_line, credentials=None, extra=b""):
    """One request to an HTTP proxy node; returns (status, socket after the head)."""
    sock = socket.create_connection(("127.0.0.1", port), 5)
    auth = ""
    if credentials:
        auth = "Proxy-Authorization: Basic " + base64.b64encode(":".join(credentials).encode()).decode() + "\r\n"
    sock.sendall(f"{request_line}\r\nHost: x\r\n{auth}\r\n".encode() + extra)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return int(head.split(b" ")[1]), sock


class NodesTest(WorldTestCase):
    HK_SOCKS, HK_HTTP, SG_HTTP = "香港 01", "香港 02", "新加坡 01"
    CREDENTIALS = ("u7f3a", "p9c21e")

    def setUp(self):
        self.world.control("/_world/nodes/reset", {})
        self.origin_host = re.match(r"http://([^:]+):", self.world.info["origin_url"]).group(1)
        self.origin_port = self.world.info["origin_port"]

    def node_port(self, name):
        return self.world.info["nodes"][name]

    def counters(self, name):
        return self.world.control("/_world/nodes")[1][name]

    def test_served_profiles_name_the_nodes(self):
        status, answer = self.world.json("api-a.nuvrel.test", "/User/UserCLogin?username=alice@example.com&pwd=correct%20horse")
        self.assertEqual(status, 200)
        url = re.match(r"https://([^:/]+):\d+(/.*)", answer["msg"][0]["Url"])
        profile = self.world.request(url.group(1), url.group(2))[2].decode()
        block = profile.split('  - name: "香港 01"\n')[1].split("  - name:")[0]
        self.assertIn("    server: 127.0.0.1\n", block)
        self.assertIn(f"    port: {self.node_port(self.HK_SOCKS)}\n", block)
        self.assertIn("    password: p9c21e\n", block)  # everything else as written
        self.assertIn("# Nuvrel Network - Standard (HK/JP/SG)\n", profile)

    def test_socks_node_carries_a_fetch_and_counts_it(self):
        code, sock = socks_connect(self.node_port(self.HK_SOCKS), self.origin_host, self.origin_port, self.CREDENTIALS)
        self.assertEqual(code, nodes.SOCKS_OK)
        self.assertIn(b"Hello from the origin.", http_get(sock, self.origin_host))
        counted = self.counters(self.HK_SOCKS)
        self.assertEqual(counted["connections"], 1)
        self.assertGreater(counted["bytes_down"], 100)
        self.assertGreater(counted["bytes_up"], 20)
        self.assertEqual(self.counters(self.HK_HTTP)["connections"], 0)

    def test_http_node_carries_connect_and_plain_requests(self):
        port = self.node_port(self.SG_HTTP)
        target = f"{self.origin_host}:{self.origin_port}"
        status, sock = proxy_request(port, f"CONNECT {target} HTTP/1.1", self.CREDENTIALS)
        self.assertEqual(status, 200)
        self.assertIn(b"Hello from the origin.", http_get(sock, target))
        status, sock = proxy_request(port, f"GET http://{target}/bytes/5000 HTTP/1.1", self.CREDENTIALS)
        self.assertEqual(status, 200)
        body = http_get(sock, target)
        self.assertEqual(len(body), 5000)
        self.assertEqual(self.counters(self.SG_HTTP)["connections"], 2)

    def test_refusals(self):
        cases = [
            ("wrong password", lambda: socks_code(self.node_port(self.HK_SOCKS), self.origin_host,
                                                  self.origin_port, ("u7f3a", "wrong")), "login refused"),
            ("host outside", lambda: socks_code(self.node_port("日本 01"), "example.com", 80),
             nodes.SOCKS_NOT_ALLOWED),
            ("address outside", lambda: socks_code(self.node_port("日本 01"), "10.1.2.3", 80),
             nodes.SOCKS_NOT_ALLOWED),
            ("closed port", lambda: socks_code(self.node_port("日本 01"), "127.0.0.1", 1), nodes.SOCKS_REFUSED),
            ("http without login", lambda: proxy_status(self.node_port(self.SG_HTTP),
                                                        f"CONNECT {self.origin_host}:{self.origin_port} HTTP/1.1"),
             407),
            ("http host outside", lambda: proxy_status(self.node_port(self.HK_HTTP), "CONNECT example.com:443 HTTP/1.1"),
             403),
        ]
        for name, attempt, expected in cases:
            with self.subTest(name):
                self.assertEqual(attempt(), expected)
        described = self.world.control("/_world/nodes")[1]
        self.assertTrue(all(node["connections"] == 0 for node in described.values()))

    def test_a_node_set_to_refuse_refuses_until_normal(self):
        name = "日本 01"
        self.assertEqual(self.world.control("/_world/node", {"name": name, "mode": "refuse"})[0], 200)
        self.addCleanup(self.world.control, "/_world/node", {"name": name, "mode": "normal"})
        self.assertEqual(socks_code(self.node_port(name), self.origin_host, self.origin_port), nodes.SOCKS_REFUSED)
        self.world.control("/_world/node", {"name": name, "mode": "normal"})
        self.assertEqual(socks_code(self.node_port(name), self.origin_host, self.origin_port), nodes.SOCKS_OK)
        self.assertEqual(self.world.control("/_world/node", {"name": "nobody", "mode": "refuse"})[0], 404)
        self.assertEqual(self.world.control("/_world/node", {"name": name, "mode": "sideways"})[0], 400)

    def test_origin_serves_bytes_up_to_its_limit(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.origin_port, timeout=10)
        for path, status, length in (("/bytes/0", 200, 0), ("/bytes/70000", 200, 70000), ("/bytes/999999999999", 413, None)):
            with self.subTest(path):
                connection.request("GET", path)
                response = connection.getresponse()
                body = response.read()
                self.assertEqual(response.status, status)
                if length is not None:
                    self.assertEqual(len(body), length)
        connection.close()


class ProfileRewriteTest(unittest.TestCase):
    def test_only_proxies_of_served_kinds_in_the_proxies_list_move(self):
        text = ("proxies:\n"
                "  - name: 'a'\n    type: socks5\n    server: a.example\n    port: 1080\n"
                "  - {name: flow, type: http, server: f.example, port: 1}\n"
                "  - name: b\n    type: snell\n    server: b.example\n    port: 8388\n"
                "proxy-groups:\n  - name: a\n    server: keep.example\n")
        self.assertEqual([p["name"] for p in nodes.profile_proxies(text)], ["a"])
        moved = nodes.point_profile_at(text, {"a": 4242})
        self.assertIn("  - name: 'a'\n    type: socks5\n    server: 127.0.0.1\n    port: 4242\n", moved)
        self.assertIn("    server: b.example\n    port: 8388\n", moved)
        self.assertIn("  - name: a\n    server: keep.example\n", moved)

    def test_a_name_with_two_kinds_is_an_error(self):
        table = nodes.Nodes([], print)
        table.add_profile("proxies:\n  - name: x\n    type: socks5\n    server: s\n    port: 1\n")
        with self.assertRaises(nodes.NodeError):
            table.add_profile("proxies:\n  - name: x\n    type: http\n    server: s\n    port: 1\n")
        table.stop()


if __name__ == "__main__":
    unittest.main()
