"""Crash-report sink: takes Sentry envelopes and keeps each one as a JSON file."""

import base64
import datetime
import json
import os
import re
import threading
import zlib

from httpd import Response, error_response, json_response, loads_json
from provider import host_mode_response

ENVELOPE_PATH = re.compile(r"^/api/(\d+)/envelope/?$")
STORED_NAME = re.compile(r"^\d{6,}-[0-9a-zA-Z-]+\.json$")
MAX_DECODED = 64 * 1024 * 1024
CORS = {"Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Headers": "Content-Type, Content-Encoding, X-Sentry-Auth",
        "Access-Control-Allow-Methods": "POST, OPTIONS"}


def parse_auth(request):
    """The sentry_* values of the X-Sentry-Auth header, completed by the query string."""
    values = {}
    header = request.headers.get("X-Sentry-Auth", "")
    if header.lower().startswith("sentry "):
        for part in header[7:].split(","):
            key, _, value = part.strip().partition("=")
            values[key] = value
    for key in ("sentry_key", "sentry_version", "sentry_client"):
        if request.arg(key) is not None:
            values.setdefault(key, request.arg(key))
    return values


def _decompress(body, encoding):
    encoding = encoding.strip().lower()
    if encoding in ("", "identity"):
        return body
    if encoding not in ("gzip", "deflate"):
        raise ValueError(f"unsupported Content-Encoding {encoding!r}")
    inflater = zlib.decompressobj(wbits=47)  # gzip or zlib header, detected
    try:
        data = inflater.decompress(body, MAX_DECODED)
    except zlib.error as error:
        raise ValueError(f"body does not decompress: {error}") from None
    if inflater.unconsumed_tail:
        raise ValueError("decompressed body too large")
    return data


def _content(payload):
    try:
        return {"content": payload.decode("utf-8")}
    except UnicodeDecodeError:
        return {"content_base64": base64.b64encode(payload).decode("ascii")}


def _item(headers, payload):
    if headers.get("type") == "attachment":
        return {"headers": headers, "filename": headers.get("filename"),
                "content_type": headers.get("content_type"), **_content(payload)}
    try:
        return {"headers": headers, "payload": loads_json(payload)}
    except ValueError:
        return {"headers": headers, **_content(payload)}


def parse_envelope(data):
    """Splits an envelope into its header and decoded items; raises ValueError when malformed."""
    position = 0

    def line():
        nonlocal position
        end = data.find(b"\n", position)
        end = len(data) if end < 0 else end
        text, position = data[position:end], end + 1
        return text

    header = loads_json(line())
    if not isinstance(header, dict):
        raise ValueError("envelope header is not an object")
    items = []
    while position < len(data):
        item_line = line()
        if not item_line.strip():
            continue
        item_headers = loads_json(item_line)
        if not isinstance(item_headers, dict) or not isinstance(item_headers.get("type"), str):
            raise ValueError("item header is not an object with a type")
        if "length" in item_headers:
            length = item_headers["length"]
            if not isinstance(length, int) or length < 0 or position + length > len(data):
                raise ValueError("item length runs past the end of the envelope")
            payload, position = data[position:position + length], position + length
            if data[position:position + 1] == b"\n":
                position += 1
        else:
            payload = line()
        items.append(_item(item_headers, payload))
    return header, items


class Sink:
    def __init__(self, directory, project, key):
        self.directory = directory
        self.project = project
        self.key = key
        self.mode = "normal"  # a host mode: the sink can be down like any host
        self._lock = threading.Lock()
        os.makedirs(directory, exist_ok=True)

    def _files(self):
        return sorted(name for name in os.listdir(self.directory) if STORED_NAME.match(name))

    def receive(self, request, project):
        if request.method == "OPTIONS":
            return Response(204, headers=CORS)
        if request.method != "POST":
            return error_response(405, "use POST")
        failure = host_mode_response(self.mode)
        if failure is not None:
            return failure
        if project != self.project:
            return error_response(404, f"unknown project {project}")
        auth = parse_auth(request)
        if auth.get("sentry_key") != self.key:
            return json_response({"detail": "bad sentry_key"}, 401, CORS)
        try:
            header, items = parse_envelope(_decompress(request.body, request.headers.get("Content-Encoding", "")))
        except ValueError as error:
            return json_response({"detail": f"bad envelope: {error}"}, 400, CORS)
        event_id = header.get("event_id")
        record = {"received_at": datetime.datetime.now(datetime.timezone.utc).isoformat(), "project": project,
                  "auth": auth, "headers": header, "items": items}
        self._store(record, event_id if isinstance(event_id, str) else "")
        return json_response({"id": event_id}, 200, CORS)

    def _store(self, record, event_id):
        # The event id comes from outside: it names the file only when it is a plain hex id.
        suffix = event_id if re.fullmatch(r"[0-9a-fA-F-]{1,64}", event_id) else "envelope"
        with self._lock:
            files = self._files()
            number = int(files[-1].split("-")[0]) + 1 if files else 1
            record["sequence"] = number
            path = os.path.join(self.directory, f"{number:06d}-{suffix}.json")
            with open(path + ".tmp", "w", encoding="utf-8") as file:
                json.dump(record, file, ensure_ascii=False, indent=1)
            os.replace(path + ".tmp", path)

    def events(self):
        with self._lock:
            records = []
            for name in self._files():
                with open(os.path.join(self.directory, name), encoding="utf-8") as file:
                    records.append(json.load(file))
            return records

    def clear(self):
        with self._lock:
            for name in self._files():
                os.remove(os.path.join(self.directory, name))

    def serve(self, request):
        """Routes of the sink, on any host; None when the path is not the sink's."""
        match = ENVELOPE_PATH.match(request.path)
        if match:
            return self.receive(request, match.group(1))
        if request.path == "/_sink/events":
            if request.method == "GET":
                return json_response({"events": self.events()})
            if request.method == "DELETE":
                self.clear()
                return Response(204)
            return error_response(405, "use GET or DELETE")
        return None
