#!/usr/bin/env python3
"""The far side of the TUN tests: a web server, SOCKS5 nodes (the world's own) that log what they
carry, and a DNS server (UDP and TCP), all in one process; and a small DNS client.

  tun_world.py serve --log FILE [--web ADDR:PORT] [--node NAME=ADDR:PORT ...]
                     [--dns ADDR:PORT --record NAME=IPV4 ...]
  tun_world.py query SERVER NAME      prints the A records of NAME, asked over UDP
  tun_world.py udp HOST PORT          sends a datagram, prints the source ports of the echoes
  tun_world.py capture INTERFACE      watches INTERFACE's IP packets until SIGTERM or SIGINT,
                                      then prints each peer once ("tcp 10.0.0.1:80", "icmp6 ...")

Each node appends "NAME HOST:PORT" to the log for every CONNECT it carries. "ready" on standard
output says every listener is open. The web server answers GET /hello with a greeting and
GET /bytes/N with N zero bytes.
"""

import argparse
import os
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "world"))
import dnswire  # noqa: E402
from nodes import Node  # noqa: E402

CHUNK = 256 * 1024
log_lock = threading.Lock()


def split_address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class Web(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/hello":
            body = b"hello from the web server\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith("/bytes/"):
            size = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = bytes(CHUNK)
            while size > 0:
                self.wfile.write(block[:min(size, CHUNK)])
                size -= CHUNK
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        more = conn.recv(size - len(data))
        if not more:
            raise ConnectionError("closed")
        data += more
    return data


def log_connect(log_path):
    def record(name, host, port):
        with log_lock, open(log_path, "a") as log:
            log.write(f"{name} {host}:{port}\n")

    return record


def address_of(records):
    """Nodes here live in namespaces of their own, so any target they are asked for is allowed;
    the names of the records stand for their addresses, as the world's DNS server answers them."""
    return lambda host: records.get(host, host)


def dns_answer(records, query):
    parsed = dnswire.parse_message(query)
    question = parsed["questions"][0]
    address = records.get(question["name"].rstrip(".").lower())
    if question["type"] == dnswire.TYPES["A"] and address:
        answer = (question["name"], dnswire.TYPES["A"], 60, dnswire.rdata_a(address))
        return dnswire.build_response(parsed, dnswire.NOERROR, [answer])
    return dnswire.build_response(parsed, dnswire.NXDOMAIN)


def dns_servers(address, records):
    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(dns_answer(records, data), self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                (size,) = struct.unpack("!H", read_exact(self.request, 2))
                answer = dns_answer(records, read_exact(self.request, size))
                self.request.sendall(struct.pack("!H", len(answer)) + answer)
            except (OSError, ConnectionError, dnswire.DNSError):
                pass

    udp = socketserver.ThreadingUDPServer(address, Udp)
    tcp = socketserver.ThreadingTCPServer(address, Tcp, bind_and_activate=False)
    tcp.allow_reuse_address = True
    tcp.server_bind()
    tcp.server_activate()
    return [udp, tcp]


class Web6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def udp_echo(address):
    """Echoes each datagram from its port, and once more from the next port: a second remote
    endpoint whose answer only an endpoint-independent mapping lets through."""
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    main, other = socket.socket(family, socket.SOCK_DGRAM), socket.socket(family, socket.SOCK_DGRAM)
    main.bind(address)
    other.bind((address[0], address[1] + 1))

    def run():
        while True:
            data, client = main.recvfrom(65535)
            main.sendto(data, client)
            other.sendto(data, client)

    threading.Thread(target=run, daemon=True).start()


def serve(args):
    servers = []
    for web in args.web:
        host, port = split_address(web)
        servers.append((Web6Server if ":" in host else ThreadingHTTPServer)((host, port), Web))
    records = dict(record.split("=", 1) for record in args.record)
    for node in args.node:
        name, address = node.split("=", 1)
        Node(name, "socks5", None, None, address_of(records), lambda _text: None, split_address(address),
             log_connect(args.log)).start()
    for echo in args.echo:
        udp_echo(split_address(echo))
    if args.dns:
        servers += dns_servers(split_address(args.dns), records)
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def query(args):
    family = socket.AF_INET6 if ":" in args.server else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.settimeout(5)
        sock.sendto(dnswire.build_query(args.name, "A", ident=7), (args.server, 53))
        answer = dnswire.parse_message(sock.recv(4096))
    print(" ".join(record["data"] for record in answer["answers"]))


def udp(args):
    """Sends one datagram and prints the source ports of the answers that came back."""
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    ports = []
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.settimeout(3)
        sock.sendto(b"ping", (args.host, args.port))
        try:
            while len(ports) < 2:
                data, source = sock.recvfrom(4096)
                if data == b"ping":
                    ports.append(source[1])
        except socket.timeout:
            pass
    print(" ".join(str(port) for port in sorted(ports)))


def peer_of(packet, outgoing):
    """The far end of an IP packet as "PROTOCOL ADDRESS[:PORT]", or None for what is not IP."""
    version = packet[0] >> 4 if packet else 0
    if version == 4 and len(packet) >= 20:
        protocol, start = packet[9], (packet[0] & 0x0F) * 4
        source, destination = packet[12:16], packet[16:20]
        family, names = socket.AF_INET, {6: "tcp", 17: "udp", 1: "icmp"}
    elif version == 6 and len(packet) >= 40:
        protocol, start = packet[6], 40
        if protocol == 0 and len(packet) >= 48:  # a hop-by-hop header (MLD has one): read past it
            protocol, start = packet[40], 40 + (packet[41] + 1) * 8
        source, destination = packet[8:24], packet[24:40]
        family, names = socket.AF_INET6, {6: "tcp", 17: "udp", 58: "icmp6"}
    else:
        return None
    address = socket.inet_ntop(family, destination if outgoing else source)
    name = names.get(protocol, f"ip-protocol-{protocol}")
    if name not in ("tcp", "udp") or len(packet) < start + 4:
        return f"{name} {address}"
    ports = struct.unpack("!HH", packet[start : start + 4])
    port = ports[1] if outgoing else ports[0]
    return f"{name} {address}:{port}" if family == socket.AF_INET else f"{name} [{address}]:{port}"


def capture(args):
    """A packet socket on the interface, both directions: every peer of its IP traffic, once."""
    import signal

    eth_p_all = 0x0003
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(eth_p_all))
    sock.bind((args.interface, eth_p_all))
    sock.settimeout(0.2)
    stopped = threading.Event()
    for stop in (signal.SIGTERM, signal.SIGINT):
        signal.signal(stop, lambda *_: stopped.set())
    print("capturing", file=sys.stderr, flush=True)
    peers = set()
    while not stopped.is_set():
        try:
            packet, (_, _, kind, _, _) = sock.recvfrom(65536)
        except (socket.timeout, InterruptedError):
            continue
        peer = peer_of(packet, kind == socket.PACKET_OUTGOING)
        if peer:
            peers.add(peer)
    print("\n".join(sorted(peers)))


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    serving = commands.add_parser("serve")
    serving.add_argument("--log", required=True)
    serving.add_argument("--web", action="append", default=[])
    serving.add_argument("--node", action="append", default=[])
    serving.add_argument("--dns")
    serving.add_argument("--echo", action="append", default=[])
    serving.add_argument("--record", action="append", default=[])
    asking = commands.add_parser("query")
    asking.add_argument("server")
    asking.add_argument("name")
    sending = commands.add_parser("udp")
    sending.add_argument("host")
    sending.add_argument("port", type=int)
    watching = commands.add_parser("capture")
    watching.add_argument("interface")
    args = parser.parse_args()
    {"serve": serve, "query": query, "udp": udp, "capture": capture}[args.command](args)


if __name__ == "__main__":
    main()
