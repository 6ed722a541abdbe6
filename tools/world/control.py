"""Test control on its own loopback port: change the world while it runs."""

import scenario
from httpd import error_response, json_response, loads_json
from nodes import NodeError
from releases import ReleaseError


def _body(request):
    try:
        body = loads_json(request.body or b"{}")
    except ValueError as error:
        raise scenario.ScenarioError(f"body is not JSON: {error}") from None
    if not isinstance(body, dict):
        raise scenario.ScenarioError("body must be a JSON object")
    return body


def _set_mode(table, modes, request, kind):
    body = _body(request)
    name = body.get("name")
    if name not in table:
        return error_response(404, f"no {kind} named {name!r}")
    mode, delay_ms, after = body.get("mode", "normal"), body.get("delay_ms", 0), body.get("after", 0)
    scenario.check_mode(mode, delay_ms, modes, kind, after)
    table[name] = {"mode": mode, "delay_ms": delay_ms, "after": after}
    return json_response({name: table[name]})


def _set_dns_failure(zone, body):
    name, failure = body.get("name"), body.get("fail")
    if not isinstance(name, str) or not name or (failure is not None and failure not in zone.FAILURES):
        raise scenario.ScenarioError(f"dns: needs \"name\" and \"fail\": one of {', '.join(zone.FAILURES)} or null")
    zone.set_failure(name, failure)
    return json_response({"name": name, "fail": failure})


def serve_control(world, request):
    sink_response = world.sink.serve(request)
    if sink_response is not None:
        return sink_response
    try:
        if request.path == "/_world/state" and request.method == "GET":
            return json_response(world.describe())
        if request.path == "/_world/nodes" and request.method == "GET":
            return json_response(world.nodes.describe())
        if request.method != "POST":
            return error_response(405, "use POST")
        with world.lock:
            if request.path == "/_world/upstream":
                return _set_mode(world.upstreams, scenario.UPSTREAM_MODES, request, "upstream")
            if request.path == "/_world/host":
                return _set_mode(world.hosts, scenario.HOST_MODES, request, "host")
            if request.path == "/_world/dns":
                return _set_dns_failure(world.zone, _body(request))
            if request.path == "/_world/sink":
                mode = _body(request).get("mode")
                scenario.check_mode(mode, 0, scenario.HOST_MODES, "sink")
                world.sink.mode = mode
                return json_response({"mode": mode})
            if request.path == "/_world/account":
                account = scenario.check_account(_body(request))
                world.add_account(account)
                return json_response({"login": account["login"], "products": len(account["products"])})
            if request.path == "/_world/nodes/reset":
                world.nodes.reset()
                return json_response(world.nodes.describe())
            if request.path == "/_world/node":
                body = _body(request)
                if not world.nodes.set_mode(body.get("name"), body.get("mode", "normal")):
                    return error_response(404, f"no node named {body.get('name')!r}")
                return json_response(world.nodes.describe())
            if request.path == "/_world/releases":
                return json_response({"releases": world.set_releases(_body(request).get("releases"))})
        return error_response(404, "not found")
    except (scenario.ScenarioError, ReleaseError, NodeError) as error:
        return error_response(400, str(error))
