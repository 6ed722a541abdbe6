"""Reading and checking a scenario file (format in README.md)."""

import hashlib
import ipaddress
import json
import os

import dnswire

HOST_MODES = ("normal", "dead", "refuse", "garbage", "error")
UPSTREAM_MODES = HOST_MODES + ("servfail",)
ACCOUNT_STATES = ("active", "inactive", "disabled")

PRODUCT_DEFAULTS = {
    "Balance": 0, "ContinueService": "", "Downmaxspeed": 0, "EndTime": "", "LimitTraffic": 0,
    "Maxspeed": 0, "NextDueTime": "", "ProName": "", "Traffic": 0, "Upmaxspeed": 0, "UsedTraffic": 0,
}

# Host roles and the scenario keys that name their hosts.
SINGLE_HOSTS = {"metadata_host": "metadata", "update_host": "update", "help_host": "help",
                "timestamp_host": "timestamp", "delay_test_host": "delay_test"}


class ScenarioError(ValueError):
    pass


def _require(condition, message):
    if not condition:
        raise ScenarioError(message)


def _host_name(value, where):
    ok = isinstance(value, str) and "." in value.strip(".") and ":" not in value and "/" not in value
    try:
        ok = ok and dnswire.encode_name(value) is not None
    except dnswire.DNSError:
        ok = False
    _require(ok, f"{where}: expected a host name, got {value!r}")
    return value.lower().rstrip(".")


def _srv_entries(entries, where):
    _require(isinstance(entries, list) and entries, f"{where}: expected a non-empty list")
    result = []
    for i, entry in enumerate(entries):
        _require(isinstance(entry, dict), f"{where}[{i}]: expected an object")
        port = entry.get("port")
        _require(port is None or (isinstance(port, int) and 0 < port < 65536), f"{where}[{i}].port: bad port")
        numbers = {key: entry.get(key, 0) for key in ("priority", "weight")}
        for key, number in numbers.items():
            _require(isinstance(number, int) and 0 <= number < 65536, f"{where}[{i}].{key}: expected 0-65535")
        result.append({"name": _host_name(entry.get("name"), f"{where}[{i}].name"), "port": port, **numbers})
    return result


def check_mode(mode, delay_ms, modes, where, after=0):
    _require(mode in modes, f"{where}: mode must be one of {', '.join(modes)}")
    _require(isinstance(delay_ms, int) and 0 <= delay_ms <= 600_000, f"{where}: delay_ms must be 0-600000")
    _require(isinstance(after, int) and 0 <= after <= 1000, f"{where}: after must be 0-1000")


def _upstreams(entries):
    _require(isinstance(entries, list) and entries, "doh_upstreams: expected a non-empty list")
    result = {}
    for i, entry in enumerate(entries):
        where = f"doh_upstreams[{i}]"
        _require(isinstance(entry, dict), f"{where}: expected an object")
        name = entry.get("name")
        _require(isinstance(name, str) and name.isidentifier() and name not in result, f"{where}: bad or repeated name")
        mode, delay_ms = entry.get("mode", "normal"), entry.get("delay_ms", 0)
        check_mode(mode, delay_ms, UPSTREAM_MODES, where)
        result[name] = {"mode": mode, "delay_ms": delay_ms}
    return result


def _profile_text(product, base_dir, where):
    if "profile_file" in product:
        path = os.path.join(base_dir, product["profile_file"])
        try:
            with open(path, encoding="utf-8") as profile:
                return profile.read()
        except OSError as error:
            raise ScenarioError(f"{where}.profile_file: {error}") from None
    text = product.get("profile")
    _require(isinstance(text, str), f"{where}: needs \"profile\" (YAML text) or \"profile_file\"")
    return text


def check_account(account, base_dir=".", where="account"):
    """Checks one account; returns it with its products completed (every wire field, a token)."""
    _require(isinstance(account, dict), f"{where}: expected an object")
    login, password = account.get("login"), account.get("password")
    _require(isinstance(login, str) and login, f"{where}.login: expected text")
    _require(isinstance(password, str), f"{where}.password: expected text")
    state = account.get("state", "active")
    _require(state in ACCOUNT_STATES, f"{where}.state: one of {', '.join(ACCOUNT_STATES)}")
    products = account.get("products", [])
    _require(isinstance(products, list), f"{where}.products: expected a list")
    completed = []
    for i, product in enumerate(products):
        here = f"{where}.products[{i}]"
        _require(isinstance(product, dict) and isinstance(product.get("MsId"), int), f"{here}.MsId: expected a number")
        fields = {key: product.get(key, default) for key, default in PRODUCT_DEFAULTS.items()}
        for key, value in fields.items():
            number = isinstance(value, (int, float)) and not isinstance(value, bool)
            _require(number if isinstance(PRODUCT_DEFAULTS[key], int) else isinstance(value, str),
                     f"{here}.{key}: expected {'a number' if isinstance(PRODUCT_DEFAULTS[key], int) else 'text'}")
        fields["MsId"] = product["MsId"]
        token = product.get("token") or hashlib.sha256(f"{login}/{product['MsId']}".encode()).hexdigest()[:24]
        _require(isinstance(token, str) and token.isalnum(), f"{here}.token: letters and digits only")
        completed.append({"fields": fields, "token": token, "profile": _profile_text(product, base_dir, here)})
    return {"login": login, "password": password, "state": state, "products": completed}


def _record_value_ok(record):
    kind = record["type"]
    if kind == "SRV":
        numbers = [record.get(key) for key in ("priority", "weight", "port")]
        _host_name(record.get("target"), f"SRV target of {record['name']}")
        return all(isinstance(n, int) and 0 <= n < 65536 for n in numbers)
    if kind == "TXT":
        return isinstance(record.get("value"), str)
    try:
        (ipaddress.IPv4Address if kind == "A" else ipaddress.IPv6Address)(record.get("value"))
        return True
    except ValueError:
        return False


def _records(entries):
    _require(isinstance(entries, list), "records: expected a list")
    for i, record in enumerate(entries):
        _require(isinstance(record, dict) and record.get("type") in ("A", "AAAA", "TXT", "SRV"),
                 f"records[{i}]: an object with type A, AAAA, TXT or SRV")
        _host_name(record.get("name"), f"records[{i}].name")
        _require(_record_value_ok(record), f"records[{i}]: SRV needs priority, weight, port (0: the HTTPS port) "
                                           "and target; A and AAAA an address; TXT a text value")
    return entries


def load(path):
    """Reads and checks a scenario file; raises ScenarioError with the reason when it is bad."""
    try:
        with open(path, encoding="utf-8") as file:
            raw = json.load(file)
    except (OSError, ValueError) as error:
        raise ScenarioError(f"cannot read scenario {path}: {error}") from None
    _require(isinstance(raw, dict), "scenario: expected a JSON object")
    base_dir = os.path.dirname(os.path.abspath(path))

    fallback = raw.get("fallback_hosts")
    _require(isinstance(fallback, list) and len(fallback) == 6, "fallback_hosts: expected six host names")
    trace = raw.get("trace_hosts")
    _require(isinstance(trace, list) and trace, "trace_hosts: expected a non-empty list")
    sentry = raw.get("sentry", {})
    _require(isinstance(sentry, dict), "sentry: expected an object")
    accounts = raw.get("accounts", [])
    _require(isinstance(accounts, list), "accounts: expected a list")
    login_errors = raw.get("login_errors", {})
    _require(isinstance(login_errors, dict), "login_errors: expected an object")
    releases = raw.get("releases", [])
    _require(isinstance(releases, list) and all(isinstance(r, dict) for r in releases),
             "releases: expected a list of objects")

    scenario = {
        "provider_domain": _host_name(raw.get("provider_domain"), "provider_domain"),
        "api_hosts": _srv_entries(raw.get("api_hosts"), "api_hosts"),
        "redirector_hosts": _srv_entries(raw.get("redirector_hosts"), "redirector_hosts"),
        "fallback_hosts": [_host_name(h, "fallback_hosts") for h in fallback],
        "trace_hosts": [_host_name(h, "trace_hosts") for h in trace],
        **{key: _host_name(raw.get(key), key) for key in SINGLE_HOSTS},
        "echo_host": _host_name(raw["echo_host"], "echo_host") if "echo_host" in raw else None,
        "origin_host": _host_name(raw.get("origin_host", "origin.world.test"), "origin_host"),
        "doh_upstreams": _upstreams(raw.get("doh_upstreams")),
        "records": _records(raw.get("records", [])),
        "sentry": {"project": str(sentry.get("project", "1")), "key": str(sentry.get("key", "worldkey"))},
        "accounts": [check_account(a, base_dir, f"accounts[{i}]") for i, a in enumerate(accounts)],
        "login_errors": login_errors,
        "releases": releases,
    }
    _require(scenario["sentry"]["project"].isdigit(), "sentry.project: digits only")
    _require(scenario["sentry"]["key"].isalnum(), "sentry.key: letters and digits only")
    scenario["demo_account"] = _demo_account(raw.get("demo_account"), scenario["accounts"])
    return scenario


def _demo_account(login, accounts):
    """The account that the sign-in screen offers to fill in, named by its login (optional)."""
    if login is None:
        return None
    for account in accounts:
        if isinstance(login, str) and account["login"] == login:
            return {"login": account["login"], "password": account["password"]}
    raise ScenarioError(f"demo_account: {login!r} is none of the accounts")


def host_roles(scenario):
    """Maps every host name of the scenario to the set of roles it serves."""
    roles = {}

    def add(name, role):
        roles.setdefault(name, set()).add(role)

    for entry in scenario["api_hosts"]:
        add(entry["name"], "provider")
    for name in scenario["fallback_hosts"]:
        add(name, "provider")
    for entry in scenario["redirector_hosts"]:
        add(entry["name"], "redirector")
    for name in scenario["trace_hosts"]:
        add(name, "trace")
    for key, role in SINGLE_HOSTS.items():
        add(scenario[key], role)
    if scenario["echo_host"]:
        add(scenario["echo_host"], "echo")
    return roles
