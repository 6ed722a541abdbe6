"""Debian's own proxy servers behind the world's nodes of the kinds it does not speak itself.

A served profile's ss, trojan, vmess or vless proxy gets the matching server (shadowsocks-libev's
`ss-server`, `trojan`, `v2ray`) as a child process on a free loopback port, configured from the
proxy's own fields, so clients are checked against implementations nobody here wrote.

The servers resolve target names themselves. Each runs in a mount namespace of its own whose
/etc/hosts maps the world's host names to 127.0.0.1, so a client asking a node for the origin by
name reaches the world's origin, as through the world's own nodes.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time

import certs

SERVER_KINDS = ("ss", "trojan", "vmess", "vless")
START_TIMEOUT = 10
STOP_TIMEOUT = 5


class ServerError(RuntimeError):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _tls_names(proxy):
    """The names a TLS node's certificate must carry: the name the client asks for, then the rest."""
    asked = proxy.get("sni") or proxy.get("servername") or proxy.get("server") or "localhost"
    return list(dict.fromkeys([asked, proxy.get("server") or "localhost", "localhost", "127.0.0.1"]))


def _ss_config(proxy, port, _cert):
    return ["/usr/bin/ss-server", "-c"], {
        "server": "127.0.0.1", "server_port": port, "password": proxy.get("password", ""),
        "method": proxy.get("cipher", ""), "mode": "tcp_and_udp" if proxy.get("udp") == "true" else "tcp_only"}


def _trojan_config(proxy, port, cert):
    # A wrong password gets trojan's fallback, where nobody listens, so the server closes the connection.
    return ["/usr/bin/trojan", "-c"], {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": free_port(), "password": [proxy.get("password", "")],
        "log_level": 2, "ssl": {"cert": cert[0], "key": cert[1], "alpn": ["http/1.1"]}}


def _v2ray_stream(proxy, cert):
    stream = {"network": "ws" if proxy.get("network") == "ws" else "tcp"}
    if stream["network"] == "ws":
        stream["wsSettings"] = {"path": proxy.get("path", "/")}  # from the proxy's ws-opts
    if cert:
        stream["security"] = "tls"
        stream["tlsSettings"] = {"certificates": [{"certificateFile": cert[0], "keyFile": cert[1]}]}
    return stream


def _v2ray_config(proxy, port, cert):
    client = {"id": proxy.get("uuid", "")}
    settings = {"clients": [client], "decryption": "none"} if proxy["type"] == "vless" else {
        "clients": [{**client, "alterId": 0}]}
    return ["/usr/bin/v2ray", "-config"], {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": proxy["type"], "settings": settings,
                      "streamSettings": _v2ray_stream(proxy, cert)}],
        "outbounds": [{"protocol": "freedom"}]}


CONFIGS = {"ss": _ss_config, "trojan": _trojan_config, "vmess": _v2ray_config, "vless": _v2ray_config}


def _uses_tls(proxy):
    return proxy["type"] == "trojan" or (proxy["type"] in ("vmess", "vless") and proxy.get("tls") == "true")


def write_hosts(path, names):
    """The /etc/hosts the servers see: the machine's own names and the world's, all on loopback."""
    with open(path, "w", encoding="utf-8") as hosts:
        hosts.write("127.0.0.1 localhost\n::1 localhost\n")
        hosts.writelines(f"127.0.0.1 {name}\n" for name in sorted(names))


def _with_hosts(command, hosts_file):
    """`command` run with `hosts_file` as its /etc/hosts (a private mount; nothing else changes)."""
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file, *command]


def _end_with_the_world():
    """Run in the child: the kernel kills it when the thread that started it ends, so a world that
    dies without cleaning up (SIGKILL, a crash) leaves no server behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _death_signal():
    # Only for servers the main thread starts (those of the scenario): a server added later through
    # the control port is started by a request's thread, whose end must not end the server.
    return _end_with_the_world if threading.current_thread() is threading.main_thread() else None


class Server:
    """One server process for one proxy; its files are `<stem>.*` in `directory` (the world's state)."""

    def __init__(self, proxy, directory, stem, hosts_file):
        self.name = proxy["name"]
        self.port = free_port()
        self.udp = proxy["type"] == "ss" and proxy.get("udp") == "true"  # the others carry UDP inside TCP
        cert = certs.make_server_certificate(directory, stem, _tls_names(proxy)) if _uses_tls(proxy) else None
        command, config = CONFIGS[proxy["type"]](proxy, self.port, cert)
        self.program = os.path.basename(command[0])
        config_path = os.path.join(directory, f"{stem}.json")
        old_umask = os.umask(0o077)  # the config holds the node's password
        try:
            with open(config_path, "w", encoding="utf-8") as file:
                json.dump(config, file)
        finally:
            os.umask(old_umask)
        self.log_path = os.path.join(directory, f"{stem}.log")
        self._lock = threading.Lock()
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(_with_hosts([*command, config_path], hosts_file),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, preexec_fn=_death_signal())
        self._wait_until_listening()

    def _wait_until_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.stop()
                raise ServerError(f"node {self.name!r}: {self.program} "
                                  f"exited with {self.process.returncode}: {self._output()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise ServerError(f"node {self.name!r}: {self.program} did not listen on "
                          f"port {self.port} within {START_TIMEOUT} s: {self._output()}")

    def _output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read().strip()[-2000:] or "(no output)"

    def stop(self):
        """Ends the server (its whole process group: v2ray and trojan start no helpers, but be sure)."""
        with self._lock:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGTERM)
                try:
                    self.process.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    os.killpg(self.process.pid, signal.SIGKILL)
                    self.process.wait()
