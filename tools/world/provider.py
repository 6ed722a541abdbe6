"""The outside web services, one handler per host role: provider API, redirector, metadata,
update feed, CDN trace, help centre, connectivity check, time-stamp service and an echo host."""

import datetime
import email.utils
import gzip
import html
import urllib.parse
import xml.etree.ElementTree as ET

from httpd import Response, error_response, json_response

SPARKLE_NS = "http://www.andymatuschak.org/xml-namespaces/sparkle"
ET.register_namespace("sparkle", SPARKLE_NS)

# The provider's own answer texts.
UNKNOWN_ACCOUNT = "账户不存在"
WRONG_EMAIL_PASSWORD = "账户邮箱或密码错误，请检查后重试"
WRONG_PASSWORD = "账户或密码错误，请检查后重试"
STATE_TEXTS = {"inactive": "请首先激活账户", "disabled": "账户已停用"}

GARBAGE_BODY = "{unclosed: [\n"  # neither JSON nor YAML


def _html(title, body):
    page = (f"<!doctype html><html><head><meta charset=\"utf-8\"><title>{html.escape(title)}</title></head>"
            f"<body><h1>{html.escape(title)}</h1>{body}</body></html>")
    return Response(200, page, "text/html; charset=utf-8")


def host_mode_response(mode):
    """The answer a host gives in a failure mode, or None in normal mode."""
    if mode in ("dead", "refuse"):
        return Response(action=mode)
    if mode == "error":
        return Response(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html; charset=utf-8")
    if mode == "garbage":
        return Response(200, GARBAGE_BODY)
    return None


# Provider API ---------------------------------------------------------------------------------

def _envelope(ok, message):
    return json_response({"rt": ok, "msg": message})


def check_login(world, request):
    """The account named by "username" if "pwd" is its password, else the provider's error answer."""
    username, password = request.arg("username"), request.arg("pwd")
    account = world.find_account(username or "")
    if account is None or password is None:
        return None, _envelope(False, UNKNOWN_ACCOUNT)
    if not world.password_matches(account, password):
        return None, _envelope(False, WRONG_EMAIL_PASSWORD if "@" in account["login"] else WRONG_PASSWORD)
    if account["state"] in STATE_TEXTS:
        return None, _envelope(False, STATE_TEXTS[account["state"]])
    return account, None


def user_login(world, request):
    account, failure = check_login(world, request)
    if failure:
        return failure
    return _envelope(True, [{**product["fields"], "Url": world.profile_url(product)} for product in account["products"]])


def user_token(world, request):
    account, failure = check_login(world, request)
    if failure:
        return failure
    return _envelope(True, world.issue_token(account["login"]))


def profile(world, token):
    found = world.find_product(token)
    if found is None:
        return Response(404, "subscription not found\n")
    _, product = found
    fields = product["fields"]
    gib = 1024 ** 3
    headers = {
        "Subscription-Userinfo": f"upload=0; download={int(fields['UsedTraffic'] * gib)}; "
                                 f"total={int(fields['LimitTraffic'] * gib)}",
        "Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(fields["ProName"] or "profile"),
        "Profile-Update-Interval": "6",
    }
    return Response(200, world.nodes.profile_for_client(product["profile"]), "text/yaml; charset=utf-8", headers)


def serve_provider(world, request):
    if request.path == "/User/UserCLogin":
        return user_login(world, request)
    if request.path == "/User/UserToken":
        return user_token(world, request)
    if request.path.startswith("/link/"):
        return profile(world, request.path[len("/link/"):])
    return None


# Web redirector -------------------------------------------------------------------------------

def serve_redirector(world, request):
    if request.path == "/ping":
        return Response(200, "pong\n")
    if request.path == "/User/Main":
        login = world.token_login(request.arg("token") or "")
        if login is None:
            return Response(403, "invalid or expired token\n")
        return _html("User centre", f"<p>Signed in as <b>{html.escape(login)}</b>.</p>")
    if request.path == "/User/RsetPassword":
        return _html("Reset password", "<form><input name=\"email\" placeholder=\"Email\"><button>Send</button></form>")
    return None


# Update feed ----------------------------------------------------------------------------------

def _rfc1123_now():
    return email.utils.format_datetime(datetime.datetime.now(datetime.timezone.utc)).replace("-0000", "+0000")


def appcast(title, releases):
    """The appcast document of the releases, in the order given."""
    sparkle = lambda name: f"{{{SPARKLE_NS}}}{name}"  # noqa: E731 - a tag name helper
    rss = ET.Element("rss", {"version": "2.0"})
    channel = ET.SubElement(rss, "channel")
    ET.SubElement(channel, "title").text = title
    for release in releases:
        item = ET.SubElement(channel, "item")
        ET.SubElement(item, "title").text = str(release.get("title", f"Version {release.get('short_version', '')}"))
        ET.SubElement(item, "description").text = str(release.get("description", ""))
        ET.SubElement(item, "pubDate").text = str(release.get("pub_date") or _rfc1123_now())
        ET.SubElement(item, sparkle("version")).text = str(release.get("version", ""))
        ET.SubElement(item, sparkle("shortVersionString")).text = str(release.get("short_version", ""))
        ET.SubElement(item, "enclosure", {
            "url": str(release.get("url", "")),
            "length": str(release.get("length", 0)),
            "type": str(release.get("type", "application/octet-stream")),
            sparkle("os"): str(release.get("os", "macos")),
            sparkle("edSignature"): str(release.get("signature", "")),
        })
    return b'<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(rss, encoding="utf-8", xml_declaration=False)


def serve_update(world, request):
    if request.path == "/appcast.xml":
        return Response(200, appcast("Nuvrel Network", world.scenario["releases"]), "application/xml; charset=utf-8")
    if request.path.startswith("/downloads/"):
        data = world.packages.get(request.path[len("/downloads/"):])
        if data is not None:
            return Response(200, data, "application/vnd.debian.binary-package")
    return None


# Small hosts ----------------------------------------------------------------------------------

def serve_metadata(world, request):
    if request.path == "/apps/dologin.json":
        return json_response(world.scenario["login_errors"])
    return None


def serve_trace(world, request):
    if request.path != "/cdn-cgi/trace":
        return None
    now = datetime.datetime.now(datetime.timezone.utc).timestamp()
    lines = [f"fl=1f{request.host.count('.')}", f"h={request.host}", "ip=127.0.0.1", f"ts={now:.3f}",
             f"visit_scheme={'https' if request.tls else 'http'}",
             f"uag={request.headers.get('User-Agent', '')}", "colo=LCL", "sliver=none", "http=http/1.1",
             "loc=XX", f"tls={'TLSv1.3' if request.tls else 'off'}", "sni=plaintext", "warp=off",
             "gateway=off", "rbi=off", "kex=X25519"]
    return Response(200, "\n".join(lines) + "\n")


def serve_help(world, request):
    return _html("Help centre", f"<p>Article {html.escape(request.path)}</p>")


def serve_delay_test(world, request):
    return Response(204) if request.path == "/nuvrelnetwork" else None


def serve_timestamp(world, request):
    return Response(200, "time-stamp service\n")


# Echo host: what the relay's tests need from an ordinary web server ----------------------------

def _echo_request(request):
    return json_response({
        "method": request.method, "path": request.path, "query": request.query,
        "headers": [[name, value] for name, value in request.headers.items()],
        "body": request.body.decode("utf-8", "replace"),
    })


def _number_after(prefix, path, low, high):
    text = path[len(prefix):]
    return int(text) if text.isdigit() and low <= int(text) <= high else None


def serve_echo(world, request):
    path = request.path
    if path == "/anything" or path.startswith("/anything/"):
        return _echo_request(request)
    if path == "/gzip":
        return Response(200, gzip.compress(b'{"gzipped": true}\n'), content_type="application/json",
                        headers={"Content-Encoding": "gzip"})
    if path == "/cookies":
        return json_response({"cookie": request.headers.get("Cookie", "")})
    if path == "/cookies/set":
        pairs = [(name, value) for name, values in request.query.items() for value in values]
        return json_response(dict(pairs), headers={"Set-Cookie": [f"{name}={value}; Path=/" for name, value in pairs]})
    if path.startswith("/status/") and (code := _number_after("/status/", path, 200, 599)) is not None:
        return Response(code, f"status {code}\n")
    if path.startswith("/redirect/") and (left := _number_after("/redirect/", path, 0, 100)) is not None:
        return Response(302, "", headers={"Location": f"/redirect/{left - 1}"}) if left else Response(200, "done\n")
    if path.startswith("/delay/") and (delay_ms := _number_after("/delay/", path, 0, 60_000)) is not None:
        return Response(action="refuse") if world.stopping.wait(delay_ms / 1000) else Response(200, "late\n")
    return None


ROLE_HANDLERS = {
    "provider": serve_provider, "redirector": serve_redirector, "metadata": serve_metadata,
    "update": serve_update, "trace": serve_trace, "help": serve_help,
    "delay_test": serve_delay_test, "timestamp": serve_timestamp, "echo": serve_echo,
}


def serve_host(world, roles, request):
    """Asks each role of the host in turn; the first that knows the path answers."""
    if request.method not in ("GET", "HEAD") and "echo" not in roles:
        return error_response(405, "use GET")
    for role in sorted(roles):
        response = ROLE_HANDLERS[role](world, request)
        if response is not None:
            return response
    return error_response(404, "not found")
