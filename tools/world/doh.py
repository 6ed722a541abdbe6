"""The world's DNS data and its DNS-over-HTTPS upstreams (RFC 8484: POST and GET on /dns-query)."""

import base64
import binascii

import dnswire
from httpd import Response, error_response
from scenario import host_roles

TTL = 60
DOH_PATH = "/dns-query"
DNS_MESSAGE = "application/dns-message"
GARBAGE = b"\x00garbage"  # shorter than a DNS header: no client can parse it


class Zone:
    """Answers for the scenario's names: every host is 127.0.0.1, SRV records for the provider."""

    FAILURES = {"nxdomain": dnswire.NXDOMAIN, "servfail": dnswire.SERVFAIL, "nodata": dnswire.NOERROR}

    def __init__(self, scenario, https_port):
        self._records = {}
        self._failures = {}  # name -> rcode answered instead of its records (set by the control port)
        for host in host_roles(scenario):
            self._add(host, "A", dnswire.rdata_a("127.0.0.1"))
        domain = scenario["provider_domain"]
        for service, entries in (("api", scenario["api_hosts"]), ("web_redirector", scenario["redirector_hosts"])):
            for entry in entries:
                rdata = dnswire.rdata_srv(entry["priority"], entry["weight"], entry["port"] or https_port, entry["name"])
                self._add(f"_{service}._https.{domain}", "SRV", rdata)
        for record in scenario["records"]:
            self._add(record["name"], record["type"], _record_rdata(record, https_port))

    def _add(self, name, rtype, rdata):
        self._records.setdefault(_key(name), []).append((dnswire.TYPES[rtype], rdata))

    def set_failure(self, name, failure):
        """Makes `name` answer NXDOMAIN, SERVFAIL or no records ("nodata"); None restores it."""
        if failure is None:
            self._failures.pop(_key(name), None)
        else:
            self._failures[_key(name)] = self.FAILURES[failure]

    def answer(self, query):
        """The wire answer to a parsed query."""
        if len(query["questions"]) != 1:
            return dnswire.build_response(query, dnswire.FORMERR)
        question = query["questions"][0]
        name = _key(question["name"])
        if name in self._failures:
            return dnswire.build_response(query, self._failures[name])
        if name not in self._records:
            return dnswire.build_response(query, dnswire.NXDOMAIN)
        answers = [(question["name"], rtype, TTL, rdata)
                   for rtype, rdata in self._records[name] if rtype == question["type"]]
        return dnswire.build_response(query, dnswire.NOERROR, answers)


def _key(name):
    return name.lower().rstrip(".")


def _record_rdata(record, https_port):
    kind = record["type"]
    if kind == "A":
        return dnswire.rdata_a(record["value"])
    if kind == "AAAA":
        return dnswire.rdata_aaaa(record["value"])
    if kind == "TXT":
        return dnswire.rdata_txt(record["value"])
    return dnswire.rdata_srv(record["priority"], record["weight"], record["port"] or https_port, record["target"])


def read_query(request):
    """The DNS query bytes of a DoH request, or an error Response."""
    if request.method == "GET":
        encoded = request.arg("dns")
        if not encoded:
            return error_response(400, "missing dns parameter")
        try:
            return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
        except (binascii.Error, ValueError):
            return error_response(400, "dns parameter is not base64url")
    if request.method == "POST":
        content_type = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != DNS_MESSAGE:
            return error_response(415, f"content type must be {DNS_MESSAGE}")
        return request.body
    return error_response(405, "use GET or POST")


def serve_upstream(world, name, request):
    """One DoH upstream, behaving as its current mode says."""
    if request.path != DOH_PATH:
        return error_response(404, "not found")
    mode, delay_ms = world.upstream_mode(name)
    if mode in ("dead", "refuse"):  # "refuse" here: a kept-alive connection from before the change
        return Response(action=mode)
    query = read_query(request)
    if isinstance(query, Response):
        return query
    try:
        parsed = dnswire.parse_message(query)
        answer = dnswire.build_response(parsed, dnswire.SERVFAIL) if mode == "servfail" else world.zone.answer(parsed)
    except dnswire.DNSError as error:
        return error_response(400, f"bad DNS message: {error}")
    if world.stopping.wait(delay_ms / 1000):
        return Response(action="refuse")
    if mode == "garbage":
        return Response(200, GARBAGE, DNS_MESSAGE)
    if mode == "error":
        return error_response(502, "upstream failure")
    return Response(200, answer, DNS_MESSAGE, {"Cache-Control": f"max-age={TTL}"})
