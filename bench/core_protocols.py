#!/usr/bin/env python3
"""Throughput and memory of the core through each node type, against Debian's own servers.

For each node type, a download from a local web server through the core's mixed port and the
node's server (ss-server, trojan, v2ray), in MB/s and in the core's CPU seconds per GB, next to the
same download with no proxy at all (the floor) and, for Shadowsocks, through Debian's own client
ss-local (the goal is at least 0.8 of it). Then the memory the core takes per idle proxied
connection through each node type, 1,000 of them (the goal is at most 16 KB), next to ss-local
holding the same through its Shadowsocks server, and for TLS nodes next to a bare TLS client
(Python's ssl over the same OpenSSL) holding idle TLS connections to the node's server.

    bench/core_protocols.py build/bundle/lib/nuvrel-network/clash [--megabytes N] [--idle N]
"""

import argparse
import http.server
import json
import os
import resource
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = bytes(1 << 20)
PASSWORD = "bench-pass"
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Bytes(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        size = int(self.path.rsplit("/", 1)[1])
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        while size > 0:
            self.wfile.write(CHUNK[: min(size, len(CHUNK))])
            size -= len(CHUNK)

    def log_message(self, *args):
        pass


GREETING = b"g" * 4096


class Idle(socketserver.BaseRequestHandler):
    """Answers each connection's first bytes with a greeting, then holds it until the client
    closes it: idle connections that carried a request and its answer, as a browser's do."""

    def handle(self):
        self.request.recv(64)
        self.request.sendall(GREETING)
        self.request.recv(1)


def serve(handler):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=node.test",
                    "-keyout", f"{folder}/key.pem", "-out", f"{folder}/cert.pem"],
                   check=True, capture_output=True)


def v2ray_config(protocol, port, folder, tls):
    client = {"id": UUID, "alterId": 0} if protocol == "vmess" else {"id": UUID}
    settings = {"clients": [client]}
    if protocol == "vless":
        settings["decryption"] = "none"
    stream = {"network": "tcp"}
    if tls:
        stream.update(security="tls", tlsSettings={"certificates": [
            {"certificateFile": f"{folder}/cert.pem", "keyFile": f"{folder}/key.pem"}]})
    return {"inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": protocol,
                          "settings": settings, "streamSettings": stream}],
            "outbounds": [{"protocol": "freedom"}]}


def node_server(kind, port, folder):
    """The server of a node type and the profile keys of its node."""
    if kind.startswith("ss "):
        cipher = kind.split()[1]
        config = {"server": "127.0.0.1", "server_port": port, "password": PASSWORD, "method": cipher}
        return (["ss-server"], config, "json",
                f"type: ss, cipher: {cipher}, password: {PASSWORD}")
    if kind == "trojan":
        config = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
                  "remote_addr": "127.0.0.1", "remote_port": free_port(), "password": [PASSWORD],
                  "ssl": {"cert": f"{folder}/cert.pem", "key": f"{folder}/key.pem"}}
        return (["trojan"], config, "json",
                f"type: trojan, password: {PASSWORD}, sni: node.test, skip-cert-verify: true")
    protocol, _, tls = kind.partition("+")
    extra = ", tls: true, servername: node.test, skip-cert-verify: true" if tls else ""
    cipher = ", cipher: aes-128-gcm, alterId: 0" if protocol == "vmess" else ""
    return (["v2ray", "-config"], v2ray_config(protocol, port, folder, bool(tls)), "json",
            f"type: {protocol}, uuid: {UUID}{cipher}{extra}")


class Process:
    def __init__(self, args, log):
        self.handle = subprocess.Popen(args, stdout=log, stderr=log)

    def cpu_seconds(self):
        fields = open(f"/proc/{self.handle.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        for line in open(f"/proc/{self.handle.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        self.handle.terminate()
        try:
            self.handle.wait(5)
        except subprocess.TimeoutExpired:
            self.handle.kill()


def download(url, proxy=None):
    """MB/s of one complete download through `proxy` (socks5h://...), or straight."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}"]
    if proxy:
        args += ["-x", proxy]
    size, speed = subprocess.run(args + [url], check=True, capture_output=True,
                                 text=True).stdout.split()
    if int(size) != int(url.rsplit("/", 1)[1]):
        raise RuntimeError(f"incomplete download through {proxy}: {size} bytes")
    return float(speed) / 1e6


def start_core(core, folder, node, server_port, log):
    mixed = free_port()
    profile = (f"mixed-port: {mixed}\nproxies:\n  - {{name: n, server: 127.0.0.1, "
               f"port: {server_port}, {node}}}\nproxy-groups:\n"
               "  - {name: P, type: select, proxies: [n]}\nrules:\n  - MATCH,P\n")
    with open(f"{folder}/config.yaml", "w") as out:
        out.write(profile)
    process = Process([core, "-d", folder, "-f", f"{folder}/config.yaml"], log)
    wait_for_port(mixed)
    return process, mixed


def start_node(kind, folder, log):
    port = free_port()
    command, config, _, node = node_server(kind, port, folder)
    path = f"{folder}/{kind.replace(' ', '-').replace('+', '-')}.json"
    with open(path, "w") as out:
        json.dump(config, out)
    process = Process(command + ([path] if command[0] == "v2ray" else ["-c", path]), log)
    wait_for_port(port)
    return process, port, node


def start_ss_local(kind, server_port, log):
    """Debian's own Shadowsocks client for the "ss CIPHER" node at server_port, and its port."""
    local_port = free_port()
    client = Process(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l",
                      str(local_port), "-k", PASSWORD, "-m", kind.split()[1]], log)
    wait_for_port(local_port)
    return client, local_port


def throughput(core, kinds, megabytes, folder, log):
    web = serve(Bytes)
    url = f"http://127.0.0.1:{web}/bytes/{megabytes << 20}"
    floor = download(url)
    rows = [("no proxy (floor)", floor, None, None)]
    for kind in kinds:
        server, port, node = start_node(kind, folder, log)
        process, mixed = start_core(core, folder, node, port, log)
        before = process.cpu_seconds()
        speed = download(url, f"socks5h://127.0.0.1:{mixed}")
        cpu_per_gb = (process.cpu_seconds() - before) / (megabytes / 1024)
        process.stop()
        baseline = None
        if kind.startswith("ss "):
            client, local_port = start_ss_local(kind, port, log)
            baseline = download(url, f"socks5h://127.0.0.1:{local_port}")
            client.stop()
        server.stop()
        rows.append((kind, speed, cpu_per_gb, baseline))
    return rows


def held_kb(process, proxy_port, target_port, count):
    """KB the process takes per connection while it holds `count` idle ones through its port.

    One connection is made and closed first: what only the first costs (loading the TLS code,
    about 3.6 MB) is no cost of each connection."""
    idle_connection(proxy_port, target_port).close()
    time.sleep(0.5)
    before = process.rss_kb()
    held = [idle_connection(proxy_port, target_port) for _ in range(count)]
    time.sleep(1)
    kb = (process.rss_kb() - before) / count
    for sock in held:
        sock.close()
    return kb


# A bare TLS client: holds COUNT idle TLS connections to 127.0.0.1:PORT (handshake done, nothing
# sent) and prints the KB each costs it, after one made and closed first.
BARE_TLS = """
import socket, ssl, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def rss():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS:"))
def connect():
    return context.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                               server_hostname="node.test")
connect().close()
time.sleep(0.5)
before = rss()
held = [connect() for _ in range(count)]
time.sleep(1)
print((rss() - before) / count)
"""


def bare_tls_kb(port, count):
    return float(subprocess.run([sys.executable, "-c", BARE_TLS, str(port), str(count)],
                                check=True, capture_output=True, text=True).stdout)


def idle_memory(core, kinds, count, folder, log):
    """KB per idle proxied connection through each node type; for Shadowsocks also ss-local's."""
    idle = serve(Idle)
    rows = []
    for kind in kinds:
        server, port, node = start_node(kind, folder, log)
        process, mixed = start_core(core, folder, node, port, log)
        core_kb = held_kb(process, mixed, idle, count)
        process.stop()
        baseline = None
        if kind.startswith("ss "):
            client, local_port = start_ss_local(kind, port, log)
            baseline = ("ss-local", held_kb(client, local_port, idle, count))
            client.stop()
        elif kind == "trojan" or kind.endswith("+tls"):
            baseline = ("bare TLS", bare_tls_kb(port, count))
        server.stop()
        rows.append((kind, core_kb, baseline))
    return rows


def socks_connect(proxy_port, target_port):
    sock = socket.create_connection(("127.0.0.1", proxy_port))
    sock.sendall(b"\x05\x01\x00")
    sock.recv(2)
    sock.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
    if sock.recv(10)[1] != 0:
        raise RuntimeError("CONNECT refused")
    return sock


def idle_connection(proxy_port, target_port):
    """A connection through the proxy that has carried a request and its answer."""
    sock = socks_connect(proxy_port, target_port)
    sock.sendall(b"hello")
    got = 0
    while got < len(GREETING):
        piece = sock.recv(65536)
        if not piece:
            raise RuntimeError("the connection ended before its answer")
        got += len(piece)
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("core")
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--idle", type=int, default=1000)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    kinds = ["ss aes-128-gcm", "ss chacha20-ietf-poly1305", "trojan", "vmess", "vmess+tls",
             "vless", "vless+tls"]
    with tempfile.TemporaryDirectory() as folder, open(f"{folder}/servers.log", "w") as log:
        certificate(folder)
        rows = throughput(os.path.abspath(args.core), kinds, args.megabytes, folder, log)
        memory = idle_memory(os.path.abspath(args.core), kinds, args.idle, folder, log)
    floor = rows[0][1]
    print(f"{args.megabytes} MB through the core's mixed port and each node type's server")
    print(f"{'path':28} {'MB/s':>8} {'x floor':>8} {'CPU s/GB':>9} {'ss-local':>9} {'x ss-local':>10}")
    for name, speed, cpu, baseline in rows:
        line = f"{name:28} {speed:8.0f} {speed / floor:8.2f}"
        if cpu is not None:
            line += f" {cpu:9.2f}"
        if baseline:
            line += f" {baseline:9.0f} {speed / baseline:10.2f}  (goal >= 0.80)"
        print(line)
    print(f"\n{args.idle} idle proxied connections, the core's memory per connection (goal <= 16 KB),")
    print("next to ss-local's (Shadowsocks) or a bare TLS client's idle connections to the same server")
    print(f"{'path':28} {'KB':>8} {'baseline':>18} {'ratio':>6}")
    for name, core_kb, baseline in memory:
        line = f"{name:28} {core_kb:8.1f}"
        if baseline is not None:
            what, kb = baseline
            line += f" {what:>9} {kb:8.1f} {core_kb / max(kb, 0.1):6.2f}"
        print(line)

if __name__ == "__main__":
    sys.exit(main())
