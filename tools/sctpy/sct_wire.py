"""SCT packets and sequence arithmetic, written from the wire tables alone.

This module is deliberately independent of the C++ transport: it encodes and
decodes every SCT datagram with `struct`, so that a scripted peer built on it
shows a misreading of the wire format that the C++ code might share with
itself. Standard library only.

Every header word and every word of a control packet's body is big-endian;
a data packet's payload is carried byte for byte.
"""

import hashlib
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

HEADER_LEN = 16
MAX_DATAGRAM = 1448          # largest packet: default MSS 1476 less 28
DEFAULT_MSS = 1476
DEFAULT_WINDOW = 1000

SEQ_MAX = 0x7FFFFFFF          # sequence and ACK numbers: 31 bits
SEQ_THRESHOLD = 0x3FFFFFFF    # comparisons flip beyond this distance
MSG_MAX = 0x1FFFFFFE          # message numbers run 1..MSG_MAX, then 1
MSG_MASK = 0x1FFFFFFF

CTRL_HANDSHAKE = 0
CTRL_KEEPALIVE = 1
CTRL_ACK = 2
CTRL_NAK = 3
CTRL_SHUTDOWN = 5
CTRL_ACK2 = 6
CTRL_TYPE_MAX = 10            # types above this are dropped on receipt

CTRL_NAMES = {
    CTRL_HANDSHAKE: "SCT_CTRL_HANDSHAKE",
    CTRL_KEEPALIVE: "SCT_CTRL_KEEPALIVE",
    CTRL_ACK: "SCT_CTRL_ACK",
    CTRL_NAK: "SCT_CTRL_NAK",
    CTRL_SHUTDOWN: "SCT_CTRL_SHUTDOWN",
    CTRL_ACK2: "SCT_CTRL_ACK2",
}

HS_VERSION = 4
HS_SOCKET_TYPE = 1
HS_REQUEST = 1
HS_RESPONSE = -1
HANDSHAKE_LEN = 64
ACK_LEN = 40
LIGHT_ACK_LEN = 20
SHORT_CTRL_LEN = 20           # keep-alive, shutdown, ACK2


# --------------------------------------------------------------- arithmetic

def u32(v: int) -> int:
    return v & 0xFFFFFFFF


def s32(v: int) -> int:
    """The 32-bit two's-complement reading of v."""
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def sequence_inc(s: int) -> int:
    return 0 if s == SEQ_MAX else s + 1


def sequence_dec(s: int) -> int:
    return SEQ_MAX if s == 0 else s - 1


def sequence_incN(s: int, n: int) -> int:
    return s + n - 0x80000000 if SEQ_MAX - s < n else s + n


def sequence_cmp(a: int, b: int) -> int:
    """Only the sign counts: positive when a comes after b."""
    return a - b if abs(a - b) < SEQ_THRESHOLD else b - a


def sequence_off(a: int, b: int) -> int:
    """Signed number of steps from a to b."""
    if abs(a - b) < SEQ_THRESHOLD:
        return b - a
    return s32(b - a + 0x80000000)


def sequence_len(a: int, b: int) -> int:
    """How many numbers lie from a to b inclusive, going forward."""
    return b - a + 1 if a <= b else b - a + 1 + 0x80000000


def message_inc(m: int) -> int:
    return 1 if m >= MSG_MAX else m + 1


# ------------------------------------------------------------- addresses

def addr_word(ip: str) -> int:
    """An IPv4 address as handshake word 12: the first octet in the least
    significant byte, so its octets appear reversed on the wire."""
    o = [int(x) for x in ip.split(".")]
    if len(o) != 4 or any(x < 0 or x > 255 for x in o):
        raise ValueError("not a dotted IPv4 address: %r" % ip)
    return o[0] | (o[1] << 8) | (o[2] << 16) | (o[3] << 24)


def word_addr(w: int) -> str:
    return "%d.%d.%d.%d" % (w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, (w >> 24) & 0xFF)


def cookie_for(host: str, port: int) -> int:
    """The listener's cookie in its plain form: MD5 of "host:port:0" (numeric
    host and service, no terminating zero), first four digest bytes read as a
    little-endian 32-bit number."""
    text = "%s:%s:%d" % (host, port, 0)
    digest = hashlib.md5(text.encode("ascii")).digest()
    return struct.unpack("<I", digest[:4])[0]


# --------------------------------------------------------------- packets

@dataclass
class DataPacket:
    seq: int
    msgno: int
    first: bool = True
    last: bool = True
    timestamp: int = 0
    dest: int = 0
    payload: bytes = b""
    bit29: bool = False       # always 0 when sent; kept to see what came in

    def encode(self) -> bytes:
        w1 = (self.msgno & MSG_MASK) | (0x80000000 if self.first else 0) | \
             (0x40000000 if self.last else 0) | (0x20000000 if self.bit29 else 0)
        return struct.pack(">IIII", self.seq & SEQ_MAX, w1, u32(self.timestamp),
                           u32(self.dest)) + bytes(self.payload)


@dataclass
class Control:
    """Any control packet: type, words 1 to 3 and the body words as read.
    The typed packets below build on it."""
    ctype: int
    word1: int = 0
    word2: int = 0
    dest: int = 0
    body: List[int] = field(default_factory=list)
    low16: int = 0            # word 0 bits 0-15, always 0 when sent
    tail: bytes = b""         # bytes after the last whole body word

    def encode(self) -> bytes:
        w0 = 0x80000000 | ((self.ctype & 0x7FFF) << 16) | (self.low16 & 0xFFFF)
        out = struct.pack(">IIII", w0, u32(self.word1), u32(self.word2), u32(self.dest))
        out += b"".join(struct.pack(">I", u32(w)) for w in self.body)
        return out + self.tail

    @property
    def name(self) -> str:
        return CTRL_NAMES.get(self.ctype, "type %d" % self.ctype)


@dataclass
class Handshake:
    req_type: int                  # HS_REQUEST or HS_RESPONSE (or a test value)
    socket_id: int                 # word 10
    isn: int
    mss: int = DEFAULT_MSS
    window: int = DEFAULT_WINDOW
    cookie: int = 0
    addr: str = "0.0.0.0"          # word 12
    dest: int = 0
    version: int = HS_VERSION
    socket_type: int = HS_SOCKET_TYPE
    reserved: Tuple[int, int, int] = (0, 0, 0)  # words 13-15
    word1: int = 0
    word2: int = 0

    def encode(self) -> bytes:
        body = [self.version, self.socket_type, self.isn, self.mss, self.window,
                self.req_type, self.socket_id, self.cookie, addr_word(self.addr)]
        body += list(self.reserved)
        return Control(CTRL_HANDSHAKE, self.word1, self.word2, self.dest, body).encode()

    def fields(self) -> dict:
        return {"version": self.version, "socket_type": self.socket_type,
                "isn": self.isn, "mss": self.mss, "window": self.window,
                "req_type": self.req_type, "socket_id": self.socket_id,
                "cookie": self.cookie, "addr": self.addr, "dest": self.dest,
                "reserved": list(self.reserved)}


@dataclass
class Ack:
    ack_no: int
    next_expected: int
    rtt: int = 0
    rtt_var: int = 0
    window: int = 0
    recv_speed: int = 0
    capacity: int = 0
    dest: int = 0
    light: bool = False            # the 20-byte form: only word 4

    def encode(self) -> bytes:
        if self.light:
            return Control(CTRL_ACK, self.ack_no, 0, self.dest, [self.next_expected]).encode()
        body = [self.next_expected, self.rtt, self.rtt_var, self.window,
                self.recv_speed, self.capacity]
        return Control(CTRL_ACK, self.ack_no, 0, self.dest, body).encode()


LossItem = Union[int, Tuple[int, int]]


@dataclass
class Nak:
    losses: List[LossItem]         # single numbers and (first, last) ranges
    dest: int = 0

    def encode(self) -> bytes:
        return Control(CTRL_NAK, 0, 0, self.dest, nak_words(self.losses)).encode()


def nak_words(losses: List[LossItem]) -> List[int]:
    words: List[int] = []
    for item in losses:
        if isinstance(item, tuple):
            first, last = item
            words += [0x80000000 | (first & SEQ_MAX), last & SEQ_MAX]
        else:
            words.append(item & SEQ_MAX)
    return words


def nak_items(words: List[int]) -> List[LossItem]:
    """Reads loss words: bit 31 starts a range whose end is the next word; a
    flagged word in the last position stands for its own number."""
    items: List[LossItem] = []
    i = 0
    while i < len(words):
        w = words[i]
        if w & 0x80000000 and i + 1 < len(words):
            items.append((w & SEQ_MAX, words[i + 1] & SEQ_MAX))
            i += 2
        else:
            items.append(w & SEQ_MAX)
            i += 1
    return items


def nak_numbers(items: List[LossItem]) -> List[int]:
    out: List[int] = []
    for item in items:
        if isinstance(item, tuple):
            s = item[0]
            for _ in range(sequence_len(item[0], item[1])):
                out.append(s)
                s = sequence_inc(s)
        else:
            out.append(item)
    return out


def keepalive(dest: int) -> bytes:
    return Control(CTRL_KEEPALIVE, 0, 0, dest, [0]).encode()


def shutdown(dest: int) -> bytes:
    return Control(CTRL_SHUTDOWN, 0, 0, dest, [0]).encode()


def ack2(dest: int, ack_no: int) -> bytes:
    return Control(CTRL_ACK2, ack_no, 0, dest, [0]).encode()


# --------------------------------------------------------------- decoding

class Decoded:
    """One datagram as read: `kind` is "data" or "ctrl" (or "short" below 16
    bytes); the typed view is in `data`, `hs`, `ack`, `nak` or `ctrl`."""

    def __init__(self, raw: bytes):
        self.raw = bytes(raw)
        self.kind = "short"
        self.data: Optional[DataPacket] = None
        self.ctrl: Optional[Control] = None
        self.hs: Optional[Handshake] = None
        self.ack: Optional[Ack] = None
        self.nak: Optional[List[LossItem]] = None
        if len(raw) < HEADER_LEN:
            return
        w0, w1, w2, w3 = struct.unpack(">IIII", raw[:HEADER_LEN])
        if not w0 & 0x80000000:
            self.kind = "data"
            self.data = DataPacket(seq=w0 & SEQ_MAX, msgno=w1 & MSG_MASK,
                                   first=bool(w1 & 0x80000000), last=bool(w1 & 0x40000000),
                                   bit29=bool(w1 & 0x20000000), timestamp=w2, dest=w3,
                                   payload=bytes(raw[HEADER_LEN:]))
            return
        self.kind = "ctrl"
        n = (len(raw) - HEADER_LEN) // 4
        body = list(struct.unpack(">%dI" % n, raw[HEADER_LEN:HEADER_LEN + 4 * n]))
        c = Control(ctype=(w0 >> 16) & 0x7FFF, word1=w1, word2=w2, dest=w3, body=body,
                    low16=w0 & 0xFFFF, tail=bytes(raw[HEADER_LEN + 4 * n:]))
        self.ctrl = c
        if c.ctype == CTRL_HANDSHAKE and len(body) >= 12:
            self.hs = Handshake(version=body[0], socket_type=body[1], isn=body[2],
                                mss=body[3], window=body[4], req_type=s32(body[5]),
                                socket_id=body[6], cookie=body[7], addr=word_addr(body[8]),
                                reserved=(body[9], body[10], body[11]), dest=w3,
                                word1=w1, word2=w2)
        elif c.ctype == CTRL_ACK and body:
            if len(body) >= 6:
                self.ack = Ack(ack_no=w1, next_expected=body[0], rtt=body[1], rtt_var=body[2],
                               window=body[3], recv_speed=body[4], capacity=body[5], dest=w3)
            else:
                self.ack = Ack(ack_no=w1, next_expected=body[0], dest=w3, light=True)
        elif c.ctype == CTRL_NAK:
            self.nak = nak_items(body)

    @property
    def ctype(self) -> Optional[int]:
        return self.ctrl.ctype if self.ctrl else None

    def dropped_on_receipt(self, accept_seq_zero: bool = True) -> Optional[str]:
        """Why a receiver following the receipt checks drops this datagram, or
        None. Sequence number 0 is accepted by default: the wrap passes it."""
        if self.kind == "short":
            return "shorter than a header"
        if self.kind == "data":
            d = self.data
            if d.seq == 0 and not accept_seq_zero:
                return "sequence number 0"
            if d.msgno == 0:
                return "message number 0"
            if d.dest == 0:
                return "destination 0"
            return None
        if self.ctrl.ctype > CTRL_TYPE_MAX:
            return "control type above 10"
        return None

    def describe(self) -> dict:
        """A JSON-ready summary of what came in."""
        if self.kind == "short":
            return {"kind": "short", "len": len(self.raw)}
        if self.kind == "data":
            d = self.data
            return {"kind": "data", "len": len(self.raw), "seq": d.seq, "msgno": d.msgno,
                    "first": d.first, "last": d.last, "dest": d.dest,
                    "payload_len": len(d.payload)}
        c = self.ctrl
        out = {"kind": "ctrl", "type": c.ctype, "name": c.name, "len": len(self.raw),
               "dest": c.dest, "word1": c.word1}
        if self.hs:
            out["handshake"] = self.hs.fields()
        if self.ack:
            a = self.ack
            out["ack"] = {"ack_no": a.ack_no, "next_expected": a.next_expected,
                          "light": a.light}
            if not a.light:
                out["ack"].update(rtt=a.rtt, rtt_var=a.rtt_var, window=a.window,
                                  recv_speed=a.recv_speed, capacity=a.capacity)
        if self.nak is not None:
            out["nak"] = [list(x) if isinstance(x, tuple) else x for x in self.nak]
        return out


def decode(raw: bytes) -> Decoded:
    return Decoded(raw)


def split_message(data: bytes, payload_size: int) -> List[bytes]:
    """The pieces of one message: full packets of payload_size, the rest in
    the last. An empty message is never sent."""
    if payload_size < 1:
        raise ValueError("payload size below 1")
    return [data[i:i + payload_size] for i in range(0, len(data), payload_size)] or [b""]
