"""The scripted peer's cases against a small listener of the handshake table
(ref_listener.py): every case must come out ok, the command line must print
one JSON line per case and a summary, and a listener that breaks a rule of
the table must make the matching case fail."""

import io
import json
import os
import subprocess
import sys
import unittest
from contextlib import redirect_stdout

import sct_peer
from ref_listener import RefListener

PEER = os.path.join(os.path.dirname(sct_peer.__file__), "sct_peer.py")


def options(port, **kw):
    kw.setdefault("quiet_ms", 250)
    kw.setdefault("timeout_ms", 5000)
    return sct_peer.Options(target=("127.0.0.1", port), seed=1, check_cookie=True, **kw)


class PeerAgainstReferenceListener(unittest.TestCase):
    def setUp(self):
        self.listener = RefListener()
        self.listener.start()

    def tearDown(self):
        self.listener.close()

    def test_every_case_is_ok(self):
        names = [n for n in sct_peer.CASE_NAMES if n != "backlog_full"]
        for r in sct_peer.run_cases(names, options(self.listener.port)):
            with self.subTest(case=r["case"]):
                self.assertTrue(r["ok"], json.dumps(r))

    def test_backlog_full_on_a_fresh_listener(self):
        self.listener.auto_accept = False
        r = sct_peer.run_cases(["backlog_full"], options(self.listener.port))[0]
        self.assertTrue(r["ok"], json.dumps(r))
        self.assertEqual(r["answered"], 5)

    def test_command_line_prints_one_json_line_per_case(self):
        out = subprocess.run(
            [sys.executable, PEER, "--target", "127.0.0.1:%d" % self.listener.port,
             "--cases", "connect,version_3,bad_cookie", "--quiet-ms", "250", "--seed", "3",
             "--check-cookie"],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        lines = out.stdout.strip().split("\n")
        self.assertEqual(len(lines), 4)
        for line, name in zip(lines, ["connect", "version_3", "bad_cookie"]):
            self.assertTrue(line.startswith('{"case":"%s","ok":true,"answer":' % name), line)
        self.assertEqual(json.loads(lines[3])["summary"], {"cases": 3, "ok": 3, "failed": []})

    def test_usage_errors(self):
        for args in (["--cases", "connect"], ["--target", "127.0.0.1:1", "--cases", "nope"]):
            with self.subTest(args=args):
                err = io.StringIO()
                with redirect_stdout(io.StringIO()):
                    sys_stderr, sys.stderr = sys.stderr, err
                    try:
                        self.assertEqual(sct_peer.main(args), 2)
                    finally:
                        sys.stderr = sys_stderr


class Classify(unittest.TestCase):
    def test_keepalives_are_no_answer(self):
        import sct_wire
        ka = sct_wire.decode(sct_wire.keepalive(7))
        self.assertEqual(sct_peer.classify([], 7), "none")
        self.assertEqual(sct_peer.classify([ka, ka], 7), "none")
        sd = sct_wire.decode(sct_wire.Control(sct_wire.CTRL_SHUTDOWN, 0, 0, 7, [0]).encode())
        self.assertEqual(sct_peer.classify([ka, sd], 7), "shutdown")


class PeerSeesBrokenRules(unittest.TestCase):
    """A listener that gets one rule wrong fails the matching case."""

    def run_case(self, name, patch):
        lst = RefListener()
        patch(lst)
        lst.start()
        try:
            return sct_peer.run_cases([name], options(lst.port))[0]
        finally:
            lst.close()

    def test_broken_listeners(self):
        def accept_any_version(lst):
            orig = lst.listener_handshake

            def h(hs, addr):
                hs.version = 4
                orig(hs, addr)
            lst.listener_handshake = h

        def other_cookie(lst):
            import sct_wire
            orig = sct_wire.cookie_for
            lst.listener_handshake = _with_cookie(lst.listener_handshake, orig)

        def larger_mss(lst):
            lst.mss = 2000

        cases = [("version_3", accept_any_version), ("connect", other_cookie),
                 ("mss_above", larger_mss)]
        for name, patch in cases:
            with self.subTest(case=name):
                r = self.run_case(name, patch)
                self.assertFalse(r["ok"], json.dumps(r))


def _with_cookie(handler, orig_cookie):
    """A listener whose cookie is not the plain MD5 form (still echoed
    correctly): the peer connects but --check-cookie fails the case."""
    import ref_listener

    def h(hs, addr):
        saved = ref_listener.w.cookie_for
        ref_listener.w.cookie_for = lambda host, port: orig_cookie(host, port) ^ 0x5A5A
        try:
            handler(hs, addr)
        finally:
            ref_listener.w.cookie_for = saved
    return h


if __name__ == "__main__":
    unittest.main()
