import struct
import unittest

import dnswire


class QueryEncodingTest(unittest.TestCase):
    def test_query_bytes_match_the_wire_format(self):
        expected = (b"\x12\x34" b"\x01\x00" b"\x00\x01" b"\x00\x00\x00\x00\x00\x00"
                    b"\x04_api\x06_https\x06nuvrel\x04test\x00" b"\x00\x21\x00\x01")
        self.assertEqual(dnswire.build_query("_api._https.nuvrel.test.", "SRV", ident=0x1234), expected)

    def test_bad_names_are_refused(self):
        for name in ("a" * 64 + ".test", "a..test", "ünï.test", ".".join(["abcdefgh"] * 32)):
            with self.subTest(name=name[:20]), self.assertRaises(dnswire.DNSError):
                dnswire.encode_name(name)


class ResponseParsingTest(unittest.TestCase):
    def test_compressed_answers_of_every_served_type(self):
        # A response written by hand: the answers point back at the question's name (offset 12).
        question = b"\x06nuvrel\x04test\x00"
        message = struct.pack("!HHHHHH", 7, 0x8180, 1, 4, 0, 0) + question + b"\x00\xff\x00\x01"
        records = [(1, bytes([127, 0, 0, 1])), (28, bytes(15) + b"\x01"),
                   (16, b"\x05hello\x03you"), (33, struct.pack("!HHH", 10, 5, 443) + b"\x03api\xc0\x0c")]
        for rtype, rdata in records:
            message += b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata
        parsed = dnswire.parse_message(message)
        self.assertTrue(parsed["qr"])
        self.assertEqual(parsed["questions"], [{"name": "nuvrel.test", "type": 255, "class": 1}])
        self.assertEqual([answer["data"] for answer in parsed["answers"]],
                         ["127.0.0.1", "::1", ["hello", "you"],
                          {"priority": 10, "weight": 5, "port": 443, "target": "api.nuvrel.test"}])
        self.assertTrue(all(answer["name"] == "nuvrel.test" for answer in parsed["answers"]))

    def test_malformed_messages_raise_dns_error(self):
        query = dnswire.build_query("a.test", "A")
        cases = {
            "shorter than a header": query[:11],
            "question cut short": query[:-2],
            "trailing bytes": query + b"\x00",
            "pointer loop": struct.pack("!HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01",
            "pointer past the end": struct.pack("!HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\xff\x00\x01\x00\x01",
            "record longer than message": query[:4] + b"\x00\x01\x00\x01" + query[8:]
                                          + b"\x00\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f",
        }
        for label, data in cases.items():
            with self.subTest(label), self.assertRaises(dnswire.DNSError):
                dnswire.parse_message(data)

    def test_response_answers_the_query(self):
        query = dnswire.parse_message(dnswire.build_query("Go.Nuvrel.Test", "TXT", ident=99))
        long_text = "x" * 300
        wire = dnswire.build_response(query, dnswire.NOERROR, [("Go.Nuvrel.Test", 16, 60, dnswire.rdata_txt(long_text))])
        answer = dnswire.parse_message(wire)
        self.assertEqual((answer["id"], answer["rcode"], answer["qr"]), (99, 0, True))
        self.assertEqual(answer["questions"], query["questions"])
        self.assertEqual("".join(answer["answers"][0]["data"]), long_text)
        self.assertEqual(len(answer["answers"][0]["data"]), 2)  # split into 255 + 45


if __name__ == "__main__":
    unittest.main()
