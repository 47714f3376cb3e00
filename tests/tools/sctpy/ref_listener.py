"""A small SCT listener for testing the scripted peer itself: the
listener's handshake validation table, a backlog with the cookie in its plain
form, and connected sockets that acknowledge data, echo every message back,
resend on NAK, end on an ACK or NAK naming packets never sent, and answer a
shutdown with three identical ones. No pacing, no estimators: loopback only.
"""

import random
import socket
import threading
import time

import sct_wire as w


class Conn:
    def __init__(self, lst, own_id, peer_id, addr, isn, mss):
        self.lst, self.own_id, self.peer_id, self.addr = lst, own_id, peer_id, addr
        self.mss = mss
        self.record = None
        self.state = 31
        self.L = w.sequence_dec(isn)
        self.buf = {}
        self.partial = []
        self.acked_L = self.L
        self.ack_no = 0
        self.next_seq = isn
        self.msgno = 0
        self.queue = {}          # seq -> raw, until acknowledged
        self.highest_acked = isn
        self.last_ack_time = time.monotonic()

    def send(self, raw):
        self.lst.sock.sendto(raw, self.addr)

    def send_message(self, data):
        self.msgno = w.message_inc(self.msgno)
        parts = w.split_message(data, self.mss - 44)
        for i, part in enumerate(parts):
            raw = w.DataPacket(seq=self.next_seq, msgno=self.msgno, first=i == 0,
                               last=i == len(parts) - 1, dest=self.peer_id,
                               payload=part).encode()
            self.queue[self.next_seq] = raw
            self.send(raw)
            self.next_seq = w.sequence_inc(self.next_seq)

    def newest(self):
        return w.sequence_dec(self.next_seq)

    def fail(self):
        self.state = 33

    def on_data(self, d):
        if self.state > 31:
            return
        off = w.sequence_off(self.L, d.seq)
        if off <= 0 or off > w.DEFAULT_WINDOW - len(self.buf) or d.seq in self.buf:
            return
        high = max([w.sequence_off(self.L, s) for s in self.buf] or [0])
        self.buf[d.seq] = d
        if off > high + 1:
            first, last = w.sequence_incN(self.L, high + 1), w.sequence_dec(d.seq)
            self.send(w.Nak([first] if first == last else [(first, last)],
                            dest=self.peer_id).encode())
        while w.sequence_inc(self.L) in self.buf:
            self.L = w.sequence_inc(self.L)
            p = self.buf.pop(self.L)
            self.partial.append(p.payload)
            if p.last:
                msg = b"".join(self.partial)
                self.partial = []
                if self.lst.echo:
                    self.send_message(msg)

    def on_ack(self, a):
        m = a.next_expected
        if a.light:
            if w.sequence_cmp(m, self.highest_acked) > 0:
                self.highest_acked = m
            return
        self.send(w.ack2(self.peer_id, a.ack_no))
        if self.queue and w.sequence_cmp(m, w.sequence_inc(self.newest())) > 0:
            return self.fail()
        if w.sequence_off(self.newest(), m) > 1:
            return self.fail()
        if w.sequence_cmp(m, self.highest_acked) > 0:
            self.highest_acked = m
            self.last_ack_time = time.monotonic()
        for seq in list(self.queue):
            if w.sequence_off(seq, m) > 0:
                del self.queue[seq]

    def on_nak(self, items):
        for seq in w.nak_numbers(items):
            if w.sequence_cmp(seq, self.highest_acked) < 0:
                continue
            if self.queue and w.sequence_cmp(seq, self.newest()) > 0:
                return self.fail()
            if seq in self.queue:
                self.send(self.queue[seq])

    def on_handshake(self, hs, addr):
        r = self.record
        if hs.req_type != w.HS_RESPONSE or hs.dest != 0 or hs.version != w.HS_VERSION:
            return
        if (hs.isn, hs.mss, hs.window, hs.socket_id, hs.cookie) != \
                (r["isn"], r["mss"], r["window"], r["id"], r["cookie"]):
            return
        self.lst.answer_final(hs, r, self.own_id, addr)

    def handle(self, d, addr):
        if d.kind == "data":
            return self.on_data(d.data)
        t = d.ctrl.ctype
        if t == w.CTRL_HANDSHAKE:
            return  # addressed to a socket that is not connecting: dropped
        if self.state > 31:
            return
        if t == w.CTRL_ACK and d.ack:
            self.on_ack(d.ack)
        elif t == w.CTRL_NAK:
            self.on_nak(d.nak or [])
        elif t == w.CTRL_SHUTDOWN:
            self.state = 33

    def tick(self):
        if self.state == 31 and self.L != self.acked_L:
            self.ack_no = w.sequence_inc(self.ack_no)
            self.send(w.Ack(ack_no=self.ack_no, next_expected=w.sequence_inc(self.L), rtt=1000,
                            rtt_var=100, window=w.DEFAULT_WINDOW - len(self.buf), recv_speed=1000,
                            capacity=4000, dest=self.peer_id).encode())
            self.acked_L = self.L
        if self.state == 31 and self.queue and time.monotonic() - self.last_ack_time > 1.0:
            self.send(self.queue[min(self.queue, key=lambda s: w.sequence_off(self.L, s))])
            self.last_ack_time = time.monotonic()
        if self.state == 33:
            raw = w.shutdown(self.peer_id)
            for _ in range(3):
                self.send(raw)
            self.state = 34


class RefListener(threading.Thread):
    def __init__(self, mss=w.DEFAULT_MSS, window=w.DEFAULT_WINDOW, backlog=5, echo=True,
                 auto_accept=True):
        super().__init__(daemon=True)
        self.mss, self.window, self.backlog_limit = mss, window, backlog
        self.echo, self.auto_accept = echo, auto_accept
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.02)
        self.port = self.sock.getsockname()[1]
        self.backlog = {}       # client socket ID -> record
        self.conns = {}         # own ID -> Conn
        self.stop = False
        self.rng = random.Random(5)

    def answer_final(self, hs, r, new_id, addr):
        hs.dest, hs.mss, hs.window = r["id"], r["mss"], self.window
        hs.socket_id, hs.addr = new_id, addr[0]
        self.sock.sendto(hs.encode(), addr)

    def listener_handshake(self, hs, addr):
        if hs.req_type == w.HS_REQUEST:
            if hs.dest != 0 or hs.version != w.HS_VERSION or hs.isn == 0 or hs.mss < 101 or \
                    hs.window < 11 or hs.socket_id == 0 or hs.cookie != 0:
                return
            r = self.backlog.get(hs.socket_id)
            if r is None:
                if len(self.backlog) >= self.backlog_limit:
                    return
                r = {"id": hs.socket_id, "isn": hs.isn, "mss": hs.mss, "window": hs.window,
                     "cookie": w.cookie_for(addr[0], addr[1]), "new": 0}
                self.backlog[hs.socket_id] = r
            hs.dest, hs.cookie = hs.socket_id, r["cookie"]
            self.sock.sendto(hs.encode(), addr)
        elif hs.req_type == w.HS_RESPONSE:
            client = hs.socket_id
            r = self.backlog.get(client)
            if r is None or hs.version != w.HS_VERSION or \
                    (hs.isn, hs.mss, hs.window, hs.cookie) != \
                    (r["isn"], r["mss"], r["window"], r["cookie"]):
                return
            r["mss"] = min(hs.mss, self.mss)
            if not r["new"]:
                new_id = self.rng.randint(1, 0x7FFFFFFF)
                c = Conn(self, new_id, hs.socket_id, addr, hs.isn, r["mss"])
                c.record = dict(r)
                self.conns[new_id] = c
                r["new"] = new_id
            self.answer_final(hs, r, r["new"], addr)
            if self.auto_accept:
                del self.backlog[client]

    def run(self):
        while not self.stop:
            try:
                raw, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                raw = None
            except OSError:
                return
            if raw is not None:
                d = w.decode(raw)
                if d.dropped_on_receipt() is None:
                    self.route(d, addr)
            for c in list(self.conns.values()):
                c.tick()

    def route(self, d, addr):
        if d.kind == "ctrl" and d.ctrl.ctype == w.CTRL_HANDSHAKE and d.ctrl.dest == 0:
            if not d.hs:
                return
            conn = next((c for c in self.conns.values() if c.peer_id == d.hs.socket_id), None)
            if conn:
                conn.on_handshake(d.hs, addr)
            else:
                self.listener_handshake(d.hs, addr)
            return
        dest = d.data.dest if d.kind == "data" else d.ctrl.dest
        conn = self.conns.get(dest)
        if conn:
            conn.handle(d, addr)

    def close(self):
        self.stop = True
        self.join()
        self.sock.close()
