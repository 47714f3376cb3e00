#!/usr/bin/env python3
"""Stand-ins for the service's balancing and registration servers.

Written from the wire formats alone, independently of the device's code, so
that a mistake shared by both sides cannot hide. Standard library only.

    service_servers.py balancing    [--host H] [--port 48500] [--key K]
    service_servers.py registration [--host H] [--port 80] [--key K]
                                    [--token T] [--devid D] [--reg-host N]

Control: JSON lines. On standard output the server prints
  {"event":"ready","port":N}
  {"event":"request","ok":true|false,"errors":[...],...}   one per request
  {"event":"replied","conn":N}                               after its reply
and on standard input it takes
  {"cmd":"script","replies":[R, ...]}   replies for the next connections,
                                        in order (an empty queue: "silence")
  {"cmd":"expect","token":T,"devid":D}  (registration) what to check
  {"cmd":"quit"}
Standard input's end stops the server too.

Balancing reply R: {"text":"first:host:port", "status":0, "declared":T,
  "raw_hex":"...", "splits":[n, ...], "gap_ms":30, "silence":true,
  "close":true}. Without raw_hex the reply is
  u32le T | RC4(u16 0, u16 status, 4 zero bytes, text); T defaults to the
  true length; splits cut the bytes into pieces written gap_ms apart.
Registration reply R: {"body":"3"} (Content-Length), {"body":"3",
  "framing":"chunked"|"close"|"length"}, {"raw":"text as is"},
  {"silence":true}, plus "splits", "gap_ms" and "close" as above.
"""

import argparse
import base64
import json
import socket
import socketserver
import struct
import sys
import threading
import time

OUT_LOCK = threading.Lock()


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.queue = []
        self.conns = 0
        self.token = args.token
        self.devid = args.devid

    def next_reply(self):
        with self.lock:
            self.conns += 1
            reply = self.queue.pop(0) if self.queue else {"silence": True}
            return self.conns, reply


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def write_pieces(sock, data, reply):
    splits = reply.get("splits") or []
    gap = reply.get("gap_ms", 30) / 1000.0
    pos = 0
    pieces = []
    for n in splits:
        pieces.append(data[pos:pos + n])
        pos += n
    pieces.append(data[pos:])
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(gap)
        if piece:
            sock.sendall(piece)


def hold_until_peer_closes(sock):
    sock.settimeout(120)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def balancing_request(sock, key):
    """Reads one request; returns its description with the checks made."""
    ev = {"event": "request", "errors": []}
    head = recv_exact(sock, 4)
    if len(head) < 4:
        ev["errors"].append("short length word")
        return ev
    (total,) = struct.unpack("<I", head)
    ev["length"] = total
    if total < 12 or total > 4096:
        ev["errors"].append("length %d out of range" % total)
        return ev
    body = recv_exact(sock, total - 4)
    if len(body) != total - 4:
        ev["errors"].append("got %d of %d bytes" % (len(body) + 4, total))
        return ev
    plain = rc4(key, body)
    rtype, zero, inner, one = struct.unpack("<HHHH", plain[:8])
    devid = plain[8:]
    ev.update(type=rtype, devid=devid.decode("latin-1"))
    if zero != 0:
        ev["errors"].append("second field %d, not 0" % zero)
    if inner != len(devid) + 4:
        ev["errors"].append("inner length %d for an ID of %d" % (inner, len(devid)))
    if one != 1:
        ev["errors"].append("fourth field %d, not 1" % one)
    if b"\0" in devid:
        ev["errors"].append("NUL inside the ID")
    return ev


def balancing_reply_bytes(key, reply):
    if "raw_hex" in reply:
        return bytes.fromhex(reply["raw_hex"])
    text = reply.get("text", "").encode("latin-1")
    plain = struct.pack("<HH", 0, reply.get("status", 0)) + b"\0" * 4 + text
    declared = reply.get("declared", len(plain) + 4)
    return struct.pack("<I", declared) + rc4(key, plain)


class ScriptedHandler(socketserver.BaseRequestHandler):
    """One connection: read and check the request, then act out the next
    scripted reply."""

    def read_request(self, st):
        raise NotImplementedError

    def reply_bytes(self, st, reply):
        raise NotImplementedError

    def handle(self):
        st = self.server.state
        conn, reply = st.next_reply()
        self.request.settimeout(10)
        try:
            ev = self.read_request(st)
        except OSError as e:
            ev = {"event": "request", "errors": [str(e)]}
        ev["conn"] = conn
        ev["ok"] = not ev["errors"]
        emit(ev)
        if reply.get("silence"):
            hold_until_peer_closes(self.request)
            return
        try:
            write_pieces(self.request, self.reply_bytes(st, reply), reply)
        except OSError as e:
            emit({"event": "error", "conn": conn, "what": str(e)})
        emit({"event": "replied", "conn": conn})
        if not reply.get("close", True):
            hold_until_peer_closes(self.request)


class BalancingHandler(ScriptedHandler):
    def read_request(self, st):
        return balancing_request(self.request, st.args.key.encode())

    def reply_bytes(self, st, reply):
        return balancing_reply_bytes(st.args.key.encode(), reply)


REG_HEAD = ("GET /g_regdev.php?c={q} HTTP/1.0\r\nAccept: */*\r\n"
            "User-Agent: Mozilla/4.0\r\nContent-Length: 0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nHost: {host}\r\n\r\n")


def registration_request(sock, st):
    ev = {"event": "request", "errors": []}
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 8192:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    text = data.decode("latin-1")
    if "\r\n\r\n" not in text:
        ev["errors"].append("no end of head")
        return ev
    line = text.split("\r\n", 1)[0]
    prefix, suffix = "GET /g_regdev.php?c=", " HTTP/1.0"
    if not (line.startswith(prefix) and line.endswith(suffix)):
        ev["errors"].append("request line %r" % line)
        return ev
    q = line[len(prefix):-len(suffix)]
    ev["query"] = q
    want = REG_HEAD.format(q=q, host=st.args.reg_host)
    if st.args.reg_host and text != want:
        ev["errors"].append("head differs: %r" % text)
    try:
        enc = base64.b64decode(q, validate=True)
    except ValueError as e:
        ev["errors"].append("base64: %s" % e)
        return ev
    plain = rc4(st.args.key.encode(), enc).decode("latin-1")
    if "|" not in plain:
        ev["errors"].append("no '|' in %r" % plain)
        return ev
    token, devid = plain.split("|", 1)
    ev.update(token=token, devid=devid)
    with st.lock:
        want_token, want_devid = st.token, st.devid
    if want_token is not None and token != want_token:
        ev["errors"].append("token %r, not %r" % (token, want_token))
    if want_devid is not None and devid != want_devid:
        ev["errors"].append("ID %r, not %r" % (devid, want_devid))
    return ev


def registration_reply_bytes(reply):
    if "raw" in reply:
        return reply["raw"].encode("latin-1")
    body = reply.get("body", "").encode("latin-1")
    framing = reply.get("framing", "length")
    head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
    if framing == "chunked":
        head = head.replace("1.0", "1.1", 1) + "Transfer-Encoding: chunked\r\n"
        body = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n" if body else b"0\r\n\r\n"
    elif framing == "length":
        head += "Content-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode("latin-1") + body


class RegistrationHandler(ScriptedHandler):
    def read_request(self, st):
        return registration_request(self.request, st)

    def reply_bytes(self, st, reply):
        return registration_reply_bytes(reply)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def control_loop(server, st):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            emit({"event": "error", "what": "bad control line"})
            continue
        what = cmd.get("cmd")
        if what == "script":
            with st.lock:
                st.queue.extend(cmd.get("replies", []))
            emit({"event": "scripted", "queued": len(st.queue)})
        elif what == "expect":
            with st.lock:
                st.token = cmd.get("token")
                st.devid = cmd.get("devid")
            emit({"event": "expecting"})
        elif what == "quit":
            break
    server.shutdown()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("kind", choices=["balancing", "registration"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int)
    ap.add_argument("--key")
    ap.add_argument("--token")
    ap.add_argument("--devid")
    ap.add_argument("--reg-host", default="")
    args = ap.parse_args()
    if args.kind == "balancing":
        args.port = args.port or 48500
        args.key = args.key or "torvane-5c3b1d2e8a9f04"
        handler = BalancingHandler
    else:
        args.port = args.port or 80
        args.key = args.key or "TRMevrast73"
        handler = RegistrationHandler
    server = Server((args.host, args.port), handler)
    server.state = State(args)
    emit({"event": "ready", "port": server.server_address[1]})
    threading.Thread(target=control_loop, args=(server, server.state), daemon=True).start()
    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    main()
