#!/usr/bin/env python3
"""A scripted SCT client peer over raw UDP.

It runs the client side of the handshake against an SCT listener, one case
at a time (every row of the listener's validation table), and once
connected sends messages and crafted ACKs and NAKs, answers ACKs with ACK2,
reassembles what arrives and shuts down. Each case prints one JSON line
that starts with its name and verdict:

    {"case":"version_3","ok":true,"answer":"none",...}

and the run ends with a summary line {"summary":{...}}. The exit status is
0 when every case was ok, 1 otherwise, 2 for a usage error.

    sct_peer.py --target 127.0.0.1:40000 [--cases connect,bad_cookie | --all]
                [--quiet-ms 800] [--check-cookie] [--listener-mss 1476]
                [--listener-window 1000] [--backlog 5] [--seed N]
    sct_peer.py --list

A case that creates a backlog entry on the listener (every case answered
with a cookie) holds one of its slots until the entry is accepted or
expires (30 s); "backlog_full" therefore wants a fresh listener whose
backlog is empty, and runs last when named with others.
"""

import argparse
import json
import random
import select
import socket
import sys
import time
from typing import Callable, Dict, List, Optional, Tuple

import sct_wire as w

Addr = Tuple[str, int]


class Options:
    def __init__(self, **kw):
        self.target: Addr = kw.get("target", ("127.0.0.1", 0))
        self.bind_ip: str = kw.get("bind_ip", "0.0.0.0")
        self.quiet_ms: int = kw.get("quiet_ms", 800)
        self.timeout_ms: int = kw.get("timeout_ms", 5000)
        self.check_cookie: bool = kw.get("check_cookie", False)
        self.listener_mss: int = kw.get("listener_mss", w.DEFAULT_MSS)
        self.listener_window: int = kw.get("listener_window", w.DEFAULT_WINDOW)
        self.backlog: int = kw.get("backlog", 5)
        self.mss: int = kw.get("mss", w.DEFAULT_MSS)
        self.window: int = kw.get("window", w.DEFAULT_WINDOW)
        self.rng = random.Random(kw.get("seed"))


def now_us() -> int:
    return time.monotonic_ns() // 1000


# ------------------------------------------------------------------ link

class Link:
    """One UDP socket of the peer; every datagram that arrives is kept with
    its source in `seen` as well as handed back."""

    def __init__(self, opts: Options):
        self.opts = opts
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((opts.bind_ip, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.created_us = now_us()
        self.seen: List[Tuple[w.Decoded, Addr]] = []
        self.oversize = 0

    def close(self):
        self.sock.close()

    def local_seen(self) -> Addr:
        """Our address and port as the target sees them: the source address
        that the route to the target picks, and our bound port."""
        ip, port = self.sock.getsockname()
        if ip == "0.0.0.0":
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.connect(self.opts.target)
                ip = probe.getsockname()[0]
            finally:
                probe.close()
        return ip, port

    def send(self, raw: bytes, to: Optional[Addr] = None):
        self.sock.sendto(raw, to or self.opts.target)

    def recv(self, timeout_s: float) -> Optional[Tuple[w.Decoded, Addr]]:
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout_s))
        if not r:
            return None
        raw, src = self.sock.recvfrom(65536)
        if len(raw) > w.MAX_DATAGRAM:
            self.oversize += 1
        d = w.decode(raw)
        self.seen.append((d, src))
        return d, src

    def collect(self, quiet_ms: int, want: Optional[Callable[[w.Decoded], bool]] = None,
                limit_ms: Optional[int] = None) -> List[w.Decoded]:
        """Everything that arrives until nothing has come for quiet_ms (or,
        with want, until a datagram for which want holds)."""
        got = []
        end = time.monotonic() + (limit_ms or self.opts.timeout_ms) / 1000.0
        while True:
            left = min(quiet_ms / 1000.0, end - time.monotonic())
            if left <= 0:
                return got
            r = self.recv(left)
            if r is None:
                return got
            got.append(r[0])
            if want and want(r[0]):
                return got


def classify(answers: List[w.Decoded], own_id: int) -> str:
    """The name of what came back: none, cookie (a first request answered),
    final (a response answered), or the control or data kind seen.
    Keep-alives are left out: a connected socket sends one by its own timer
    after 3 s without sending anything, whatever it was sent, so one is no
    answer to a handshake."""
    answers = [d for d in answers
               if not (d.kind == "ctrl" and d.ctrl and d.ctrl.ctype == w.CTRL_KEEPALIVE)]
    if not answers:
        return "none"
    names = []
    for d in answers:
        if d.hs:
            names.append("cookie" if d.hs.req_type == w.HS_REQUEST else "final")
        elif d.kind == "ctrl":
            names.append(d.ctrl.name.replace("SCT_CTRL_", "").lower())
        else:
            names.append(d.kind)
    return "+".join(sorted(set(names)))


# -------------------------------------------------------------- handshake

class Client:
    """The client half of one handshake on its own UDP socket."""

    def __init__(self, opts: Options, sock_id: Optional[int] = None, isn: Optional[int] = None,
                 mss: Optional[int] = None, window: Optional[int] = None):
        self.opts = opts
        self.link = Link(opts)
        self.sock_id = sock_id if sock_id is not None else opts.rng.randint(1, 0x7FFFFFFF)
        self.isn = isn if isn is not None else opts.rng.randint(1, 0x7FFFFFFF)
        self.mss = mss if mss is not None else opts.mss
        self.window = window if window is not None else opts.window
        self.cookie = 0
        self.cookie_answer: Optional[w.Handshake] = None
        self.final: Optional[w.Handshake] = None

    def request(self, **over) -> w.Handshake:
        hs = w.Handshake(req_type=w.HS_REQUEST, socket_id=self.sock_id, isn=self.isn,
                         mss=self.mss, window=self.window, cookie=0, addr=self.opts.target[0])
        for k, v in over.items():
            setattr(hs, k, v)
        return hs

    def response(self, **over) -> w.Handshake:
        return self.request(req_type=w.HS_RESPONSE, cookie=self.cookie, **over)

    def exchange(self, hs: w.Handshake) -> List[w.Decoded]:
        """Sends one handshake and returns what came back before a quiet
        period (or the first handshake addressed to us)."""
        self.link.send(hs.encode())
        return self.link.collect(self.opts.quiet_ms,
                                 want=lambda d: d.hs is not None and d.hs.dest == self.sock_id)

    def cookie_problems(self, hs: w.Handshake, sent: w.Handshake) -> List[str]:
        """Differences of a cookie answer from the table: addressed to us,
        everything but the cookie as we sent it."""
        p = []
        if hs.dest != self.sock_id:
            p.append("destination %d, not our ID" % hs.dest)
        for f in ("version", "socket_type", "isn", "mss", "window", "socket_id", "addr",
                  "reserved"):
            if getattr(hs, f) != getattr(sent, f):
                p.append("%s %r, sent %r" % (f, getattr(hs, f), getattr(sent, f)))
        return p

    def final_problems(self, hs: w.Handshake, sent: w.Handshake) -> List[str]:
        """Differences of a final answer from the table: to us, version 4,
        our ISN and cookie, the smaller MSS, the listener's window, a new
        socket ID, our address as seen in word 12."""
        p = []
        if hs.dest != self.sock_id:
            p.append("destination %d, not our ID" % hs.dest)
        if hs.version != w.HS_VERSION:
            p.append("version %d" % hs.version)
        if hs.isn != sent.isn:
            p.append("isn %d, sent %d" % (hs.isn, sent.isn))
        if hs.cookie != sent.cookie:
            p.append("cookie %#x, sent %#x" % (hs.cookie, sent.cookie))
        if hs.mss > sent.mss:
            p.append("MSS %d above the %d offered" % (hs.mss, sent.mss))
        want_mss = min(sent.mss, self.opts.listener_mss)
        if hs.mss != want_mss:
            p.append("MSS %d, expected %d" % (hs.mss, want_mss))
        if hs.window != self.opts.listener_window:
            p.append("window %d, expected the listener's %d" % (hs.window,
                                                                self.opts.listener_window))
        if hs.socket_id == 0:
            p.append("new socket ID 0")
        seen_ip = self.link.local_seen()[0]
        if hs.addr != seen_ip:
            p.append("address word %s, we are %s" % (hs.addr, seen_ip))
        return p

    def connect(self, tries: int = 10) -> Dict:
        """The whole handshake, each step repeated as a client repeats it.
        The result says how far it got and what differed from the table."""
        out: Dict = {"stage": "request", "problems": []}
        req = self.request()
        for _ in range(tries):
            ans = [d for d in self.exchange(req) if d.hs and d.hs.dest == self.sock_id]
            if ans:
                self.cookie_answer = ans[0].hs
                break
        else:
            return out
        self.cookie = self.cookie_answer.cookie
        out["problems"] += self.cookie_problems(self.cookie_answer, req)
        out["cookie"] = self.cookie
        ip, port = self.link.local_seen()
        out["cookie_plain_form"] = self.cookie == w.cookie_for(ip, port)
        if self.opts.check_cookie and not out["cookie_plain_form"]:
            out["problems"].append("cookie %#x is not the MD5 form %#x for %s:%d" % (
                self.cookie, w.cookie_for(ip, port), ip, port))
        out["stage"] = "response"
        resp = self.response()
        for _ in range(tries):
            ans = [d for d in self.exchange(resp)
                   if d.hs and d.hs.dest == self.sock_id and d.hs.req_type == w.HS_RESPONSE]
            if ans:
                self.final = ans[0].hs
                break
        else:
            return out
        out["problems"] += self.final_problems(self.final, resp)
        out["stage"] = "connected"
        out["final"] = self.final.fields()
        return out


# ------------------------------------------------------------- connection

class Connection:
    """A connected peer: a simple, correct sender (everything queued is sent
    at once within the peer's window, resent on NAK or when ACKs stall) and
    receiver (in-order reassembly, full ACK after each batch, an immediate
    NAK for each gap), driven by pump()."""

    def __init__(self, client: Client):
        c = client
        self.c = c
        self.link = c.link
        self.opts = c.opts
        self.peer_id = c.final.socket_id
        self.own_id = c.sock_id
        isn = c.isn
        # Our payload per packet follows the answered MSS, so that we never
        # send a datagram above the smaller of the two ends' sizes.
        self.payload = min(c.mss, c.final.mss) - 44
        self.peer_window = c.final.window
        # Sender.
        self.next_seq = isn
        self.msgno = 0
        self.unacked: Dict[int, bytes] = {}
        self.order: List[int] = []
        self.highest_acked = isn
        self.last_progress = time.monotonic()
        self.acks_seen: List[w.Ack] = []
        self.ack2_sent = 0
        self.retransmits = 0
        self.sent_once = set()
        # Receiver.
        self.L = w.sequence_dec(isn)
        self.buf: Dict[int, w.DataPacket] = {}
        self.partial: List[bytes] = []
        self.messages: List[bytes] = []
        self.data_seen: List[w.DataPacket] = []
        self.duplicates = 0
        self.ack_no = 0
        self.auto_ack = True
        self.acked_L: Optional[int] = None
        # Everything else that came in.
        self.shutdowns: List[bytes] = []
        self.keepalives = 0
        self.naks: List[list] = []
        self.other: List[dict] = []

    # sending
    def send_message(self, data: bytes) -> List[int]:
        self.msgno = w.message_inc(self.msgno)
        parts = w.split_message(data, self.payload)
        seqs = []
        for i, part in enumerate(parts):
            pkt = w.DataPacket(seq=self.next_seq, msgno=self.msgno, first=(i == 0),
                               last=(i == len(parts) - 1), dest=self.peer_id, payload=part,
                               timestamp=(now_us() - self.link.created_us) & 0xFFFFFFFF)
            raw = pkt.encode()
            self.unacked[pkt.seq] = raw
            self.order.append(pkt.seq)
            seqs.append(pkt.seq)
            self.next_seq = w.sequence_inc(self.next_seq)
        self._send_window()
        return seqs

    def _send_window(self):
        for seq in self.order:
            if w.sequence_off(self.highest_acked, seq) >= self.peer_window - 1:
                break
            if seq not in self.sent_once:
                self.link.send(self.unacked[seq])
                self.sent_once.add(seq)

    def all_acked(self) -> bool:
        return not self.unacked

    def send_ctrl(self, raw: bytes):
        self.link.send(raw)

    def ack(self, next_expected: Optional[int] = None, light: bool = False):
        """A full (or light) ACK naming next_expected, by default our real
        next expected number."""
        self.ack_no = w.sequence_inc(self.ack_no)
        ne = w.sequence_inc(self.L) if next_expected is None else next_expected
        a = w.Ack(ack_no=self.ack_no, next_expected=ne, rtt=10000, rtt_var=1000,
                  window=max(2, w.DEFAULT_WINDOW - len(self.buf)), recv_speed=1000,
                  capacity=4000, dest=self.peer_id, light=light)
        self.link.send(a.encode())
        self.acked_L = self.L

    def nak(self, losses: List[w.LossItem]):
        self.link.send(w.Nak(losses, dest=self.peer_id).encode())

    def shutdown(self):
        self.link.send(w.shutdown(self.peer_id))

    # receiving
    def _on_data(self, d: w.DataPacket):
        self.data_seen.append(d)
        if d.dest != self.own_id:
            self.other.append({"data_to": d.dest})
            return
        off = w.sequence_off(self.L, d.seq)
        if off <= 0 or d.seq in self.buf:
            self.duplicates += 1
            return
        prev_high = max([w.sequence_off(self.L, s) for s in self.buf] or [0])
        self.buf[d.seq] = d
        if off > prev_high + 1:
            first = w.sequence_incN(self.L, prev_high + 1)
            last = w.sequence_dec(d.seq)
            self.nak([first] if first == last else [(first, last)])
        while w.sequence_inc(self.L) in self.buf:
            self.L = w.sequence_inc(self.L)
            p = self.buf.pop(self.L)
            if p.first:
                self.partial = []
            self.partial.append(p.payload)
            if p.last:
                self.messages.append(b"".join(self.partial))
                self.partial = []

    def _on_ack(self, a: w.Ack):
        self.acks_seen.append(a)
        if not a.light:
            self.link.send(w.ack2(self.peer_id, a.ack_no))
            self.ack2_sent += 1
        m = a.next_expected
        if w.sequence_cmp(m, self.highest_acked) > 0:
            self.highest_acked = m
            self.last_progress = time.monotonic()
        if not a.light:
            for seq in list(self.order):
                if w.sequence_off(seq, m) > 0:
                    self.unacked.pop(seq, None)
                    self.sent_once.discard(seq)
                    self.order.remove(seq)
        self._send_window()

    def _on_nak(self, items):
        self.naks.append([list(x) if isinstance(x, tuple) else x for x in items])
        for seq in w.nak_numbers(items):
            if seq in self.unacked:
                self.link.send(self.unacked[seq])
                self.retransmits += 1

    def handle(self, d: w.Decoded):
        if d.kind == "data":
            self._on_data(d.data)
        elif d.kind == "ctrl":
            t = d.ctrl.ctype
            if t == w.CTRL_ACK and d.ack:
                self._on_ack(d.ack)
            elif t == w.CTRL_NAK:
                self._on_nak(d.nak or [])
            elif t == w.CTRL_SHUTDOWN:
                self.shutdowns.append(d.raw)
            elif t == w.CTRL_KEEPALIVE:
                self.keepalives += 1
            else:
                self.other.append(d.describe())

    def pump(self, until: Callable[[], bool], limit_ms: int, batch_ms: int = 20) -> bool:
        """Handles what arrives until `until` holds or limit_ms passed. With
        auto_ack, a full ACK follows each batch that moved the in-order
        point; unacknowledged data is resent when ACKs stall for 500 ms."""
        end = time.monotonic() + limit_ms / 1000.0
        while True:
            if until():
                return True
            left = end - time.monotonic()
            if left <= 0:
                return until()
            r = self.link.recv(min(left, batch_ms / 1000.0))
            if r is not None:
                self.handle(r[0])
                continue
            if self.auto_ack and self.acked_L != self.L:
                self.ack()
            if self.order and time.monotonic() - self.last_progress > 0.5:
                for seq in self.order[:64]:
                    self.link.send(self.unacked[seq])
                    self.retransmits += 1
                self.last_progress = time.monotonic()

    def quiet(self, ms: int):
        """Handles whatever arrives during ms."""
        self.pump(lambda: False, ms)

    def stats(self) -> dict:
        return {"messages_in": len(self.messages), "data_packets_in": len(self.data_seen),
                "duplicates_in": self.duplicates, "acks_in": len(self.acks_seen),
                "ack2_out": self.ack2_sent, "naks_in": self.naks[:8],
                "retransmits": self.retransmits, "shutdowns_in": len(self.shutdowns),
                "keepalives_in": self.keepalives, "oversize_in": self.link.oversize,
                "unacked": len(self.unacked)}


# ------------------------------------------------------------------ cases

CASES: List[Tuple[str, Callable]] = []


def case(fn):
    CASES.append((fn.__name__[5:], fn))
    return fn


def result(name: str, ok: bool, answer: str, **extra) -> dict:
    out = {"case": name, "ok": bool(ok), "answer": answer}
    out.update(extra)
    return out


def expect_answer(name: str, c: Client, hs: w.Handshake, expect: str = "none", **extra) -> dict:
    """Sends one handshake and reports whether the answer was the one
    expected."""
    got = c.exchange(hs)
    ans = classify(got, c.sock_id)
    return result(name, ans == expect, ans, expected=expect,
                  received=[d.describe() for d in got], **extra)


def rejected_request(name, expect="none", **over):
    def run(opts):
        c = Client(opts)
        try:
            return expect_answer(name, c, c.request(**over), expect, sent=over)
        finally:
            c.link.close()
    run.__name__ = "case_" + name
    run.__doc__ = "A first request with %s gets %s." % (
        ", ".join("%s %r" % kv for kv in over.items()), "no answer" if expect == "none" else expect)
    return case(run)


@case
def case_connect(opts):
    """A plain handshake: cookie answer and final answer exactly as the
    table gives them."""
    c = Client(opts)
    try:
        r = c.connect()
        ok = r["stage"] == "connected" and not r["problems"]
        return result("connect", ok, "final" if c.final else ("cookie" if c.cookie_answer
                                                               else "none"), **r)
    finally:
        c.link.close()


# Fields of a first request, one at a time, each refused by the listener
# without an answer; the smallest accepted MSS and window are answered.
rejected_request("version_3", version=3)
rejected_request("version_5", version=5)
rejected_request("isn_zero", isn=0)
rejected_request("mss_100", mss=100)
rejected_request("window_10", window=10)
rejected_request("socket_id_zero", socket_id=0)
rejected_request("cookie_nonzero", cookie=0x1234)
rejected_request("request_type_0", req_type=0)
rejected_request("request_type_2", req_type=2)
rejected_request("destination_nonzero", dest=0x5A5A5A5A)


@case
def case_smallest_accepted(opts):
    """MSS 101 and window 11 are enough (one socket ID for both, so they
    take one backlog slot)."""
    c = Client(opts)
    try:
        seen = {}
        for label, over in (("mss_101", {"mss": 101}), ("window_11", {"window": 11})):
            req = c.request(**over)
            got = c.exchange(req)
            ans = classify(got, c.sock_id)
            hs = next((d.hs for d in got if d.hs), None)
            seen[label] = {"answer": ans,
                           "problems": c.cookie_problems(hs, req) if hs else ["no answer"]}
        ok = all(v["answer"] == "cookie" and not v["problems"] for v in seen.values())
        return result("smallest_accepted", ok, "cookie" if ok else "see cases", cases=seen)
    finally:
        c.link.close()


@case
def case_response_without_request(opts):
    """A response (-1) for a client ID that the listener never saw."""
    c = Client(opts)
    try:
        c.cookie = 0x77777777
        return expect_answer("response_without_request", c, c.response())
    finally:
        c.link.close()


@case
def case_duplicate_request(opts):
    """Two first requests from one client ID: both answered with the same
    cookie (one backlog entry), and the handshake then completes."""
    c = Client(opts)
    try:
        req = c.request()
        cookies = []
        for _ in range(2):
            got = [d for d in c.exchange(req) if d.hs and d.hs.dest == c.sock_id]
            cookies.append(got[0].hs.cookie if got else None)
        r = c.connect()
        ok = None not in cookies and cookies[0] == cookies[1] and r["stage"] == "connected" \
            and not r["problems"]
        return result("duplicate_request", ok, "cookie" if None not in cookies else "none",
                      cookies=cookies, stage=r["stage"], problems=r["problems"])
    finally:
        c.link.close()


@case
def case_bad_cookie(opts):
    """A response with a wrong cookie is dropped; the right one then
    connects."""
    c = Client(opts)
    try:
        got = [d for d in c.exchange(c.request()) if d.hs]
        if not got:
            return result("bad_cookie", False, "none", note="first request not answered")
        right = got[0].hs.cookie
        wrong = {}
        for label, value in (("flipped_bit", right ^ 1), ("zero", 0),
                             ("inverted", (~right) & 0xFFFFFFFF)):
            if value == right:
                continue
            c.cookie = value
            wrong[label] = classify(c.exchange(c.response()), c.sock_id)
        c.cookie = right
        ans = classify(c.exchange(c.response()), c.sock_id)
        ok = all(v == "none" for v in wrong.values()) and ans == "final"
        return result("bad_cookie", ok, ans, wrong_cookies=wrong, expected="none, then final")
    finally:
        c.link.close()


@case
def case_response_mismatch(opts):
    """A response whose version, ISN, MSS, window or socket ID differs from
    the first request is dropped; the matching one then connects."""
    c = Client(opts)
    try:
        got = [d for d in c.exchange(c.request()) if d.hs]
        if not got:
            return result("response_mismatch", False, "none", note="first request not answered")
        c.cookie = got[0].hs.cookie
        wrong = {}
        for label, over in (("version", {"version": 5}),
                            ("isn", {"isn": w.sequence_inc(c.isn)}),
                            ("mss", {"mss": c.mss - 1}), ("window", {"window": c.window - 1})):
            wrong[label] = classify(c.exchange(c.response(**over)), c.sock_id)
        ans = classify(c.exchange(c.response()), c.sock_id)
        ok = all(v == "none" for v in wrong.values()) and ans == "final"
        return result("response_mismatch", ok, ans, wrong_fields=wrong,
                      expected="none, then final")
    finally:
        c.link.close()


@case
def case_response_repeat(opts):
    """A repeated response after the connection was made is answered again
    (by the connected socket) with the same new socket ID: no second
    socket."""
    c = Client(opts)
    try:
        r = c.connect()
        if r["stage"] != "connected":
            return result("response_repeat", False, "none", stage=r["stage"])
        first_id = c.final.socket_id
        got = [d for d in c.exchange(c.response()) if d.hs and d.hs.req_type == w.HS_RESPONSE]
        again = got[0].hs.socket_id if got else None
        return result("response_repeat", again == first_id, "final" if got else "none",
                      socket_id=first_id, repeated_socket_id=again)
    finally:
        c.link.close()


@case
def case_request_after_connect(opts):
    """A first request from a client ID that already has a connected socket
    reaches that socket and is dropped there."""
    c = Client(opts)
    try:
        r = c.connect()
        if r["stage"] != "connected":
            return result("request_after_connect", False, "none", stage=r["stage"])
        return expect_answer("request_after_connect", c, c.request())
    finally:
        c.link.close()


@case
def case_handshake_to_connected(opts):
    """Handshakes addressed to a socket that is not connecting (the
    listener's connected socket): a cookie answer and a final answer sent to
    it are dropped, and the connection goes on."""
    c = Client(opts)
    try:
        r = c.connect()
        if r["stage"] != "connected":
            return result("handshake_to_connected", False, "none", stage=r["stage"])
        seen = {}
        for label, req_type in (("cookie_answer", w.HS_REQUEST), ("final_answer", w.HS_RESPONSE)):
            hs = c.request(req_type=req_type, cookie=c.cookie, dest=c.final.socket_id)
            seen[label] = classify(c.exchange(hs), c.sock_id)
        # The connection still takes data: one message is acknowledged.
        conn = Connection(c)
        conn.send_message(b"alive")
        alive = conn.pump(conn.all_acked, opts.timeout_ms)
        ok = all(v == "none" for v in seen.values()) and alive and not conn.shutdowns
        return result("handshake_to_connected", ok, "+".join(sorted(set(seen.values()))),
                      answers=seen, still_connected=alive, **conn.stats())
    finally:
        c.link.close()


@case
def case_mss_above(opts):
    """A client offering MSS 1500 (above the listener's): the final answer
    carries the smaller MSS."""
    c = Client(opts, mss=1500)
    try:
        r = c.connect()
        ok = r["stage"] == "connected" and not r["problems"]
        return result("mss_above", ok, "final" if c.final else "none", offered=1500,
                      answered=c.final.mss if c.final else None,
                      expected=min(1500, opts.listener_mss), problems=r["problems"])
    finally:
        c.link.close()


# ---- connected cases

def connected(opts, isn=None) -> Tuple[Optional[Connection], dict]:
    c = Client(opts, isn=isn)
    r = c.connect()
    if r["stage"] != "connected":
        c.link.close()
        return None, r
    return Connection(c), r


def incoming(conn: Connection, opts: Options, ack: bool) -> bool:
    """Gets the listener side to send data: waits for what it sends by
    itself (a server's greeting), else sends one message for an echo
    server. With ack False nothing is acknowledged, so the other side keeps
    its packets queued."""
    conn.auto_ack = ack
    if conn.pump(lambda: bool(conn.data_seen), opts.quiet_ms):
        pass
    else:
        conn.send_message(b"probe %d" % opts.rng.randint(0, 1 << 30))
        conn.pump(lambda: bool(conn.data_seen), opts.timeout_ms)
    conn.quiet(opts.quiet_ms // 2)
    return bool(conn.data_seen)


def still_connected(conn: Connection, opts: Options) -> bool:
    """A new message is acknowledged and no shutdown came."""
    conn.auto_ack = True
    conn.send_message(b"still there?")
    return conn.pump(conn.all_acked, opts.timeout_ms) and not conn.shutdowns


def with_connection(name, body, isn=None):
    def run(opts):
        conn, r = connected(opts, isn=isn)
        if conn is None:
            return result(name, False, "none", stage=r["stage"], problems=r["problems"])
        try:
            out = body(conn, opts)
            out.setdefault("stats", conn.stats())
            return out
        finally:
            conn.link.close()
    run.__name__ = "case_" + name
    run.__doc__ = body.__doc__
    return case(run)


def _messages(conn, opts):
    """Messages of 1 byte, one full packet, one packet and a byte, and
    several packets are acknowledged completely; an echo server's answers
    (when any) come back whole and in order."""
    sizes = [1, conn.payload, conn.payload + 1, 3 * conn.payload + 7, 100]
    sent = [bytes((i * 7 + n) & 0xFF for i in range(n)) for n in sizes]
    for m in sent:
        conn.send_message(m)
    ok = conn.pump(conn.all_acked, opts.timeout_ms)
    conn.pump(lambda: len(conn.messages) >= len(sent), opts.quiet_ms)
    echoed = conn.messages[-len(sent):] == sent if len(conn.messages) >= len(sent) else None
    return result("messages", ok and echoed is not False, "ack", sizes=sizes,
                  all_acked=ok, echoed_intact=echoed)


with_connection("messages", _messages)


def _across_wrap(conn, opts):
    """A connection whose initial sequence number lies just below the wrap:
    packets numbered 0x7FFFFFFD .. 0 .. 14 are all acknowledged."""
    seqs = []
    for i in range(6):
        seqs += conn.send_message(bytes([i]) * (conn.payload * 2 + 10))
    ok = conn.pump(conn.all_acked, opts.timeout_ms)
    return result("across_wrap", ok, "ack", first_seq=seqs[0], last_seq=seqs[-1],
                  passes_zero=0 in seqs, all_acked=ok)


with_connection("across_wrap", _across_wrap, isn=0x7FFFFFFD)


def _receive(conn, opts):
    """What the listener side sends arrives complete: every message
    reassembled, ACKed and answered with ACK2 when ACKs come."""
    got = incoming(conn, opts, ack=True)
    conn.quiet(opts.quiet_ms)
    return result("receive", got and bool(conn.messages) and conn.link.oversize == 0,
                  "data" if got else "none",
                  message_sizes=[len(m) for m in conn.messages])


with_connection("receive", _receive)


def _light_ack(conn, opts):
    """A light ACK for what the listener side sent is taken without ending
    the connection."""
    if not incoming(conn, opts, ack=False):
        return result("light_ack", False, "none", note="the listener side sent no data")
    conn.ack(light=True)
    conn.quiet(opts.quiet_ms)
    alive = still_connected(conn, opts)
    return result("light_ack", alive, "shutdown" if conn.shutdowns else "none",
                  still_connected=alive)


with_connection("light_ack", _light_ack)


def _crafted_ack(name, extra):
    def body(conn, opts):
        if not incoming(conn, opts, ack=False):
            return result(name, False, "none", note="the listener side sent no data")
        newest = max((d.seq for d in conn.data_seen), key=lambda s: w.sequence_off(conn.L, s))
        m = w.sequence_incN(newest, extra)
        conn.ack(next_expected=m)
        conn.pump(lambda: len(conn.shutdowns) >= 3, opts.timeout_ms)
        conn.quiet(opts.quiet_ms // 2)
        identical = len(set(conn.shutdowns)) == 1 if conn.shutdowns else None
        return result(name, bool(conn.shutdowns), "shutdown" if conn.shutdowns else "none",
                      acked=m, newest_sent=newest, expected="shutdown",
                      shutdowns=len(conn.shutdowns), shutdowns_identical=identical)
    body.__doc__ = "A full ACK naming %d past the newest packet the listener side sent " \
                   "(packets never sent) ends the connection: shutdown." % extra
    return body


with_connection("ack_beyond", _crafted_ack("ack_beyond", 2))
with_connection("ack_far_beyond", _crafted_ack("ack_far_beyond", 100000))


def _nak_beyond(conn, opts):
    """A NAK naming a range beyond what the listener side sent, while its
    packets are still unacknowledged, ends the connection: shutdown."""
    if not incoming(conn, opts, ack=False):
        return result("nak_beyond", False, "none", note="the listener side sent no data")
    newest = max((d.seq for d in conn.data_seen), key=lambda s: w.sequence_off(conn.L, s))
    first = w.sequence_incN(newest, 1)
    conn.nak([(first, w.sequence_incN(first, 9))])
    conn.pump(lambda: len(conn.shutdowns) >= 1, opts.timeout_ms)
    return result("nak_beyond", bool(conn.shutdowns), "shutdown" if conn.shutdowns else "none",
                  expected="shutdown", nak=[first, w.sequence_incN(first, 9)])


with_connection("nak_beyond", _nak_beyond)


def _nak_freed(conn, opts):
    """A NAK for packets already acknowledged (freed) resends nothing and
    leaves the connection up."""
    if not incoming(conn, opts, ack=True):
        return result("nak_freed", False, "none", note="the listener side sent no data")
    conn.ack()
    conn.quiet(opts.quiet_ms // 2)
    seqs = sorted({d.seq for d in conn.data_seen}, key=lambda s: w.sequence_off(conn.L, s))
    before = len(conn.data_seen)
    losses: List[w.LossItem] = [seqs[-1]]
    if len(seqs) > 1:
        losses.append((seqs[0], seqs[-1]))
    conn.nak(losses)
    conn.quiet(opts.quiet_ms)
    resent = [d.seq for d in conn.data_seen[before:] if d.seq in seqs]
    alive = still_connected(conn, opts)
    return result("nak_freed", not resent and alive, "data" if resent else "none",
                  nak=[list(x) if isinstance(x, tuple) else x for x in losses],
                  resent=resent, still_connected=alive)


with_connection("nak_freed", _nak_freed)


def _shutdown(conn, opts):
    """Our shutdown closes the listener side, which sends its own shutdown
    (three identical ones) once its queue is sent."""
    incoming(conn, opts, ack=True)
    conn.shutdown()
    conn.pump(lambda: len(conn.shutdowns) >= 3, opts.timeout_ms)
    conn.quiet(opts.quiet_ms // 2)
    identical = len(set(conn.shutdowns)) == 1 if conn.shutdowns else None
    return result("shutdown", bool(conn.shutdowns) and identical is not False,
                  "shutdown" if conn.shutdowns else "none", shutdowns=len(conn.shutdowns),
                  shutdowns_identical=identical)


with_connection("shutdown", _shutdown)


@case
def case_backlog_full(opts):
    """With the backlog's slots taken by pending first requests, the next
    client gets no answer. Wants a listener whose backlog is empty."""
    clients = []
    try:
        answered = 0
        for i in range(opts.backlog + 1):
            c = Client(opts)
            clients.append(c)
            got = c.exchange(c.request())
            if classify(got, c.sock_id) != "cookie":
                break
            answered += 1
        # One of the pending clients can still complete its handshake.
        completes = None
        if answered:
            clients[0].cookie = clients[0].link.seen[-1][0].hs.cookie \
                if clients[0].link.seen and clients[0].link.seen[-1][0].hs else 0
            completes = classify(clients[0].exchange(clients[0].response()),
                                 clients[0].sock_id) == "final"
        ok = answered == opts.backlog
        return result("backlog_full", ok, "none" if ok else "cookie", answered=answered,
                      backlog=opts.backlog, pending_client_completes=completes)
    finally:
        for c in clients:
            c.link.close()


CASE_NAMES = [n for n, _ in CASES]


def run_cases(names: List[str], opts: Options, emit: Callable[[dict], None] = None) -> List[dict]:
    table = dict(CASES)
    # backlog_full fills the listener's backlog for 30 s: last.
    names = sorted(names, key=lambda n: n == "backlog_full")
    out = []
    for n in names:
        t0 = time.monotonic()
        try:
            r = table[n](opts)
        except Exception as e:  # a broken case is a failed case, reported
            r = result(n, False, "error", error="%s: %s" % (type(e).__name__, e))
        r["ms"] = int((time.monotonic() - t0) * 1000)
        out.append(r)
        if emit:
            emit(r)
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--target", help="listener address IP:PORT")
    p.add_argument("--cases", help="comma-separated case names")
    p.add_argument("--all", action="store_true", help="every case")
    p.add_argument("--list", action="store_true", help="list the cases and exit")
    p.add_argument("--bind", default="0.0.0.0", help="local address of the peer's sockets")
    p.add_argument("--quiet-ms", type=int, default=800,
                   help="silence after which nothing more is expected")
    p.add_argument("--timeout-ms", type=int, default=5000, help="longest wait for an answer")
    p.add_argument("--check-cookie", action="store_true",
                   help="require the MD5 form of the cookie")
    p.add_argument("--listener-mss", type=int, default=w.DEFAULT_MSS)
    p.add_argument("--listener-window", type=int, default=w.DEFAULT_WINDOW)
    p.add_argument("--backlog", type=int, default=5)
    p.add_argument("--seed", type=int, default=None, help="seed for socket IDs and ISNs")
    a = p.parse_args(argv)
    if a.list:
        for n, fn in CASES:
            doc = " ".join((fn.__doc__ or "").split())
            print("%-26s %s" % (n, doc))
        return 0
    if not a.target or ":" not in a.target:
        p.print_usage(sys.stderr)
        return 2
    host, port = a.target.rsplit(":", 1)
    names = CASE_NAMES if a.all else [n for n in (a.cases or "connect").split(",") if n]
    unknown = [n for n in names if n not in CASE_NAMES]
    if unknown:
        print("unknown case(s): %s (--list shows them)" % ", ".join(unknown), file=sys.stderr)
        return 2
    opts = Options(target=(host, int(port)), bind_ip=a.bind, quiet_ms=a.quiet_ms,
                   timeout_ms=a.timeout_ms, check_cookie=a.check_cookie,
                   listener_mss=a.listener_mss, listener_window=a.listener_window,
                   backlog=a.backlog, seed=a.seed)

    def emit(r):
        print(json.dumps(r, separators=(",", ":")), flush=True)

    res = run_cases(names, opts, emit)
    failed = [r["case"] for r in res if not r["ok"]]
    emit({"summary": {"cases": len(res), "ok": len(res) - len(failed), "failed": failed}})
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
