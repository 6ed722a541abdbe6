import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET
from email.utils import parsedate_to_datetime

from tests.worldproc import WorldTestCase, elapsed

ALICE = ("alice@example.com", "correct horse")
PHONE = ("852.61234567", "hk-pass-852")


def login_path(endpoint, username, password):
    return f"{endpoint}?" + urllib.parse.urlencode({"username": username, "pwd": password})


class ProviderTest(WorldTestCase):
    def login(self, username, password, host="api-a.nuvrel.test", endpoint="/User/UserCLogin"):
        status, answer = self.world.json(host, login_path(endpoint, username, password))
        self.assertEqual(status, 200)
        return answer

    def test_sign_in_answers(self):
        cases = [
            (ALICE, True, [1024, 2048]),
            (("ALICE@example.com", "correct horse"), True, [1024, 2048]),
            (PHONE, True, [3001]),
            (("empty@example.com", "no products"), True, []),
            (("nobody@example.com", "x"), False, "账户不存在"),
            (("alice@example.com", "wrong"), False, "账户邮箱或密码错误，请检查后重试"),
            (("852.61234567", "wrong"), False, "账户或密码错误，请检查后重试"),
            (("sleepy@example.com", "wake me"), False, "请首先激活账户"),
            (("gone@example.com", "bye"), False, "账户已停用"),
        ]
        for (username, password), ok, expected in cases:
            with self.subTest(username=username, password=password):
                answer = self.login(username, password)
                self.assertIs(answer["rt"], ok)
                self.assertEqual([p["MsId"] for p in answer["msg"]] if ok else answer["msg"], expected)
        status, answer = self.world.json("fb6.nuvrel.test", "/User/UserCLogin?username=alice%40example.com")
        self.assertEqual((status, answer), (200, {"rt": False, "msg": "账户不存在"}))

    def test_log_keeps_paths_but_no_query_strings(self):
        self.login("alice@example.com", "secret-one")
        with socket.create_connection(("127.0.0.1", self.world.info["http_port"]), 5) as sock:
            sock.sendall(b"GET /User/UserCLogin?pwd=secret-two junk HTTP/1.1\r\n\r\n")  # a malformed line
            self.assertIn(b" 400 ", sock.recv(1024))
        with open(os.path.join(self.world.state_dir, "world.log")) as log:
            text = log.read()
        self.assertRegex(text, r"api-a\.nuvrel\.test:\d+ /User/UserCLogin 200")
        self.assertIn("Bad request syntax", text)
        self.assertNotIn("secret", text)

    def test_products_carry_every_field_and_a_working_profile_url(self):
        product = self.login(*ALICE)["msg"][0]
        self.assertEqual(sorted(product), sorted([
            "Balance", "ContinueService", "Downmaxspeed", "EndTime", "LimitTraffic", "Maxspeed", "MsId",
            "NextDueTime", "ProName", "Traffic", "Upmaxspeed", "Url", "UsedTraffic"]))
        self.assertEqual((product["UsedTraffic"], product["LimitTraffic"]), (12.5, 100))
        url = urllib.parse.urlsplit(product["Url"])
        self.assertEqual((url.scheme, url.port), ("https", self.world.info["https_port"]))
        # The client swaps host and port for an SRV target: every provider host serves the profile.
        for host in ("api-a.nuvrel.test", "api-c.nuvrel.test", "fb2.nuvrel.test"):
            with self.subTest(host=host):
                status, headers, body = self.world.request(host, f"{url.path}?{url.query}")
                self.assertEqual(status, 200)
                self.assertIn("name: NuvrelNetwork", body.decode())
                self.assertIn("total=107374182400", headers["Subscription-Userinfo"])
        self.assertEqual(self.world.request("api-a.nuvrel.test", "/link/0000")[0], 404)

    def test_token_opens_the_user_centre(self):
        answer = self.login(*PHONE, endpoint="/User/UserToken")
        self.assertTrue(answer["rt"])
        status, _, page = self.world.request("go.nuvrel.test", "/User/Main?token=" + answer["msg"])
        self.assertEqual(status, 200)
        self.assertIn("852.61234567", page.decode())
        self.assertEqual(self.world.request("go.nuvrel.test", "/User/Main?token=forged")[0], 403)
        self.assertEqual(self.login("852.61234567", "nope", endpoint="/User/UserToken")["rt"], False)

    def test_small_hosts(self):
        cases = [
            ("go.nuvrel.test", "/ping", 200, "pong"),
            ("go.nuvrel.test", "/User/RsetPassword", 200, "Reset password"),
            ("meta.nuvrel.test", "/apps/dologin.json", 200, "error.login.disabled"),
            ("trace.cdn.test", "/cdn-cgi/trace", 200, "h=trace.cdn.test\nip=127.0.0.1\n"),
            ("trace-cn.cdn.test", "/cdn-cgi/trace", 200, "visit_scheme=https"),
            ("help.nuvrel.test", "/zh/article/windows-1bkdwtw/", 200, "windows-1bkdwtw"),
            ("check.conn.test", "/nuvrelnetwork", 204, ""),
            ("meta.nuvrel.test", "/User/UserCLogin", 404, "not found"),
        ]
        for host, path, status, text in cases:
            with self.subTest(host=host, path=path):
                got_status, _, body = self.world.request(host, path)
                self.assertEqual(got_status, status)
                self.assertIn(text, body.decode())
        table = json.loads(self.world.request("meta.nuvrel.test", "/apps/dologin.json")[2])
        self.assertEqual(table["账户不存在"], "error.login.credential")

    def test_echo_host_serves_what_a_relay_needs(self):
        host, port = self.world.info["echo_host"].split(":")
        self.assertEqual(int(port), self.world.info["https_port"])
        status, headers, body = self.world.request(host, "/cookies/set?b=2&a=1&b=3")
        self.assertEqual(headers.get_all("Set-Cookie"), ["b=2; Path=/", "b=3; Path=/", "a=1; Path=/"])
        self.assertEqual(self.world.json(host, "/cookies", headers={"Cookie": "a=1; b=3"}),
                         (200, {"cookie": "a=1; b=3"}))
        status, echoed = self.world.json(host, "/anything/x?q=1", method="GET", body=b"body on GET",
                                         headers={"X-One": "1", "Content-Type": "text/plain"})
        self.assertEqual((echoed["method"], echoed["path"], echoed["query"], echoed["body"]),
                         ("GET", "/anything/x", {"q": ["1"]}, "body on GET"))
        self.assertIn(["X-One", "1"], echoed["headers"])
        self.assertEqual(self.world.json(host, "/anything", method="PATCH", body=b"{}")[1]["method"], "PATCH")
        cases = [("/status/404", 404, b"status 404\n", None), ("/redirect/2", 302, b"", "/redirect/1"),
                 ("/redirect/0", 200, b"done\n", None), ("/status/99", 404, None, None),
                 ("/delay/10", 200, b"late\n", None)]
        for path, status, body, location in cases:
            with self.subTest(path=path):
                got_status, got_headers, got_body = self.world.request(host, path)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                self.assertEqual(got_headers.get("Location"), location)

    def test_appcast_lists_the_releases(self):
        status, headers, body = self.world.request("update.nuvrel.test", "/appcast.xml")
        self.assertEqual(status, 200)
        channel = ET.fromstring(body).find("channel")
        items = []
        for item in channel.findall("item"):
            fields = {child.tag.split("}")[-1]: child for child in item}  # names by local name
            enclosure = {name.split("}")[-1]: value for name, value in fields["enclosure"].attrib.items()}
            items.append((fields["shortVersionString"].text, fields["version"].text,
                          parsedate_to_datetime(fields["pubDate"].text).utcoffset().total_seconds(),
                          enclosure["os"], int(enclosure["length"]), bool(enclosure["edSignature"])))
        self.assertEqual(items, [("1.3.6", "798", 8 * 3600, "macos", 48213504, True),
                                 ("1.3.7", "810", 8 * 3600, "macos", 48766976, True)])

    def test_plain_http_port_serves_the_same_hosts(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.world.info["http_port"], timeout=5)
        connection.request("GET", "/cdn-cgi/trace", headers={"Host": "trace.cdn.test"})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertIn(b"visit_scheme=http\n", response.read())
        connection.close()

    def test_tls_is_verified_against_the_world_ca(self):
        self.assertEqual(self.world.request("localhost", "/", port=self.world.info["https_port"])[0], 421)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.world.request("not-in-the-scenario.test", "/ping")
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", self.world.info["https_port"]), 5) as sock:
                ssl.create_default_context().wrap_socket(sock, server_hostname="go.nuvrel.test")

    def test_host_failure_modes(self):
        self.set_mode("host", "api-a.nuvrel.test", "error")
        status, _, body = self.world.request("api-a.nuvrel.test", login_path("/User/UserCLogin", *ALICE))
        self.assertEqual(status, 502)
        self.assertRaises(ValueError, json.loads, body)
        self.assertTrue(self.login(*ALICE, host="api-b.nuvrel.test")["rt"])  # the others still answer

        self.set_mode("host", "api-b.nuvrel.test", "garbage")
        status, _, body = self.world.request("api-b.nuvrel.test", "/link/anything")
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, body)

        self.set_mode("host", "api-c.nuvrel.test", "refuse")
        self.assertIsInstance(elapsed(self.world.request, "api-c.nuvrel.test", "/ping")[0],
                              (http.client.RemoteDisconnected, ConnectionError))

        self.set_mode("host", "go.nuvrel.test", "dead")
        self.assertIsInstance(elapsed(self.world.request, "go.nuvrel.test", "/ping", timeout=1)[0],
                              (socket.timeout, TimeoutError))

        self.set_mode("host", "fb1.nuvrel.test", "normal", delay_ms=600)
        answer, seconds = elapsed(self.login, *ALICE, host="fb1.nuvrel.test")
        self.assertTrue(answer["rt"])
        self.assertGreaterEqual(seconds, 0.55)

        # A host that fails only after a first request served normally.
        self.assertEqual(self.world.control("/_world/host", {"name": "update.nuvrel.test", "mode": "error",
                                                             "after": 1})[0], 200)
        self.addCleanup(self.world.control, "/_world/host", {"name": "update.nuvrel.test", "mode": "normal"})
        self.assertEqual([self.world.request("update.nuvrel.test", "/appcast.xml")[0] for _ in range(3)],
                         [200, 502, 502])


class ControlTest(WorldTestCase):
    def test_added_account_can_sign_in(self):
        account = {"login": "new@example.com", "password": "pw", "products": [
            {"MsId": 77, "ProName": "Trial", "profile": "proxies: []\nrules:\n  - MATCH,DIRECT\n"}]}
        self.assertEqual(self.world.control("/_world/account", account), (200, {"login": "new@example.com", "products": 1}))
        status, answer = self.world.json("api-b.nuvrel.test", login_path("/User/UserCLogin", "new@example.com", "pw"))
        self.assertEqual([p["MsId"] for p in answer["msg"]], [77])
        path = urllib.parse.urlsplit(answer["msg"][0]["Url"]).path
        self.assertEqual(self.world.request("api-b.nuvrel.test", path)[2], b"proxies: []\nrules:\n  - MATCH,DIRECT\n")
        self.assertIn("new@example.com", self.world.control("/_world/state")[1]["accounts"])

    def verifies(self, data, signature, public_key):
        """Whether openssl accepts the Ed25519 signature of data by the raw public key (base64)."""
        der = bytes.fromhex("302a300506032b6570032100") + base64.b64decode(public_key)
        with tempfile.TemporaryDirectory() as directory:
            paths = {name: os.path.join(directory, name) for name in ("key.der", "data", "sig")}
            for name, content in (("key.der", der), ("data", data), ("sig", base64.b64decode(signature))):
                with open(paths[name], "wb") as file:
                    file.write(content)
            result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                     paths["key.der"], "-rawin", "-in", paths["data"], "-sigfile", paths["sig"]],
                                    capture_output=True)
        return result.returncode == 0

    def test_release_packages_are_served_signed_by_the_world_key(self):
        with open(self.world.info["settings_file"], encoding="utf-8") as file:
            public_key = json.load(file)["update_public_key"]
        cases = [({}, True), ({"tamper": True}, False), ({"signed_by": "other"}, False)]
        for package, trusted in cases:
            with self.subTest(package=package):
                release = {"short_version": "1.4.0", "package": {"name": "n_1.4.0_amd64.deb", "size": 5000, **package}}
                status, answer = self.world.control("/_world/releases", {"releases": [release]})
                self.assertEqual(status, 200)
                item = answer["releases"][0]
                self.assertEqual((item["os"], item["length"]), ("linux", 5000))
                url = urllib.parse.urlsplit(item["url"])
                status, _, data = self.world.request(url.hostname, url.path)
                self.assertEqual((status, len(data)), (200, 5000))
                self.assertEqual(self.verifies(data, item["signature"], public_key), trusted)
                _, _, feed = self.world.request("update.nuvrel.test", "/appcast.xml")
                self.assertIn(item["signature"].encode(), feed)
        for bad in ({"name": "../x.deb"}, {"name": "x.deb", "size": 0}, {"name": "x.deb", "signed_by": "nobody"}):
            with self.subTest(bad=bad):
                self.assertEqual(self.world.control("/_world/releases", {"releases": [{"package": bad}]})[0], 400)

    def test_bad_control_requests_change_nothing(self):
        before = self.world.control("/_world/state")[1]
        cases = [
            ("/_world/upstream", b"not json", 400),
            ("/_world/upstream", b"[" * 100_000, 400),
            ("/_world/upstream", {"name": "alpha", "mode": "sleepy"}, 400),
            ("/_world/upstream", {"name": "alpha", "mode": "normal", "delay_ms": -1}, 400),
            ("/_world/upstream", {"name": "omega", "mode": "dead"}, 404),
            ("/_world/host", {"name": "api-a.nuvrel.test", "mode": "servfail"}, 400),
            ("/_world/host", ["api-a.nuvrel.test"], 400),
            ("/_world/host", {"name": "api-a.nuvrel.test", "mode": "error", "after": -1}, 400),
            ("/_world/account", {"login": "x@example.com"}, 400),
            ("/_world/account", {"login": "x@example.com", "password": "p", "products": [{"MsId": 1}]}, 400),
            ("/_world/account", {"login": "x@example.com", "password": "p",
                                 "products": [{"MsId": 1, "UsedTraffic": "12", "profile": ""}]}, 400),
            ("/_world/nothing", {}, 404),
        ]
        for path, body, status in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.world.control(path, body)[0], status)
        self.assertEqual(self.world.control("/_world/state")[1], before)


if __name__ == "__main__":
    import unittest
    unittest.main()
