import base64
import http.client
import socket
import ssl
import threading

import dnswire
from tests.worldproc import WorldTestCase, elapsed


class DoHTest(WorldTestCase):
    def doh(self, upstream, query, method="POST", timeout=10, content_type="application/dns-message"):
        """One RFC 8484 exchange with an upstream; returns (status, body)."""
        port = self.world.upstream_port(upstream)
        if method == "GET":
            encoded = base64.urlsafe_b64encode(query).rstrip(b"=").decode()
            path, body, headers = f"/dns-query?dns={encoded}", None, {"Accept": "application/dns-message"}
        else:
            path, body, headers = "/dns-query", query, {"Content-Type": content_type}
        status, response_headers, data = self.world.request("127.0.0.1", path, method, body, headers, port, timeout)
        if status == 200:
            self.assertEqual(response_headers["Content-Type"], "application/dns-message")
        return status, data

    def lookup(self, name, rtype, upstream="alpha", method="POST"):
        status, data = self.doh(upstream, dnswire.build_query(name, rtype, ident=4242), method)
        self.assertEqual(status, 200)
        answer = dnswire.parse_message(data)
        self.assertEqual(answer["id"], 4242)
        return answer["rcode"], [record["data"] for record in answer["answers"]]

    def test_answers_from_the_scenario_by_post_and_get(self):
        https_port = self.world.info["https_port"]
        api_records = [{"priority": 0, "weight": 10, "port": https_port, "target": "api-a.nuvrel.test"},
                       {"priority": 10, "weight": 50, "port": https_port, "target": "api-b.nuvrel.test"},
                       {"priority": 10, "weight": 5, "port": https_port, "target": "api-c.nuvrel.test"}]
        cases = [
            ("api-b.nuvrel.test", "A", (0, ["127.0.0.1"])),
            ("UPDATE.nuvrel.test.", "A", (0, ["127.0.0.1"])),
            ("api-b.nuvrel.test", "AAAA", (0, [])),
            ("_api._https.nuvrel.test", "SRV", (0, api_records)),
            ("_web_redirector._https.nuvrel.test", "SRV",
             (0, [{"priority": 0, "weight": 10, "port": https_port, "target": "go.nuvrel.test"}])),
            ("nuvrel.test", "TXT", (0, [["v=nuvrel1 world"]])),
            ("_api._https.other.test", "SRV", (dnswire.NXDOMAIN, [])),
            ("nowhere.test", "A", (dnswire.NXDOMAIN, [])),
        ]
        for method in ("POST", "GET"):
            for name, rtype, expected in cases:
                with self.subTest(method=method, name=name, type=rtype):
                    self.assertEqual(self.lookup(name, rtype, method=method), expected)

    def test_one_name_can_be_made_to_fail(self):
        srv = "_api._https.nuvrel.test"
        for fail, rcode in (("nxdomain", dnswire.NXDOMAIN), ("servfail", dnswire.SERVFAIL), ("nodata", 0)):
            with self.subTest(fail=fail):
                self.assertEqual(self.world.control("/_world/dns", {"name": srv + ".", "fail": fail})[0], 200)
                self.assertEqual(self.lookup(srv, "SRV"), (rcode, []))
                self.assertEqual(self.lookup("fb1.nuvrel.test", "A"), (0, ["127.0.0.1"]))  # others unchanged
        self.world.control("/_world/dns", {"name": srv, "fail": None})
        self.assertEqual(len(self.lookup(srv, "SRV")[1]), 3)
        for body in ({"name": srv, "fail": "sometimes"}, {"fail": "nxdomain"}):
            self.assertEqual(self.world.control("/_world/dns", body)[0], 400)

    def test_bad_requests_are_refused_with_http_errors(self):
        query = dnswire.build_query("nuvrel.test", "A")
        self.assertEqual(self.doh("alpha", b"\x00\x01", "POST")[0], 400)
        self.assertEqual(self.doh("alpha", query, "POST", content_type="application/json")[0], 415)
        port = self.world.upstream_port("alpha")
        for path in ("/dns-query", "/dns-query?dns=***", "/dns-query?dns=AAEC", "/elsewhere"):
            with self.subTest(path=path):
                status, _, _ = self.world.request("127.0.0.1", path, port=port)
                self.assertEqual(status, 404 if path == "/elsewhere" else 400)

    def test_slow_upstream_answers_after_its_delay(self):
        self.set_mode("upstream", "beta", "normal", delay_ms=700)
        answer, seconds = elapsed(self.lookup, "go.nuvrel.test", "A", "beta")
        self.assertEqual(answer, (0, ["127.0.0.1"]))
        self.assertGreaterEqual(seconds, 0.7)

    def test_delay_holds_back_only_its_own_upstream(self):
        self.set_mode("upstream", "beta", "normal", delay_ms=3000)
        query, slow_answers = dnswire.build_query("go.nuvrel.test", "A"), []
        slow = threading.Thread(target=lambda: slow_answers.append(self.doh("beta", query)))
        slow.start()
        self.assertEqual(self.lookup("go.nuvrel.test", "A", "alpha"), (0, ["127.0.0.1"]))
        self.assertTrue(slow.is_alive())  # the fast one answered while the slow one still waits
        slow.join(10)
        self.assertEqual(slow_answers[0][0], 200)

    def test_dead_upstream_accepts_and_never_answers(self):
        self.set_mode("upstream", "gamma", "dead")
        error, _ = elapsed(self.doh, "gamma", dnswire.build_query("go.nuvrel.test", "A"), timeout=1)
        self.assertIsInstance(error, (socket.timeout, TimeoutError))
        self.assertEqual(self.lookup("go.nuvrel.test", "A", "alpha"), (0, ["127.0.0.1"]))

    def test_refusing_upstream_fails_at_once(self):
        self.set_mode("upstream", "gamma", "refuse")
        error, seconds = elapsed(self.doh, "gamma", dnswire.build_query("go.nuvrel.test", "A"), timeout=5)
        self.assertIsInstance(error, (ConnectionError, ssl.SSLError, http.client.RemoteDisconnected))
        self.assertLess(seconds, 2)

    def test_failing_upstreams_answer_what_no_resolver_can_use(self):
        query = dnswire.build_query("go.nuvrel.test", "A")
        for mode in ("garbage", "servfail", "error"):
            with self.subTest(mode=mode):
                self.set_mode("upstream", "beta", mode)
                status, data = self.doh("beta", query)
                if mode == "garbage":
                    self.assertEqual(status, 200)
                    self.assertRaises(dnswire.DNSError, dnswire.parse_message, data)
                elif mode == "servfail":
                    self.assertEqual((status, dnswire.parse_message(data)["rcode"]), (200, dnswire.SERVFAIL))
                else:
                    self.assertEqual(status, 502)
        self.world.control("/_world/upstream", {"name": "beta", "mode": "normal"})
        self.assertEqual(self.lookup("go.nuvrel.test", "A", "beta"), (0, ["127.0.0.1"]))


if __name__ == "__main__":
    import unittest
    unittest.main()
