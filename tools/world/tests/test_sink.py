import gzip
import json
import os
import urllib.parse
import uuid

from tests.worldproc import WorldTestCase

KEY = "0123456789abcdef0123456789abcdef"
AUTH = f"Sentry sentry_version=7, sentry_client=varnix/1.3.7, sentry_key={KEY}"


def envelope(event_id, message, attachment=b"panic: boom\n\xff binary tail"):
    header = {"event_id": event_id, "sent_at": "2026-12-15T02:00:00Z", "dsn": f"https://{KEY}@127.0.0.1/42"}
    event = json.dumps({"event_id": event_id, "message": {"formatted": message}, "level": "fatal",
                        "release": "1.3.7.810", "tags": {"component": "main", "app": "Nuvrel Network"}}).encode()
    lines = [json.dumps(header).encode(),
             json.dumps({"type": "event", "length": len(event)}).encode(), event,
             json.dumps({"type": "attachment", "length": len(attachment), "filename": "output.log",
                         "content_type": "text/plain"}).encode(), attachment,
             json.dumps({"type": "client_report"}).encode(), b'{"discarded_events": []}']
    return b"\n".join(lines) + b"\n"


class SinkTest(WorldTestCase):
    def setUp(self):
        self.world.control("/_sink/events", b"", method="DELETE")

    def post(self, body, path="/api/42/envelope/", headers=None, host="127.0.0.1"):
        headers = {"Content-Type": "application/x-sentry-envelope", **(headers or {})}
        return self.world.request(host, path, "POST", body, headers)

    def events(self):
        return self.world.control("/_sink/events")[1]["events"]

    def test_envelope_is_stored_with_decoded_items(self):
        event_id = uuid.uuid4().hex
        status, _, body = self.post(envelope(event_id, "Panic handler capture event"), headers={"X-Sentry-Auth": AUTH})
        self.assertEqual((status, json.loads(body)), (200, {"id": event_id}))
        [stored] = self.events()
        self.assertEqual(stored["headers"]["event_id"], event_id)
        self.assertEqual(stored["auth"]["sentry_client"], "varnix/1.3.7")
        event, attachment, report = stored["items"]
        self.assertEqual(event["payload"]["tags"], {"component": "main", "app": "Nuvrel Network"})
        self.assertEqual((attachment["filename"], attachment["content_type"]), ("output.log", "text/plain"))
        self.assertIn("content_base64", attachment)  # not UTF-8: kept byte for byte
        self.assertEqual(report["payload"], {"discarded_events": []})
        self.assertEqual(sorted(os.listdir(self.world.info["sink_dir"])), [f"000001-{event_id}.json"])

    def test_gzip_body_and_key_in_query_from_any_host(self):
        query = urllib.parse.urlencode({"sentry_key": KEY, "sentry_version": "7"})
        body = gzip.compress(envelope("ab" * 16, "from the page", b"plain text"))
        for host in ("127.0.0.1", "api-a.nuvrel.test"):
            status, headers, _ = self.post(body, f"/api/42/envelope/?{query}", {"Content-Encoding": "gzip"}, host)
            self.assertEqual(status, 200)
            self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        events = self.events()
        self.assertEqual([e["sequence"] for e in events], [1, 2])
        self.assertEqual(events[1]["items"][1]["content"], "plain text")
        status, answer = self.world.json("trace.cdn.test", "/_sink/events")
        self.assertEqual((status, len(answer["events"])), (200, 2))
        self.assertEqual(self.world.control(f"/api/42/envelope/?{query}", body)[0], 400)  # gzip not announced
        self.assertEqual(self.world.control(f"/api/42/envelope/?{query}", envelope("ef" * 16, "control"))[0], 200)
        self.assertEqual(len(self.events()), 3)

    def test_refused_envelopes_store_nothing(self):
        good = envelope("cd" * 16, "x")
        cases = [
            ("no key", good, "/api/42/envelope/", {}, 401),
            ("wrong key", good, "/api/42/envelope/", {"X-Sentry-Auth": "Sentry sentry_key=nope"}, 401),
            ("other project", good, "/api/7/envelope/", {"X-Sentry-Auth": AUTH}, 404),
            ("not json", b"hello\n", "/api/42/envelope/", {"X-Sentry-Auth": AUTH}, 400),
            ("length past the end", b'{}\n{"type":"attachment","length":100}\nshort\n', "/api/42/envelope/",
             {"X-Sentry-Auth": AUTH}, 400),
            ("item without type", b'{}\n{"length":2}\n{}\n', "/api/42/envelope/", {"X-Sentry-Auth": AUTH}, 400),
            ("bad gzip", b"\x1f\x8b broken", "/api/42/envelope/",
             {"X-Sentry-Auth": AUTH, "Content-Encoding": "gzip"}, 400),
        ]
        for label, body, path, headers, status in cases:
            with self.subTest(label):
                self.assertEqual(self.post(body, path, headers)[0], status)
        self.assertEqual(self.events(), [])

    def test_a_sink_that_is_down_stores_nothing(self):
        self.addCleanup(self.world.control, "/_world/sink", {"mode": "normal"})
        self.assertEqual(self.world.control("/_world/sink", {"mode": "sleepy"})[0], 400)
        self.assertEqual(self.world.control("/_world/sink", {"mode": "error"}), (200, {"mode": "error"}))
        status, _, _ = self.post(envelope("12" * 16, "lost"), headers={"X-Sentry-Auth": AUTH})
        self.assertEqual(status, 502)
        self.assertEqual(self.events(), [])
        self.world.control("/_world/sink", {"mode": "normal"})
        status, _, _ = self.post(envelope("34" * 16, "kept"), headers={"X-Sentry-Auth": AUTH})
        self.assertEqual(status, 200)
        self.assertEqual([e["headers"]["event_id"] for e in self.events()], ["34" * 16])

    def test_outside_event_id_never_names_a_path(self):
        status, _, _ = self.post(envelope("../../escape", "x"), headers={"X-Sentry-Auth": AUTH})
        self.assertEqual(status, 200)
        self.assertEqual(os.listdir(self.world.info["sink_dir"]), ["000001-envelope.json"])
        self.assertEqual(self.events()[0]["headers"]["event_id"], "../../escape")


if __name__ == "__main__":
    import unittest
    unittest.main()
