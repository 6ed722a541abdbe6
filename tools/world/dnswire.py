"""DNS wire format (RFC 1035) for the records the world serves: A, AAAA, SRV, TXT.

Enough to answer queries and, in tests, to build queries and read answers by hand.
"""

import ipaddress
import struct

TYPES = {"A": 1, "TXT": 16, "AAAA": 28, "SRV": 33, "OPT": 41}
TYPE_NAMES = {number: name for name, number in TYPES.items()}
CLASS_IN = 1

NOERROR, FORMERR, SERVFAIL, NXDOMAIN, NOTIMP, REFUSED = 0, 1, 2, 3, 4, 5

_HEADER = struct.Struct("!HHHHHH")
_MAX_POINTER_JUMPS = 32


class DNSError(ValueError):
    """A message that is not valid DNS wire format."""


def encode_name(name):
    """Encodes a dotted name as length-prefixed labels (no compression)."""
    name = name.rstrip(".")
    out = bytearray()
    for label in name.split(".") if name else []:
        try:
            raw = label.encode("ascii")
        except UnicodeEncodeError:
            raise DNSError(f"name is not ASCII: {name!r}") from None
        if not 0 < len(raw) < 64:
            raise DNSError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    out.append(0)
    if len(out) > 255:
        raise DNSError(f"name too long: {name!r}")
    return bytes(out)


def read_name(data, offset):
    """Reads a possibly compressed name; returns (dotted name, offset after it)."""
    labels, end, jumps = [], None, 0
    while True:
        if offset >= len(data):
            raise DNSError("name runs past the end")
        length = data[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(data):
                raise DNSError("truncated name pointer")
            jumps += 1
            if jumps > _MAX_POINTER_JUMPS:
                raise DNSError("name pointer loop")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | data[offset + 1]
            continue
        if length & 0xC0:
            raise DNSError("bad label type")
        offset += 1
        if length == 0:
            break
        label = data[offset:offset + length]
        if len(label) < length:
            raise DNSError("label runs past the end")
        labels.append(label.decode("ascii", "replace"))
        offset += length
    return ".".join(labels), (end if end is not None else offset)


def rdata_a(address):
    return ipaddress.IPv4Address(address).packed


def rdata_aaaa(address):
    return ipaddress.IPv6Address(address).packed


def rdata_srv(priority, weight, port, target):
    return struct.pack("!HHH", priority, weight, port) + encode_name(target)


def rdata_txt(text):
    """One TXT record: the text split into character-strings of at most 255 bytes."""
    raw = text.encode("utf-8")
    chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
    return b"".join(bytes([len(chunk)]) + chunk for chunk in chunks)


def _decode_rdata(rtype, data, start, length):
    rdata = data[start:start + length]
    if rtype == TYPES["A"] and length == 4:
        return str(ipaddress.IPv4Address(rdata))
    if rtype == TYPES["AAAA"] and length == 16:
        return str(ipaddress.IPv6Address(rdata))
    if rtype == TYPES["SRV"] and length >= 7:
        priority, weight, port = struct.unpack_from("!HHH", data, start)
        target, _ = read_name(data, start + 6)
        return {"priority": priority, "weight": weight, "port": port, "target": target}
    if rtype == TYPES["TXT"]:
        strings, i = [], 0
        while i < length:
            size = rdata[i]
            if i + 1 + size > length:
                raise DNSError("TXT string runs past its record")
            strings.append(rdata[i + 1:i + 1 + size].decode("utf-8", "replace"))
            i += 1 + size
        return strings
    return rdata


def parse_message(data):
    """Parses a whole message into a dict; raises DNSError when it is malformed."""
    if len(data) < _HEADER.size:
        raise DNSError("message shorter than its header")
    ident, flags, qdcount, ancount, nscount, arcount = _HEADER.unpack_from(data)
    offset = _HEADER.size
    questions = []
    for _ in range(qdcount):
        name, offset = read_name(data, offset)
        if offset + 4 > len(data):
            raise DNSError("truncated question")
        qtype, qclass = struct.unpack_from("!HH", data, offset)
        offset += 4
        questions.append({"name": name, "type": qtype, "class": qclass})
    sections = {}
    for section, count in (("answers", ancount), ("authority", nscount), ("additional", arcount)):
        records = []
        for _ in range(count):
            name, offset = read_name(data, offset)
            if offset + 10 > len(data):
                raise DNSError("truncated record header")
            rtype, rclass, ttl, length = struct.unpack_from("!HHIH", data, offset)
            offset += 10
            if offset + length > len(data):
                raise DNSError("record data runs past the end")
            value = _decode_rdata(rtype, data, offset, length)
            offset += length
            records.append({"name": name, "type": rtype, "class": rclass, "ttl": ttl, "data": value})
        sections[section] = records
    if offset != len(data):
        raise DNSError("trailing bytes after the message")
    return {
        "id": ident,
        "flags": flags,
        "qr": bool(flags & 0x8000),
        "rcode": flags & 0x000F,
        "questions": questions,
        **sections,
    }


def build_query(name, qtype, ident=0, recursion_desired=True):
    """A standard query for one name and type (type by name or number)."""
    qtype = TYPES.get(qtype, qtype)
    flags = 0x0100 if recursion_desired else 0
    return _HEADER.pack(ident, flags, 1, 0, 0, 0) + encode_name(name) + struct.pack("!HH", qtype, CLASS_IN)


def build_response(query, rcode, answers=()):
    """The answer to a parsed query: its id and question, `answers` as (name, type, ttl, rdata)."""
    flags = 0x8000 | 0x0400 | 0x0080 | (query["flags"] & 0x0100) | rcode  # QR, AA, RA, copy RD
    out = bytearray(_HEADER.pack(query["id"], flags, len(query["questions"]), len(answers), 0, 0))
    for question in query["questions"]:
        out += encode_name(question["name"]) + struct.pack("!HH", question["type"], question["class"])
    for name, rtype, ttl, rdata in answers:
        out += encode_name(name) + struct.pack("!HHIH", rtype, CLASS_IN, ttl, len(rdata)) + rdata
    return bytes(out)
