"""Mutated outside input reaches the parsers only as their own, clear errors."""

import random
import unittest

import dnswire
import sink

ROUNDS = 3000


def mutations(seed_messages, rounds, seed=7):
    rng = random.Random(seed)
    for _ in range(rounds):
        data = bytearray(rng.choice(seed_messages))
        for _ in range(rng.randint(1, 4)):
            action = rng.randrange(3)
            position = rng.randrange(len(data) + 1)
            if action == 0 and data:
                data[min(position, len(data) - 1)] = rng.randrange(256)
            elif action == 1:
                del data[position:position + rng.randint(1, 8)]
            else:
                data[position:position] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        yield bytes(data)


class RobustParsingTest(unittest.TestCase):
    def test_dns_messages(self):
        query = dnswire.parse_message(dnswire.build_query("_api._https.nuvrel.test", "SRV"))
        answer = dnswire.build_response(query, 0, [
            ("_api._https.nuvrel.test", 33, 60, dnswire.rdata_srv(0, 5, 443, "api-a.nuvrel.test")),
            ("_api._https.nuvrel.test", 16, 60, dnswire.rdata_txt("hello"))])
        for data in mutations([dnswire.build_query("a.test", "A"), answer], ROUNDS):
            try:
                dnswire.parse_message(data)
            except dnswire.DNSError:
                pass

    def test_envelopes(self):
        envelope = (b'{"event_id":"ab"}\n{"type":"event","length":13}\n{"message":1}\n'
                    b'{"type":"attachment","length":5,"filename":"output.log"}\nhello\n{"type":"x"}\n{}\n')
        deep = b"[" * 100_000
        for data in [deep, b"{}\n" + deep, b'{}\n{"type":"event"}\n' + deep, *mutations([envelope], ROUNDS)]:
            try:
                sink.parse_envelope(data)
            except ValueError:
                pass


if __name__ == "__main__":
    unittest.main()
