"""Proxy nodes that really carry traffic: one per proxy that a served profile names, on loopback,
counting the connections and bytes it carries. SOCKS5 and HTTP nodes are small proxies of our own;
ss, trojan, vmess and vless nodes are a plain TCP relay in front of Debian's server (servers.py).

The world's own nodes only connect to this machine: loopback addresses, and the world's own host
names (which all stand for 127.0.0.1). Anything else is refused, so a test or the demo never sends
traffic outside. Debian's servers go where their clients ask; the profiles send them only the world's
names, which their /etc/hosts maps to 127.0.0.1.
"""

import base64
import hmac
import ipaddress
import os
import re
import selectors
import socket
import socketserver
import struct
import threading

from servers import SERVER_KINDS, Server, ServerError, write_hosts

HANDSHAKE_TIMEOUT = 10
CONNECT_TIMEOUT = 5
MAX_HEAD = 16 * 1024
BUFFER = 64 * 1024
NODE_MODES = ("normal", "refuse")
NODE_KINDS = ("socks5", "http", *SERVER_KINDS)

# SOCKS5 reply codes (RFC 1928) and methods.
SOCKS_OK, SOCKS_FAILURE, SOCKS_NOT_ALLOWED, SOCKS_REFUSED = 0x00, 0x01, 0x02, 0x05
SOCKS_BAD_COMMAND, SOCKS_BAD_ADDRESS = 0x07, 0x08
NO_AUTH, USER_PASS, NO_METHOD = 0x00, 0x02, 0xFF


class NodeError(ValueError):
    pass


# Profiles -------------------------------------------------------------------------------------

_TOP_KEY = re.compile(r"^[A-Za-z][\w-]*:")
_ITEM_FIELD = re.compile(r"^(\s*-?\s*)([\w-]+):\s*(.*?)\s*$")


def _unquote(value):
    if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
        return value[1:-1]
    return value


def _proxy_blocks(lines):
    """[(first line index, end index)] of each item of the top-level `proxies:` list (block style)."""
    blocks, inside, start = [], False, None
    for i, line in enumerate(lines):
        if _TOP_KEY.match(line):
            if start is not None:
                blocks.append((start, i))
                start = None
            inside = line.startswith("proxies:")
            continue
        if inside and line.lstrip().startswith("- "):
            if start is not None:
                blocks.append((start, i))
            start = i
    if start is not None:
        blocks.append((start, len(lines)))
    return blocks


def _fields(lines, block):
    """{key: (line index, value)} of one proxy item."""
    fields = {}
    for i in range(*block):
        match = _ITEM_FIELD.match(lines[i])
        if match and not lines[i].lstrip().startswith("#"):
            fields[match.group(2)] = (i, _unquote(match.group(3)))
    return fields


def profile_proxies(text):
    """The proxies of the kinds the world serves that a profile names: [{field: value}], each with
    `name`, `type`, `username` and `password` (None when absent). Nested fields (such as ws-opts'
    `path`) appear by their own key."""
    lines = text.split("\n")
    proxies = []
    for block in _proxy_blocks(lines):
        fields = {key: value for key, (_, value) in _fields(lines, block).items()}
        if fields.get("type") in NODE_KINDS and "name" in fields:
            proxies.append({"username": None, "password": None, **fields})
    return proxies


def point_profile_at(text, ports):
    """The profile with each named proxy's `server` and `port` replaced by 127.0.0.1 and its node's port."""
    lines = text.split("\n")
    for block in _proxy_blocks(lines):
        fields = _fields(lines, block)
        name = fields.get("name", (0, None))[1]
        if name not in ports:
            continue
        for key, value in (("server", "127.0.0.1"), ("port", str(ports[name]))):
            if key in fields:
                index = fields[key][0]
                prefix = _ITEM_FIELD.match(lines[index]).group(1)
                lines[index] = f"{prefix}{key}: {value}"
    return "\n".join(lines)


# Relaying -------------------------------------------------------------------------------------

class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.connections = self.bytes_up = self.bytes_down = 0

    def add(self, connections=0, up=0, down=0):
        with self.lock:
            self.connections += connections
            self.bytes_up += up
            self.bytes_down += down

    def snapshot(self):
        with self.lock:
            return {"connections": self.connections, "bytes_up": self.bytes_up, "bytes_down": self.bytes_down}


def relay(client, target, counters, stopping):
    """Copies both ways until both sides have closed (a half close is passed on), counting bytes."""
    client.settimeout(None)
    target.settimeout(None)
    peers = {client: (target, "up"), target: (client, "down")}
    open_reads = {client, target}
    with selectors.DefaultSelector() as selector:
        for sock in open_reads:
            selector.register(sock, selectors.EVENT_READ)
        while open_reads and not stopping.is_set():
            for key, _ in selector.select(0.5):
                source = key.fileobj
                other, direction = peers[source]
                try:
                    data = source.recv(BUFFER)
                    if data:
                        other.sendall(data)
                        counters.add(up=len(data)) if direction == "up" else counters.add(down=len(data))
                        continue
                    other.shutdown(socket.SHUT_WR)
                except OSError:
                    return  # a reset on either side ends the whole relay
                selector.unregister(source)
                open_reads.discard(source)


class UdpRelay:
    """Datagrams on a loopback UDP port passed to a server's UDP port and back, counting their bytes.

    Each client address gets a socket of its own towards the server, so answers find their way back;
    at most MAX_UDP_PEERS of them, the oldest forgotten first."""

    MAX_UDP_PEERS = 256

    def __init__(self, port, server_port, counters, stopping):
        self.server_port, self.counters, self.stopping = server_port, counters, stopping
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", port))
        self.peers = {}  # client address -> socket towards the server
        self._thread = threading.Thread(target=self._serve, name=f"udp-{port}")

    def start(self):
        self._thread.start()

    def stop(self):
        self.stopping.set()
        if self._thread.is_alive():
            self._thread.join()
        for sock in [self.socket, *self.peers.values()]:
            sock.close()

    def _serve(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.socket, selectors.EVENT_READ)
            while not self.stopping.is_set():
                for key, _ in selector.select(0.5):
                    try:
                        self._forward(key, selector)
                    except OSError:
                        pass  # a lost datagram, as UDP allows

    def _forward(self, key, selector):
        if key.fileobj is self.socket:
            data, client = self.socket.recvfrom(BUFFER)
            self._peer(client, selector).send(data)
            self.counters.add(up=len(data))
        else:
            data = key.fileobj.recv(BUFFER)
            self.socket.sendto(data, key.data)
            self.counters.add(down=len(data))

    def _peer(self, client, selector):
        if client not in self.peers:
            if len(self.peers) >= self.MAX_UDP_PEERS:
                oldest = next(iter(self.peers))
                selector.unregister(self.peers[oldest])
                self.peers.pop(oldest).close()
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.connect(("127.0.0.1", self.server_port))
            selector.register(peer, selectors.EVENT_READ, client)
            self.peers[client] = peer
        return self.peers[client]


def _recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the client closed during the handshake")
        data += chunk
    return data


def _recv_head(sock):
    """An HTTP request head (up to the blank line) and whatever followed it in the same reads."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            raise ConnectionError("request head too long")
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the client closed during the request head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


class _Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.server.node.track(self.request, True)

    def finish(self):
        self.server.node.track(self.request, False)

    def handle(self):
        node = self.server.node
        self.request.settimeout(HANDSHAKE_TIMEOUT)
        try:
            target, first_bytes = node.handshake(self.request)
        except (OSError, ConnectionError, ValueError):
            return
        if target is None:
            return
        with target:
            node.counters.add(connections=1)
            try:
                if first_bytes:
                    target.sendall(first_bytes)
                    node.counters.add(up=len(first_bytes))
            except OSError:
                return
            relay(self.request, target, node.counters, node.stopping)


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True


class Node:
    """One proxy: `kind` "socks5" or "http", with a user name and password when given.

    `resolve(host)` gives the address to connect to for a target, or None to refuse it; `on_connect(name,
    host, port)`, when given, hears of every target the node connects to. It listens on a free loopback
    port unless `address` names another."""

    def __init__(self, name, kind, username, password, resolve, log, address=("127.0.0.1", 0), on_connect=None,
                 server=None):
        self.name, self.kind, self.server = name, kind, server
        self.username, self.password = username, password
        self.resolve, self.log, self.on_connect = resolve, log, on_connect
        self.counters = Counters()
        self.mode = "normal"
        self.stopping = threading.Event()
        self._server = _Server(address, _Handler, bind_and_activate=True)
        self._server.node = self
        self.port = self._server.server_address[1]
        self._thread = None
        self._open = set()
        self._open_lock = threading.Lock()
        # ss carries UDP in datagrams of its own: they reach the same port number over UDP.
        self._udp = UdpRelay(self.port, server.port, self.counters, self.stopping) if server and server.udp else None

    def track(self, sock, add):
        with self._open_lock:
            (self._open.add if add else self._open.discard)(sock)

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=f"node-{self.port}")
        self._thread.start()
        if self._udp:
            self._udp.start()

    def stop(self):
        self.stopping.set()
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
        with self._open_lock:
            for sock in self._open:  # ends handshakes still waiting for their client
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._server.server_close()
        if self._udp:
            self._udp.stop()
        if self.server is not None:
            self.server.stop()

    def describe(self):
        return {"type": self.kind, "port": self.port, "mode": self.mode, **self.counters.snapshot()}

    def _credentials_ok(self, username, password):
        return (hmac.compare_digest(username.encode("utf-8"), (self.username or "").encode("utf-8"))
                and hmac.compare_digest(password.encode("utf-8"), (self.password or "").encode("utf-8")))

    def _connect(self, host, port):
        """(socket, None) or (None, SOCKS reply code) for a target."""
        if self.mode == "refuse":
            return None, SOCKS_REFUSED
        address = self.resolve(host)
        if address is None or not 0 < port < 65536:
            self.log(f"node {self.name}: refused target {host}:{port}")
            return None, SOCKS_NOT_ALLOWED
        try:
            target = socket.create_connection((address, port), CONNECT_TIMEOUT)
        except ConnectionRefusedError:
            return None, SOCKS_REFUSED
        except OSError:
            return None, SOCKS_FAILURE
        if self.on_connect:
            self.on_connect(self.name, host, port)
        return target, None

    def handshake(self, sock):
        """(connection to the target or None, bytes to send it first) for a new client."""
        if self.server is not None:
            return self.server_handshake(sock)
        return (self.socks_handshake if self.kind == "socks5" else self.http_handshake)(sock)

    def server_handshake(self, _sock):
        """A relay to the node's server: the protocol is the server's business, the counting ours."""
        if self.mode == "refuse":
            return None, b""  # the client sees its connection closed
        try:
            return socket.create_connection(("127.0.0.1", self.server.port), CONNECT_TIMEOUT), b""
        except OSError:
            return None, b""

    # SOCKS5 -----------------------------------------------------------------------------------

    def socks_handshake(self, sock):
        version, count = _recv_exactly(sock, 2)
        methods = _recv_exactly(sock, count)
        if version != 5:
            return None, b""
        wanted = USER_PASS if self.username is not None else NO_AUTH
        if wanted not in methods:
            sock.sendall(bytes([5, NO_METHOD]))
            return None, b""
        sock.sendall(bytes([5, wanted]))
        if wanted == USER_PASS and not self._socks_login(sock):
            return None, b""
        _, command, _, kind = _recv_exactly(sock, 4)
        host = self._socks_address(sock, kind)
        port = struct.unpack("!H", _recv_exactly(sock, 2))[0]
        if host is None:
            return self._socks_reply(sock, SOCKS_BAD_ADDRESS), b""
        if command != 1:  # CONNECT only
            return self._socks_reply(sock, SOCKS_BAD_COMMAND), b""
        target, failure = self._connect(host, port)
        self._socks_reply(sock, SOCKS_OK if target else failure)
        return target, b""

    def _socks_login(self, sock):
        _version, length = _recv_exactly(sock, 2)
        username = _recv_exactly(sock, length).decode("utf-8", "replace")
        password = _recv_exactly(sock, _recv_exactly(sock, 1)[0]).decode("utf-8", "replace")
        ok = self._credentials_ok(username, password)
        sock.sendall(bytes([1, 0 if ok else 1]))
        return ok

    @staticmethod
    def _socks_address(sock, kind):
        if kind == 1:
            return socket.inet_ntop(socket.AF_INET, _recv_exactly(sock, 4))
        if kind == 4:
            return socket.inet_ntop(socket.AF_INET6, _recv_exactly(sock, 16))
        if kind == 3:
            return _recv_exactly(sock, _recv_exactly(sock, 1)[0]).decode("ascii", "replace")
        return None

    @staticmethod
    def _socks_reply(sock, code):
        sock.sendall(bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0]))

    # HTTP -------------------------------------------------------------------------------------

    def http_handshake(self, sock):
        head, rest = _recv_head(sock)
        request_line, *header_lines = head.split("\r\n")
        method, target, version = (request_line.split(" ") + ["", "", ""])[:3]
        headers = [line for line in header_lines if line]
        if self.username is not None and not self._http_login(headers):
            sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"node\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return None, b""
        if method == "CONNECT":
            host, port = _split_host_port(target, 443)
            connection, failure = self._connect(host, port)
            if connection is None:
                return self._http_refusal(sock, failure), b""
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            return connection, rest
        match = re.match(r"^http://([^/]+)(/.*)?$", target)
        if not match:
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return None, b""
        host, port = _split_host_port(match.group(1), 80)
        connection, failure = self._connect(host, port)
        if connection is None:
            return self._http_refusal(sock, failure), b""
        # One request per connection: the origin closes after answering, which ends the relay.
        kept = [line for line in headers
                if line.split(":")[0].strip().lower() not in ("proxy-authorization", "proxy-connection", "connection")]
        forwarded = "\r\n".join([f"{method} {match.group(2) or '/'} {version}", *kept, "Connection: close", "", ""])
        return connection, forwarded.encode("latin-1") + rest

    def _http_login(self, headers):
        for line in headers:
            name, _, value = line.partition(":")
            scheme, _, encoded = value.strip().partition(" ")
            if name.strip().lower() == "proxy-authorization" and scheme.lower() == "basic":
                try:
                    username, _, password = base64.b64decode(encoded.strip()).decode("utf-8").partition(":")
                except ValueError:
                    return False
                return self._credentials_ok(username, password)
        return False

    @staticmethod
    def _http_refusal(sock, failure):
        status = "403 Forbidden" if failure == SOCKS_NOT_ALLOWED else "502 Bad Gateway"
        sock.sendall(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        return None


def _split_host_port(value, default_port):
    if value.startswith("["):
        host, _, port = value[1:].partition("]")
        port = port.lstrip(":")
    else:
        host, _, port = value.rpartition(":") if value.count(":") == 1 else (value, "", "")
    try:
        return host, int(port) if port else default_port
    except ValueError:
        return host, -1


# The set of nodes -----------------------------------------------------------------------------

class Nodes:
    """Every node of the world, one per proxy name; `local_names` are host names that stand for 127.0.0.1."""

    def __init__(self, local_names, log, state_dir=None):
        self.local_names = {name.lower().rstrip(".") for name in local_names} | {"localhost"}
        self.log = log
        self.state_dir = state_dir  # where the servers' configs, certificates and logs go
        self.lock = threading.Lock()
        self.nodes = {}
        self.running = False

    def resolve(self, host):
        """The address a node connects to for `host`, or None when it is not on this machine."""
        try:
            address = ipaddress.ip_address(host)
            return str(address) if address.is_loopback else None
        except ValueError:
            return "127.0.0.1" if host.lower().rstrip(".") in self.local_names else None

    def add_profile(self, text):
        """Makes (and starts, once running) a node for each proxy of a kind the world serves."""
        for proxy in profile_proxies(text):
            with self.lock:
                known = self.nodes.get(proxy["name"])
                if known is not None:
                    if known.kind != proxy["type"]:
                        raise NodeError(f"proxy {proxy['name']!r} is both {known.kind} and {proxy['type']}")
                    continue
                node = self._node_for(proxy)
                self.nodes[proxy["name"]] = node
                if self.running:
                    node.start()

    def _node_for(self, proxy):
        server = self._server_for(proxy)
        try:
            return Node(proxy["name"], proxy["type"], proxy["username"], proxy["password"], self.resolve, self.log,
                        server=server)
        except OSError as error:
            if server is not None:
                server.stop()
            raise NodeError(f"node {proxy['name']!r}: {error}") from None

    def _server_for(self, proxy):
        """Debian's server for an ss/trojan/vmess/vless proxy (started and listening), else None."""
        if proxy["type"] not in SERVER_KINDS:
            return None
        stem = f"node-{len(self.nodes) + 1}-{proxy['type']}"
        hosts_file = os.path.join(self.state_dir, "node-hosts")
        try:
            write_hosts(hosts_file, self.local_names)
            return Server(proxy, self.state_dir, stem, hosts_file)
        except (ServerError, OSError, RuntimeError) as error:
            raise NodeError(str(error)) from None

    def profile_for_client(self, text):
        with self.lock:
            ports = {name: node.port for name, node in self.nodes.items()}
        return point_profile_at(text, ports)

    def describe(self):
        with self.lock:
            return {name: node.describe() for name, node in self.nodes.items()}

    def reset(self):
        with self.lock:
            for node in self.nodes.values():
                with node.counters.lock:
                    node.counters.reset()

    def set_mode(self, name, mode):
        if mode not in NODE_MODES:
            raise NodeError(f"node mode must be one of {', '.join(NODE_MODES)}")
        with self.lock:
            if name not in self.nodes:
                return False
            self.nodes[name].mode = mode
            return True

    def ports(self):
        with self.lock:
            return {name: node.port for name, node in self.nodes.items()}

    def start(self):
        with self.lock:
            self.running = True
            for node in self.nodes.values():
                node.start()

    def stop(self):
        with self.lock:
            self.running = False
            nodes = list(self.nodes.values())
        for node in nodes:
            node.stop()
