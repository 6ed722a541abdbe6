#!/usr/bin/env python3
"""Stand-ins for the macOS tools networksetup, route, scutil and launchctl.

Linked under each tool's name; the name it is called by picks the tool. The machine's state is a
JSON file in $MACOS_STATE (state.json) and every call is appended to calls.jsonl there as a JSON
array [tool, arg, ...]. State members:
  services: [{"name", "device"}] in service order; default_interface: device of the default route
  proxies: {service: {kind: {"server", "port", "enabled"}, "autoproxy": {"enabled"},
            "autodiscovery": bool, "bypass": [..]}}
  fail: {option: message}  an option that prints the message and fails
  scutil_fails: message    scutil --proxy fails with it
"""
import json
import os
import sys

STATE_DIR = os.environ["MACOS_STATE"]
STATE_FILE = os.path.join(STATE_DIR, "state.json")
KINDS = ("webproxy", "securewebproxy", "socksfirewallproxy")


def load():
    try:
        with open(STATE_FILE) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save(state):
    with open(STATE_FILE, "w") as f:
        json.dump(state, f)


def fail(message, code=1):
    print(message)
    sys.exit(code)


def service_proxies(state, name):
    if name not in [s["name"] for s in state.get("services", [])]:
        fail(f"{name} is not a recognized network service.\n** Error: The parameters were not valid.", 4)
    return state.setdefault("proxies", {}).setdefault(name, {})


def networksetup(state, args):
    option, rest = args[0], args[1:]
    if option in state.get("fail", {}):
        fail(state["fail"][option])
    if option == "-listnetworkserviceorder":
        print("An asterisk (*) denotes that a network service is disabled.")
        for number, service in enumerate(state.get("services", []), 1):
            print(f"({number}) {service['name']}")
            print(f"(Hardware Port: {service['name']}, Device: {service['device']})")
            print()
        return
    proxies = service_proxies(state, rest[0])
    if option == "-setproxybypassdomains":
        proxies["bypass"] = rest[1:]
    elif option == "-setproxyautodiscovery":
        proxies["autodiscovery"] = rest[1] == "on"
    elif option.endswith("state") and option[4:-5] in KINDS + ("autoproxy",):
        proxies.setdefault(option[4:-5], {})["enabled"] = rest[1] == "on"
    elif option[4:] in KINDS:
        proxies.setdefault(option[4:], {}).update(server=rest[1], port=rest[2])
    else:
        fail(f"** Error: unknown option {option}")
    save(state)


def route(state, args):
    if args != ["-n", "get", "default"]:
        fail("route: bad arguments")
    device = state.get("default_interface")
    if not device:
        fail("route: writing to routing socket: not in table")
    print("   route to: default\ndestination: default\n       mask: default")
    print(f"    gateway: 192.168.1.1\n  interface: {device}\n      flags: <UP,GATEWAY,DONE,STATIC>")


def scutil(state, args):
    if args != ["--proxy"]:
        fail("scutil: bad arguments")
    if "scutil_fails" in state:
        print(state["scutil_fails"], file=sys.stderr)
        sys.exit(1)
    primary = [s["name"] for s in state.get("services", [])
               if s["device"] == state.get("default_interface")]
    proxies = state.get("proxies", {}).get(primary[0], {}) if primary else {}
    print("<dictionary> {")
    for kind, key in zip(KINDS, ("HTTP", "HTTPS", "SOCKS")):
        entry = proxies.get(kind, {})
        print(f"  {key}Enable : {int(entry.get('enabled', False))}")
        if "server" in entry:
            print(f"  {key}Port : {entry['port']}\n  {key}Proxy : {entry['server']}")
    print(f"  ProxyAutoConfigEnable : {int(proxies.get('autoproxy', {}).get('enabled', False))}")
    print(f"  ProxyAutoDiscoveryEnable : {int(proxies.get('autodiscovery', False))}")
    print("}")


def main():
    tool = os.path.basename(sys.argv[0])
    with open(os.path.join(STATE_DIR, "calls.jsonl"), "a") as calls:
        calls.write(json.dumps([tool] + sys.argv[1:]) + "\n")
    state = load()
    {"networksetup": networksetup, "route": route, "scutil": scutil,
     "launchctl": lambda state, args: None}[tool](state, sys.argv[1:])


main()
