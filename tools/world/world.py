#!/usr/bin/env python3
"""The simulated outside world of the Nuvrel Network client, served on loopback from one scenario.

    python3 tools/world/world.py --scenario FILE --state-dir DIR

Prints one JSON line when every listener accepts connections, serves until SIGTERM or SIGINT,
then exits 0. See README.md for the scenario format, the settings file and the control port.
"""

import argparse
import hmac
import json
import os
import secrets
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402 - after the path set-up above
import releases as release_packages  # noqa: E402
import scenario as scenarios  # noqa: E402
from control import serve_control  # noqa: E402
from doh import DOH_PATH, Zone, serve_upstream  # noqa: E402
from httpd import Listener, Response, error_response, tls_context  # noqa: E402
from nodes import NodeError, Nodes  # noqa: E402
from provider import host_mode_response, serve_host  # noqa: E402
from sink import Sink  # noqa: E402


MAX_ORIGIN_BYTES = 256 * 1024 * 1024


class World:
    """Everything the handlers share; mutable parts change only under `lock`."""

    def __init__(self, scenario, state_dir, stopping=None):
        self.scenario = scenario
        self.state_dir = state_dir
        self.lock = threading.RLock()
        self.stopping = stopping or threading.Event()
        self.roles = scenarios.host_roles(scenario)
        self.hosts = {name: {"mode": "normal", "delay_ms": 0} for name in self.roles}
        self.upstreams = scenario["doh_upstreams"]
        self.nodes = Nodes([*self.roles, scenario["origin_host"]], self.log, state_dir)
        self.accounts = {}
        try:
            for account in scenario["accounts"]:
                self.add_account(account)
        except NodeError:
            self.nodes.stop()  # the servers of the nodes made so far end with the failed start
            raise
        self.tokens = {}
        self.sink = Sink(os.path.join(state_dir, "sink"), scenario["sentry"]["project"], scenario["sentry"]["key"])
        self.sink.clear()  # a state directory holds one run: no events of an earlier one
        self.https_port = None
        self.zone = None
        self.signer = release_packages.Signer(state_dir)
        self.packages = {}  # release package name -> bytes
        self._log_lock = threading.Lock()
        self._log_file = open(os.path.join(state_dir, "world.log"), "w", encoding="utf-8")

    def set_releases(self, releases):
        """Replaces the feed's releases, making and signing their packages."""
        base_url = f"https://{self.scenario['update_host']}:{self.https_port}"
        prepared, files = release_packages.prepare(releases, self.signer, base_url)
        with self.lock:
            self.scenario["releases"], self.packages = prepared, files
        return prepared

    def log(self, line):
        with self._log_lock:
            self._log_file.write(line + "\n")
            self._log_file.flush()

    def close(self):
        self._log_file.close()

    # Provider state ---------------------------------------------------------------------------

    def add_account(self, account):
        for product in account["products"]:
            self.nodes.add_profile(product["profile"])
        with self.lock:
            self.accounts[account["login"].lower()] = account

    def find_account(self, login):
        with self.lock:
            return self.accounts.get(login.lower())

    @staticmethod
    def password_matches(account, password):
        return hmac.compare_digest(account["password"].encode("utf-8"), password.encode("utf-8"))

    def find_product(self, token):
        with self.lock:
            for account in self.accounts.values():
                for product in account["products"]:
                    if product["token"] == token:
                        return account, product
        return None

    def profile_url(self, product):
        host = self.scenario["api_hosts"][0]["name"]
        return f"https://{host}:{self.https_port}/link/{product['token']}?clash=1"

    def issue_token(self, login):
        token = secrets.token_hex(16)
        with self.lock:
            self.tokens[token] = login
        return token

    def token_login(self, token):
        with self.lock:
            return self.tokens.get(token)

    # Behaviour --------------------------------------------------------------------------------

    def upstream_mode(self, name):
        return self._take_mode(self.upstreams, name)

    def host_mode(self, host):
        return self._take_mode(self.hosts, host)

    def _take_mode(self, table, name):
        """The (mode, delay) of one request: the first "after" requests are served normally."""
        with self.lock:
            entry = table[name]
            if entry.get("after", 0) > 0:
                entry["after"] -= 1
                return "normal", entry["delay_ms"]
            return entry["mode"], entry["delay_ms"]

    def describe(self):
        with self.lock:
            return {"hosts": {name: dict(mode) for name, mode in self.hosts.items()},
                    "upstreams": {name: dict(mode) for name, mode in self.upstreams.items()},
                    "accounts": sorted(account["login"] for account in self.accounts.values())}

    def serve_origin(self, request):
        """A plain web server "on the internet", reached through the nodes by its host name."""
        if request.path == "/":
            return Response(200, "<!doctype html><title>Origin</title><p>Hello from the origin.</p>\n",
                            "text/html; charset=utf-8")
        if request.path.startswith("/bytes/") and request.path[len("/bytes/"):].isdigit():
            count = int(request.path[len("/bytes/"):])
            if count > MAX_ORIGIN_BYTES:
                return error_response(413, f"at most {MAX_ORIGIN_BYTES} bytes")
            return Response(200, bytes(count), "application/octet-stream")
        return error_response(404, "not found")

    def serve_web(self, request):
        """The HTTPS and HTTP ports: the sink on any host, else the virtual host named by Host."""
        response = self.sink.serve(request)
        if response is not None:
            return response
        roles = self.roles.get(request.host)
        if roles is None:
            return error_response(421, f"no such host {request.host!r}")
        mode, delay_ms = self.host_mode(request.host)
        if self.stopping.wait(delay_ms / 1000):
            return Response(action="refuse")
        return host_mode_response(mode) or serve_host(self, roles, request)


def settings_for(world, listeners, ca_file):
    """The app's settings override: every outside address pointing into this world."""
    scenario, port = world.scenario, world.https_port
    with_port = lambda host: f"{host}:{port}"  # noqa: E731
    return {
        "sentry_dsn": sentry_dsn(scenario, "https", port),
        "provider_domain": scenario["provider_domain"],
        "fallback_endpoints": [with_port(host) for host in scenario["fallback_hosts"]],
        "metadata_host": with_port(scenario["metadata_host"]),
        "update_host": with_port(scenario["update_host"]),
        "doh_upstreams": [upstream_url(listeners[f"doh-{name}"]) for name in scenario["doh_upstreams"]],
        "trace_hosts": [with_port(host) for host in scenario["trace_hosts"]],
        "help_host": with_port(scenario["help_host"]),
        "timestamp_host": scenario["timestamp_host"],
        "delay_test_host": with_port(scenario["delay_test_host"]),
        "extra_ca_file": os.path.abspath(ca_file),
        "update_public_key": world.signer.public_key("world"),
        **({"demo_account": scenario["demo_account"]} if scenario["demo_account"] else {}),
    }


def sentry_dsn(scenario, scheme, port):
    return f"{scheme}://{scenario['sentry']['key']}@127.0.0.1:{port}/{scenario['sentry']['project']}"


def upstream_url(listener):
    return f"https://127.0.0.1:{listener.port}{DOH_PATH}"


def build_listeners(world, args, tls):
    listeners = {
        "https": Listener("https", args.https_port, world.serve_web, world.stopping, world.log, tls),
        "http": Listener("http", args.http_port, world.serve_web, world.stopping, world.log),
        "control": Listener("control", args.control_port, lambda request: serve_control(world, request),
                            world.stopping, world.log),
    }
    listeners["origin"] = Listener("origin", 0, world.serve_origin, world.stopping, world.log)
    for name in world.upstreams:
        listeners[f"doh-{name}"] = Listener(
            f"doh-{name}", 0, lambda request, name=name: serve_upstream(world, name, request), world.stopping,
            world.log, tls, refuse=lambda name=name: world.upstream_mode(name)[0] == "refuse")
    return listeners


def write_json(path, obj):
    with open(path + ".tmp", "w", encoding="utf-8") as file:
        json.dump(obj, file, indent=2, ensure_ascii=False)
        file.write("\n")
    os.replace(path + ".tmp", path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Serve the simulated outside world on loopback.")
    parser.add_argument("--scenario", required=True, help="scenario JSON file")
    parser.add_argument("--state-dir", required=True, help="directory for the CA, settings.json, sink and log")
    for name in ("https", "http", "control"):
        parser.add_argument(f"--{name}-port", type=int, default=0, help=f"{name} port on 127.0.0.1 (0: any free)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    # A signal while the nodes' servers start must still end them: the handlers come first.
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())
    try:
        scenario = scenarios.load(args.scenario)
        state_dir = os.path.abspath(args.state_dir)
        os.makedirs(state_dir, exist_ok=True)
        paths = certs.make_certificates(state_dir, scenarios.host_roles(scenario))
        world = World(scenario, state_dir, stopping)
    except (scenarios.ScenarioError, NodeError, OSError, RuntimeError) as error:
        print(f"world: {error}", file=sys.stderr)
        return 2
    try:
        return serve(world, args, paths)
    finally:
        world.nodes.stop()  # the nodes' server processes never outlive the world, however it ends


def serve(world, args, paths):
    """Starts every listener, prints the ready line and serves until a signal; 0, or 2 on a bad start."""
    scenario, state_dir = world.scenario, world.state_dir
    try:
        listeners = build_listeners(world, args, tls_context(paths["server.pem"], paths["server.key"]))
    except (OSError, RuntimeError) as error:
        print(f"world: {error}", file=sys.stderr)
        return 2

    world.https_port = listeners["https"].port
    try:
        world.set_releases(scenario["releases"])
    except release_packages.ReleaseError as error:
        print(f"world: {error}", file=sys.stderr)
        return 2
    world.zone = Zone(scenario, world.https_port)
    settings_file = os.path.join(state_dir, "settings.json")
    write_json(settings_file, settings_for(world, listeners, paths["ca.pem"]))

    for listener in listeners.values():
        listener.start()
    world.nodes.start()
    control = f"http://127.0.0.1:{listeners['control'].port}"
    print(json.dumps({
        "pid": os.getpid(),
        "https_port": listeners["https"].port,
        "http_port": listeners["http"].port,
        "control_port": listeners["control"].port,
        "control_url": control + "/_world",
        "sink_events_url": control + "/_sink/events",
        "doh_upstreams": {name: upstream_url(listeners[f"doh-{name}"]) for name in world.upstreams},
        "echo_host": f"{scenario['echo_host']}:{world.https_port}" if scenario["echo_host"] else None,
        "origin_port": listeners["origin"].port,
        "origin_url": f"http://{scenario['origin_host']}:{listeners['origin'].port}/",
        "nodes": world.nodes.ports(),
        "sentry_dsn_http": sentry_dsn(scenario, "http", listeners["http"].port),
        "state_dir": state_dir,
        "settings_file": settings_file,
        "ca_file": paths["ca.pem"],
        "sink_dir": world.sink.directory,
    }), flush=True)

    while not world.stopping.wait(0.5):
        pass
    for listener in listeners.values():
        listener.stop()
    world.nodes.stop()
    world.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
