"""A threaded HTTP/1.1 server on loopback whose application is a plain function Request -> Response.

TLS is done per connection on the connection's own thread, so a client that stalls in the
handshake blocks nobody. Every open connection is tracked so that stop() ends them all and
joins every thread.
"""

import http.server
import json
import re
import socket
import socketserver
import ssl
import struct
import threading
import urllib.parse

MAX_BODY = 16 * 1024 * 1024
HANDSHAKE_TIMEOUT = 10
IDLE_TIMEOUT = 60
_QUERY = re.compile(r"\?[^\s'\"]*")  # query strings carry passwords and tokens: never logged


def host_of(header):
    """The host name of a Host header value, lower case, without port or trailing dot."""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:header.find("]")] if "]" in header else header
    if header.count(":") == 1:
        header = header.split(":")[0]
    return header.rstrip(".")


class Request:
    def __init__(self, method, target, headers, body, tls):
        parts = urllib.parse.urlsplit(target)
        self.method = method
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.tls = tls
        self.host = host_of(headers.get("Host", ""))

    def arg(self, name):
        values = self.query.get(name)
        return values[0] if values else None


class Response:
    """An answer; `action` "dead" never answers, "refuse" drops the connection without an answer."""

    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8", headers=None, action=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = {"Content-Type": content_type, **(headers or {})}
        self.action = action


def loads_json(text):
    """json.loads whose only failure is ValueError, also for absurdly deep nesting."""
    try:
        return json.loads(text)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


def json_response(obj, status=200, headers=None):
    body = json.dumps(obj, ensure_ascii=False, indent=None).encode("utf-8")
    return Response(status, body, "application/json; charset=utf-8", headers)


def error_response(status, message):
    return json_response({"error": message}, status)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def _dispatch(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._send(error_response(411, "send the body with Content-Length"))
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            return self._send(error_response(413 if length > MAX_BODY else 400, "bad Content-Length"))
        body = self.rfile.read(length)
        request = Request(self.command, self.path, self.headers, body, self.server.tls is not None)
        try:
            response = self.server.app(request)
        except Exception as error:  # a fault of ours answers 500; the server goes on
            self.server.log(f"handler error on {self.command} {request.path}: {error!r}")
            response = error_response(500, "internal error")
        self._send(response)

    def _send(self, response):
        if response.action in ("dead", "refuse"):
            if response.action == "dead":
                self.server.stopping.wait()
            self.close_connection = True
            return
        self.send_response(response.status)
        for name, value in response.headers.items():
            for one in value if isinstance(value, list) else [value]:  # a list: the header repeated
                self.send_header(name, one)
        self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(response.body)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _dispatch

    def version_string(self):
        return "world"

    def log_request(self, code="-", size="-"):
        # Without the query string: it carries passwords and tokens.
        path = urllib.parse.urlsplit(getattr(self, "path", "")).path
        headers = getattr(self, "headers", None)
        host = headers.get("Host", "") if headers else ""
        self.server.log(f"{self.server.name} {self.command} {host} {path} {code}")

    def log_message(self, format, *args):
        self.server.log(f"{self.server.name} {_QUERY.sub('?...', format % args)}")


def _reset(sock):
    """Closes with a TCP reset, so the peer sees its connection refused at once."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """One port on 127.0.0.1. `refuse()` is asked for every new connection (reset when true)."""

    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True

    def __init__(self, name, port, app, stopping, log, tls=None, refuse=lambda: False):
        super().__init__(("127.0.0.1", port), _Handler)
        self.name = name
        self.app = app
        self.stopping = stopping
        self.log = log
        self.tls = tls
        self.refuse = refuse
        self.port = self.server_address[1]
        self._open = set()
        self._open_lock = threading.Lock()
        self._thread = None

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # without the reverse lookup of HTTPServer
        self.server_name, self.server_port = self.server_address[:2]

    def _track(self, sock, add):
        with self._open_lock:
            (self._open.add if add else self._open.discard)(sock)

    def finish_request(self, request, client_address):
        if self.refuse():
            _reset(request)
            return
        self._track(request, True)
        try:
            if self.tls is not None:
                # Wrapping takes the descriptor from the plain socket: track the TLS one before
                # the handshake, so that stop() can end a client that never says hello.
                request.settimeout(HANDSHAKE_TIMEOUT)
                self._track(request, False)
                request = self.tls.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
                self._track(request, True)
                request.do_handshake()
            self.RequestHandlerClass(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass  # the peer went away or failed the handshake
        finally:
            self._track(request, False)
            request.close()

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=f"listener-{self.name}")
        self._thread.start()

    def stop(self):
        """Stops accepting, ends open connections and joins every thread of this listener."""
        self.shutdown()
        self._thread.join()
        with self._open_lock:
            for sock in list(self._open):
                try:
                    socket.socket.shutdown(sock, socket.SHUT_RDWR)
                except OSError:
                    pass
        self.server_close()


def tls_context(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    context.set_alpn_protocols(["http/1.1"])
    return context
