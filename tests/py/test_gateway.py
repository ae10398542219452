"""gateway_runtime end to end: the gateway in its own interpreter on
[::1]:50061 in front of the real observer, configuration and MSP services,
the fake flight controller and the navigation and vision stand-ins, all on
the address table's ports. Driven over HTTP/1.1 and cleartext HTTP/2 by curl
and by httpx; what a command sent shows in the frames the fake flight
controller received.

One stack serves the module (fixture gateway_stack); a test takes a mark of
the flight controller's frames or of the gateway's stderr before it acts,
and waits for every frame its requests cause, so none of them turns up after
the next test's mark. A refused request must reach nothing: the test then
sends a command that is taken and waits for its frame; the link carries
frames in order, so any frame of the refused request would have come first."""

from __future__ import annotations

import re
import socket
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import httpx
import pytest

from conftest import GATEWAY_PORT, FakeFcProcess, tool_env

GATEWAY = f"http://[::1]:{GATEWAY_PORT}"
MSP = "/qel-api/gateway/msp"
LIMIT = 2_097_152
VARY = "origin, access-control-request-method, access-control-request-headers"
PLAIN_TEXT = "text/plain; charset=utf-8"
WRONG_TYPE = b"Expected request with `Content-Type: application/json`"
MSP_REBOOT = 68
MSP_ATTITUDE = 108
MSP_SET_MOTOR = 214
MOTOR_BODY = b'{"motor_values":[1500]}'


# --- clients -------------------------------------------------------------

@dataclass
class Answer:
    status: int
    version: str  # "1.1" or "2"
    headers: list[tuple[str, str]] = field(default_factory=list)  # names in lower case, in order
    body: bytes = b""

    def all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k == name]

    def header(self, name: str) -> str | None:
        values = self.all(name)
        assert len(values) <= 1, (name, values)
        return values[0] if values else None


class Curl:
    """curl over HTTP/1.1, or HTTP/2 with prior knowledge; `chunked` sends a
    body with chunked transfer coding instead of a Content-Length."""

    def __init__(self, tmp: Path, http2: bool, chunked: bool = False):
        self.tmp, self.http2, self.chunked = tmp, http2, chunked

    def __call__(self, method: str, path: str, headers: dict[str, str] | None = None, body: bytes | None = None,
                 content_type: str | None = None) -> Answer:
        head_file, body_file, data_file = self.tmp / "head", self.tmp / "body", self.tmp / "data"
        args = ["curl", "-sS", "-g", "--max-time", "30", "-D", str(head_file), "-o", str(body_file),
                "-w", "%{http_version}", "--http2-prior-knowledge" if self.http2 else "--http1.1"]
        args += ["--head"] if method == "HEAD" else ["-X", method]
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        if body is not None:
            data_file.write_bytes(body)
            args += ["--data-binary", f"@{data_file}"]
            # curl would name a form type of its own.
            args += ["-H", f"Content-Type: {content_type}" if content_type else "Content-Type:"]
            if self.chunked:
                args += ["-H", "Transfer-Encoding: chunked"]
        done = subprocess.run(args + [GATEWAY + path], capture_output=True, text=True, timeout=60, env=tool_env())
        assert done.returncode == 0, done.stderr
        # After a "100 Continue" the final head is the last block.
        block = head_file.read_bytes().decode("latin-1").strip("\r\n").split("\r\n\r\n")[-1].split("\r\n")
        status = int(block[0].split()[1])
        fields = [line.split(":", 1) for line in block[1:]]
        # For HEAD curl writes the head where the body would go, and reads no
        # body after it: only httpx can see a body sent after a HEAD head.
        body_bytes = body_file.read_bytes() if body_file.exists() and method != "HEAD" else b""
        body_file.unlink(missing_ok=True)
        return Answer(status, done.stdout, [(k.strip().lower(), v.strip()) for k, v in fields], body_bytes)


class Httpx:
    """httpx over HTTP/2 with prior knowledge."""

    def __init__(self):
        self.client = httpx.Client(http1=False, http2=True, base_url=GATEWAY, timeout=30)

    def __call__(self, method: str, path: str, headers: dict[str, str] | None = None, body: bytes | None = None,
                 content_type: str | None = None) -> Answer:
        headers = dict(headers or {})
        if content_type:
            headers["content-type"] = content_type
        r = self.client.request(method, path, headers=headers, content=body)
        version = {"HTTP/2": "2", "HTTP/1.1": "1.1"}[r.http_version]
        return Answer(r.status_code, version, [(k.lower(), v) for k, v in r.headers.multi_items()], r.content)

    def close(self):
        self.client.close()


class RawH2:
    """One request per connection over cleartext HTTP/2 with the h2 library,
    naming `authority` as :authority; a "host" among the headers goes out as
    a field of its own beside it (curl and httpx would fold the two into one,
    and h2 checks that they agree unless told not to)."""

    def __init__(self, authority: str):
        self.authority = authority

    def __call__(self, method: str, path: str, headers: dict[str, str] | None = None, body: bytes | None = None,
                 content_type: str | None = None) -> Answer:
        fields = [(":method", method), (":scheme", "http"), (":authority", self.authority), (":path", path)]
        fields += list((headers or {}).items())
        if content_type:
            fields.append(("content-type", content_type))
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
        with socket.create_connection(("::1", GATEWAY_PORT), timeout=30) as sock:
            conn.initiate_connection()
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, fields, end_stream=body is None)
            if body is not None:
                conn.send_data(stream, body, end_stream=True)
            sock.sendall(conn.data_to_send())
            status, fields_back, data = 0, [], b""
            while True:
                chunk = sock.recv(65536)
                assert chunk, "the gateway closed the connection before the stream ended"
                for event in conn.receive_data(chunk):
                    if isinstance(event, h2.events.ResponseReceived):
                        fields_back = [(k.decode().lower(), v.decode()) for k, v in event.headers]
                        status = int(dict(fields_back)[":status"])
                    elif isinstance(event, h2.events.DataReceived):
                        data += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamReset):
                        raise AssertionError(f"stream reset: {event.error_code!r}")
                    elif isinstance(event, h2.events.StreamEnded):
                        return Answer(status, "2", [f for f in fields_back if not f[0].startswith(":")], data)
                sock.sendall(conn.data_to_send())


CLIENTS = ["curl-http1.1", "curl-h2c", "httpx-h2c"]


def make_client(name: str, tmp: Path):
    if name == "httpx-h2c":
        return Httpx()
    return Curl(tmp, http2=name == "curl-h2c", chunked=name.endswith("-chunked"))


@pytest.fixture(params=CLIENTS)
def client(request, tmp_path):
    c = make_client(request.param, tmp_path)
    yield c
    if isinstance(c, Httpx):
        c.close()


def assert_nothing_reached(fc: FakeFcProcess, client, mark: int) -> None:
    """A reboot sent now is the first frame the flight controller gets after
    `mark`: the link carries frames in order."""
    assert client("POST", MSP + "/cmd/reboot", body=b"{}", content_type="application/json").status == 200
    fc.wait_for_frame(MSP_REBOOT, mark)
    assert [f.code for f in fc.frames(mark)] == [MSP_REBOOT]


def assert_refused(fc: FakeFcProcess, client, route: str, body: bytes, status: int, text: bytes,
                   content_type: str | None = "application/json", headers: dict[str, str] | None = None) -> Answer:
    """POSTs a body that the gateway must refuse with `status` and the plain
    `text`, and shows that nothing reached the flight controller: a reboot
    sent after it is the only frame the flight controller gets."""
    mark = fc.mark()
    answer = client("POST", MSP + route, headers=headers, body=body, content_type=content_type)
    assert (answer.status, answer.body) == (status, text)
    assert answer.header("content-type") == PLAIN_TEXT
    assert_nothing_reached(fc, client, mark)
    return answer


# --- MSP query and command routes ----------------------------------------

# The fake flight controller's canned telemetry, as the gateway writes it,
# and the MSP code the gateway's call asks the flight controller for.
QUERY_ROUTES = [
    ("/attitude", b'{"pitch":-34,"roll":12,"yaw":180}', MSP_ATTITUDE),
    ("/attitude?roll=1&x", b'{"pitch":-34,"roll":12,"yaw":180}', MSP_ATTITUDE),  # the query changes nothing
    ("/api_version", b'{"api_version_major":2,"api_version_minor":5,"msp_protocol_version":0}', 1),
    ("/nav_status",
     b'{"active_wp_action":2,"active_wp_number":3,"nav_error":4,"nav_mode":0,"nav_state":1,"target_heading":0}', 121),
    ("/board_info", b'{"board_identifier":"TN68","comm_capabilities":0,"hardware_revision":1,"osd_support":0,'
                    b'"target_name":"TN68_FAKE","target_name_length":9}', 4),
    ("/led_strip_config", b'{"leds":[{"color":0,"direction":0,"function":2,"overlay":16,"params":0,"x":0,"y":3},'
                          b'{"color":1,"direction":0,"function":5,"overlay":0,"params":0,"x":0,"y":6}]}', 48),
    ("/motor", b'{"motors":[1000,1000,1000,1000]}', 104),
    ("/position", b'{"x":1.0,"y":-2.0,"z":1.5}', 222),
    ("/velocity", b'{"x":0.01,"y":-0.02,"z":0.0}', 223),
]


@pytest.mark.parametrize("route, body, code", QUERY_ROUTES, ids=[r for r, _, _ in QUERY_ROUTES])
def test_query_route_answers_the_flight_controllers_values(gateway_stack, client, route, body, code):
    mark = gateway_stack.fc.mark()
    answer = client("GET", MSP + route)
    gateway_stack.fc.wait_for_frame(code, mark)  # asked each time: nothing is cached
    assert (answer.status, answer.body) == (200, body)
    assert answer.version == ("1.1" if isinstance(client, Curl) and not client.http2 else "2")
    assert answer.header("content-type") == "application/json"
    assert answer.header("vary") == VARY
    assert answer.header("access-control-allow-origin") is None


# route, body, MSP code, payload the flight controller receives
COMMANDS = [
    ("/cmd/motor", '{"motor_values":[1000,1100,1200,1300]}', 214, "e8034c04b0041405"),
    ("/cmd/reboot", "{}", 68, ""),
    ("/cmd/raw_rc", '[[1500,1500,1000,1500]]', 200, "dc05dc05e803dc05"),  # the array form
    ("/cmd/head", ' {"heading": 359, "note": {"a": [1, {"b": null}]}} \r\n', 211, "6701"),  # unknown key skipped
    ("/cmd/led_colors", '{"color_index":2,"color":{"hue":300,"saturation":255,"value":128}}', 47, "022c01ff80"),
    ("/cmd/led_strip_config", '{"led_index":1,"config":[1,2,3]}', 49, "0112030000"),
    ("/cmd/led_strip_mode_color", '{"mode_index":1,"direction_or_special_index":2,"color_index":3}', 221, "010203"),
    ("/cmd/name", '{"craft_name":"Пчела \\"1\\"\\u0021"}', 11, "Пчела \"1\"!".encode().hex()),
]


@pytest.mark.parametrize("route, body, code, payload", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_command_route_sends_the_command_to_the_flight_controller(gateway_stack, client, route, body, code, payload):
    mark = gateway_stack.fc.mark()
    answer = client("POST", MSP + route, body=body.encode(), content_type="application/json")
    assert (answer.status, answer.body) == (200, b"{}")
    assert answer.header("content-type") == "application/json"
    assert gateway_stack.fc.wait_for_frame(code, mark).payload == bytes.fromhex(payload)


# route, body, status, refusal text
REFUSALS = [
    ("/cmd/reboot", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"),
    ("/cmd/reboot", " \n  ", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 2 column 2"),
    ("/cmd/reboot", "{} x", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 4"),
    ("/cmd/head", '{"heading":"x"}', 422, "Failed to deserialize the JSON body into the target type: "
                                          'heading: invalid type: string "x", expected u32 at line 1 column 14'),
    ("/cmd/motor", '{"motor_values":[1000,-1]}', 422, "Failed to deserialize the JSON body into the target type: "
                                                     "motor_values[1]: invalid value: integer `-1`, expected u32 "
                                                     "at line 1 column 24"),
    ("/cmd/led_strip_config", '{"config":{"x":4294967296}}', 422,
     "Failed to deserialize the JSON body into the target type: "
     "config.x: invalid value: integer `4294967296`, expected u32 at line 1 column 25"),
    ("/cmd/led_strip_config", '{"config":{"x":1,}}', 400,
     "Failed to parse the request body as JSON: config.?: trailing comma at line 1 column 18"),
    ("/cmd/led_colors", '{"color":null,"color":{"hue":1}}', 422,
     "Failed to deserialize the JSON body into the target type: duplicate field `color` at line 1 column 21"),
    ("/cmd/name", '{"craft_name":5}', 422, "Failed to deserialize the JSON body into the target type: "
                                           "craft_name: invalid type: integer `5`, expected a string "
                                           "at line 1 column 15"),
    ("/cmd/name", "5", 422, "Failed to deserialize the JSON body into the target type: "
                            "invalid type: integer `5`, expected struct SetName at line 1 column 1"),
]


@pytest.mark.parametrize("route, body, status, text", REFUSALS, ids=[f"{r}:{b!r}" for r, b, _, _ in REFUSALS])
def test_unreadable_body_is_refused_before_any_call(gateway_stack, client, route, body, status, text):
    assert_refused(gateway_stack.fc, client, route, body.encode(), status, text.encode())


CONTENT_TYPES = [
    ("application/json", True),
    ("application/json; charset=utf-8", True),
    ("Application/JSON", True),
    ("application/vnd.example+json", True),
    ("text/plain", False),  # what a page may send cross-origin without a preflight
    ("text/json", False),
    ("application/x-www-form-urlencoded", False),
    ("application/x-json", False),
    (None, False),
]


@pytest.mark.parametrize("content_type, taken", CONTENT_TYPES, ids=[str(c) for c, _ in CONTENT_TYPES])
def test_content_type_is_checked_before_the_body(gateway_stack, client, content_type, taken):
    body = b'{"motor_values":[1500]}'
    if not taken:
        assert_refused(gateway_stack.fc, client, "/cmd/motor", body, 415, WRONG_TYPE, content_type)
        return
    mark = gateway_stack.fc.mark()
    answer = client("POST", MSP + "/cmd/motor", body=body, content_type=content_type)
    assert (answer.status, answer.body) == (200, b"{}")
    assert gateway_stack.fc.wait_for_frame(214, mark).payload == bytes.fromhex("dc05")


@pytest.mark.parametrize("transfer", ["curl-http1.1", "curl-http1.1-chunked", "curl-h2c", "httpx-h2c"])
def test_body_of_2_mib_is_taken_and_one_byte_more_refused(gateway_stack, tmp_path, transfer):
    client = make_client(transfer, tmp_path)
    at_limit = b"{}" + b" " * (LIMIT - 2)  # whitespace may follow the value

    mark = gateway_stack.fc.mark()
    answer = client("POST", MSP + "/cmd/reboot", body=at_limit, content_type="application/json")
    assert (answer.status, answer.body) == (200, b"{}")
    gateway_stack.fc.wait_for_frame(MSP_REBOOT, mark)

    # The gateway goes on serving, and the refused body reached nothing.
    assert_refused(gateway_stack.fc, client, "/cmd/reboot", at_limit + b" ", 413,
                   b"Failed to buffer the request body: length limit exceeded")


# --- host check ----------------------------------------------------------

HOSTS = [
    ("localhost", True),
    ("LOCALHOST:3000", True),
    ("127.0.0.1", True),
    ("127.1.2.3:8080", True),
    ("[::1]:50061", True),
    ("evil.test", False),
    ("evil.test:50061", False),
    ("localhost.evil.test", False),
    ("127.0.0.1.evil.test", False),
    ("[::2]", False),
    ("0.0.0.0", False),
]


def assert_host_check(gateway_stack, client, headers: dict[str, str], local: bool, probe=None) -> None:
    """A motor command, a preflight and a read sent by `client` with
    `headers`: served if `local`, else each refused with a bare 403 that
    reaches nothing (shown by `probe`, the client itself by default) and
    logs nothing."""
    fc, gateway = gateway_stack.fc, gateway_stack.gateway
    mark, log_mark = fc.mark(), len(gateway.stderr_lines)
    command = client("POST", MSP + "/cmd/motor", headers=headers, body=MOTOR_BODY, content_type="application/json")
    if local:
        assert (command.status, command.body) == (200, b"{}")
        assert fc.wait_for_frame(MSP_SET_MOTOR, mark).payload == bytes.fromhex("dc05")
        return
    preflight = client("OPTIONS", MSP + "/cmd/motor", headers=headers | {"access-control-request-method": "POST"})
    read = client("GET", MSP + "/attitude", headers=headers)
    for answer in (command, preflight, read):
        assert (answer.status, answer.body) == (403, b"")
        assert answer.header("content-type") is None
        assert [k for k, _ in answer.headers if k.startswith("access-control-") or k == "vary"] == []
    assert_nothing_reached(fc, probe or client, mark)
    assert gateway.stderr_lines[log_mark:] == []


# A page of a remote name re-pointed at this machine is same-origin for the
# browser: only the host it names tells it apart.
@pytest.mark.parametrize("host, local", HOSTS, ids=[h for h, _ in HOSTS])
@pytest.mark.parametrize("transport", ["curl-http1.1", "curl-h2c"])
def test_only_requests_naming_a_local_host_are_served(gateway_stack, tmp_path, transport, host, local):
    assert_host_check(gateway_stack, make_client(transport, tmp_path), {"host": host, "origin": f"http://{host}"},
                      local)


# Over HTTP/2 a host field may come beside :authority; a request whose two
# name different hosts is served only if both are local.
AUTHORITY_AND_HOST = [
    ("localhost", "evil.test", False),
    ("evil.test", "localhost", False),
    ("localhost", "[::1]:50061", True),
]


@pytest.mark.parametrize("authority, host, local", AUTHORITY_AND_HOST,
                         ids=[f"{a} + {h}" for a, h, _ in AUTHORITY_AND_HOST])
def test_h2c_authority_and_host_field_must_both_be_local(gateway_stack, authority, host, local):
    assert_host_check(gateway_stack, RawH2(authority), {"host": host, "origin": f"http://{authority}"}, local,
                      probe=RawH2(f"[::1]:{GATEWAY_PORT}"))


# --- HTTP/1.1 framing ----------------------------------------------------

def raw_http1(data: bytes) -> tuple[int, bytes, bytes]:
    """Sends `data` on one connection and reads until the gateway closes it:
    the first response's status and body, and any bytes after that body."""
    with socket.create_connection(("::1", GATEWAY_PORT), timeout=30) as sock:
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    head, _, rest = received.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next(int(v) for k, _, v in (line.partition(b":") for line in lines[1:]) if k.lower() == b"content-length")
    return int(lines[0].split()[1]), rest[:length], rest[length:]


def post_head(fields: str) -> bytes:
    return f"POST {MSP}/cmd/motor HTTP/1.1\r\nContent-Type: application/json\r\n{fields}\r\n".encode()


SMUGGLED = post_head(f"Host: [::1]\r\nContent-Length: {len(MOTOR_BODY)}\r\n") + MOTOR_BODY
CHUNKED = post_head("Host: [::1]\r\nTransfer-Encoding: chunked\r\n") + b"2\r\n{}\r\n0\r\n"
BODY_FAILED = b"Failed to buffer the request body: header limit exceeded"
FRAMING = [
    ("two host fields", post_head("Host: [::1]\r\nHost: [::1]\r\nContent-Length: 2\r\n") + b"{}", 400, b""),
    ("chunked, then gzip", post_head("Host: [::1]\r\nTransfer-Encoding: chunked, gzip\r\n"), 400, b""),
    ("not chunked, with a length",
     post_head(f"Host: [::1]\r\nTransfer-Encoding: xchunked\r\nContent-Length: {len(SMUGGLED)}\r\n"), 400, b""),
    ("not chunked", post_head("Host: [::1]\r\nTransfer-Encoding: xchunked\r\n"), 400, b""),
    ("length beside chunked", post_head("Host: [::1]\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
     400, b""),
    ("gzip, then chunked", post_head("Host: [::1]\r\nTransfer-Encoding: gzip, chunked\r\n"), 501, b""),
    ("8 MiB of trailers", CHUNKED + (b"X-Trailer: " + b"t" * 100 + b"\r\n") * 75_000 + b"\r\n", 400, BODY_FAILED),
    ("one trailer field of 70 KB", CHUNKED + b"X-Big: " + b"b" * 70_000 + b"\r\n\r\n", 400, BODY_FAILED),
]


# The bytes after a request the gateway cannot frame are never read as a
# request: the command they hold never reaches the flight controller.
@pytest.mark.parametrize("request_bytes, status, body", [r[1:] for r in FRAMING], ids=[r[0] for r in FRAMING])
def test_untrusted_framing_is_refused_and_the_connection_ends(gateway_stack, tmp_path, request_bytes, status, body):
    mark = gateway_stack.fc.mark()
    assert raw_http1(request_bytes + SMUGGLED) == (status, body, b"")
    assert_nothing_reached(gateway_stack.fc, make_client("curl-http1.1", tmp_path), mark)


def test_trailers_are_dropped_and_an_absolute_form_target_is_routed_by_its_path(gateway_stack):
    mark = gateway_stack.fc.mark()
    chunked = (post_head("Host: [::1]\r\nTransfer-Encoding: chunked\r\n")
               + f"{len(MOTOR_BODY):x}\r\n".encode() + MOTOR_BODY + b"\r\n0\r\nX-Sum: 1\r\n\r\n")
    absolute = f"GET http://[::1]:{GATEWAY_PORT}{MSP}/attitude?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n"
    status, body, rest = raw_http1(chunked + absolute.encode())
    assert (status, body) == (200, b"{}")
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
    assert rest.endswith(b'\r\n\r\n{"pitch":-34,"roll":12,"yaw":180}')
    assert gateway_stack.fc.wait_for_frame(MSP_SET_MOTOR, mark).payload == bytes.fromhex("dc05")


# --- router and cross-origin rule ----------------------------------------

ORIGINS = [
    ("http://localhost:8080", True),
    ("http://localhost", True),
    ("http://127.0.0.1:3000", True),
    ("http://127.0.0.10", True),
    ("http://[::1]:5173", True),
    ("http://localhost.example.test", False),  # a remote name that only begins like a local one
    ("http://127.0.0.1.example.test", False),
    ("http://localhost:3000.example.test", False),
    ("https://localhost", False),
    ("http://LOCALHOST:3000", False),
    ("null", False),
    (None, False),
]
ORIGIN_IDS = [str(o) for o, _ in ORIGINS]


@pytest.mark.parametrize("origin, allowed", ORIGINS, ids=ORIGIN_IDS)
def test_preflight_is_answered_by_the_gateway_for_any_origin(gateway_stack, client, origin, allowed):
    headers = {"access-control-request-method": "POST", "access-control-request-headers": "content-type"}
    if origin:
        headers["origin"] = origin
    answer = client("OPTIONS", MSP + "/cmd/motor", headers=headers)
    assert (answer.status, answer.body) == (200, b"")
    assert answer.header("access-control-allow-origin") == (origin if allowed else None)
    assert answer.header("vary") == VARY
    assert answer.header("access-control-allow-methods") == "GET,POST"
    assert answer.header("access-control-allow-headers") == "content-type"
    assert answer.header("access-control-max-age") == "3600"
    assert answer.header("access-control-allow-credentials") is None


@pytest.mark.parametrize("origin, allowed", ORIGINS, ids=ORIGIN_IDS)
def test_simple_requests_are_served_and_marked_readable_for_local_origins_only(gateway_stack, client, origin, allowed):
    headers = {"origin": origin} if origin else {}
    mark = gateway_stack.fc.mark()
    read = client("GET", MSP + "/attitude", headers=headers)
    gateway_stack.fc.wait_for_frame(MSP_ATTITUDE, mark)
    assert (read.status, read.body) == (200, b'{"pitch":-34,"roll":12,"yaw":180}')
    assert read.header("access-control-allow-origin") == (origin if allowed else None)
    assert read.header("vary") == VARY
    assert read.header("access-control-allow-methods") is None

    # A form post, which a page may send anywhere without a preflight, never
    # becomes a command.
    post = assert_refused(gateway_stack.fc, client, "/cmd/motor", b'{"motor_values":[2000]}', 415, WRONG_TYPE,
                          "text/plain", headers)
    assert post.header("access-control-allow-origin") == (origin if allowed else None)
    assert post.header("vary") == VARY


ROUTING = [
    ("GET", MSP + "/attitude/", 404, None),
    ("GET", "/qel-api/gateway/MSP/attitude", 404, None),
    ("GET", MSP, 404, None),
    ("POST", MSP + "/unknown", 404, None),
    ("POST", MSP + "/attitude", 405, "GET,HEAD"),
    ("DELETE", MSP + "/attitude", 405, "GET,HEAD"),
    ("GET", MSP + "/cmd/motor", 405, "POST"),
    ("HEAD", MSP + "/cmd/motor", 405, "POST"),
]


@pytest.mark.parametrize("method, path, status, allow", ROUTING, ids=[f"{m} {p}" for m, p, _, _ in ROUTING])
def test_unknown_path_and_wrong_method(gateway_stack, client, method, path, status, allow):
    answer = client(method, path, headers={"origin": "http://localhost:8080"})
    assert (answer.status, answer.body) == (status, b"")
    assert answer.header("allow") == allow
    assert answer.header("vary") == VARY
    assert answer.header("access-control-allow-origin") == "http://localhost:8080"


def test_head_makes_the_call_and_sends_no_body(gateway_stack, client):
    mark = gateway_stack.fc.mark()
    answer = client("HEAD", MSP + "/attitude")
    assert (answer.status, answer.body) == (200, b"")
    assert answer.header("content-type") == "application/json"
    assert answer.header("content-length") == str(len(b'{"pitch":-34,"roll":12,"yaw":180}'))
    gateway_stack.fc.wait_for_frame(MSP_ATTITUDE, mark)


def test_failed_call_is_answered_500_and_logged_once(gateway_stack, client):
    gateway = gateway_stack.gateway
    mark = len(gateway.stderr_lines)
    # The MSP service refuses a heading beyond 16 bits.
    answer = client("POST", MSP + "/cmd/head", body=b'{"heading":65536}', content_type="application/json")
    assert (answer.status, answer.body) == (500, b"")
    assert answer.header("content-type") is None
    assert answer.header("vary") == VARY

    # A second failure, logged after the first, tells when the first
    # request's lines are all in.
    assert client("POST", MSP + "/cmd/led_colors", body=b"{}", content_type="application/json").status == 500
    gateway.wait_for_line("Missing color", start=mark)
    lines = [re.fullmatch(r"\[\d\d:\d\d:\d\d\] (.*)\n", line) for line in gateway.stderr_lines[mark:]]
    assert [m and m.group(1) for m in lines] == [
        "ERROR    gRPC: code: 'Client specified an invalid argument', message: \"heading must fit in u16\"",
        "ERROR    gRPC: code: 'Client specified an invalid argument', message: \"Missing color\"",
    ]
