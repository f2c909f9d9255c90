#!/usr/bin/python3
"""`nolk-audio serve` as a real process on a free loopback port, driven with http.client.

Usage: serve_test.py TOOL [unittest arguments]
"""
import base64
import http.client
import shutil
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

TOOL = None
RATE = 44100


def run_tool(*args, check=True):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)
    if check and p.returncode != 0:
        raise AssertionError(f"{args}: exit {p.returncode}: {p.stderr}")
    return p


def wav(pcm, channels=1):
    """A 44.1 kHz 32-bit PCM WAV file around little-endian samples."""
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, RATE, RATE * 4 * channels, 4 * channels, 32) +
            b"data" + struct.pack("<I", len(pcm)) + pcm)


def pcm_of(wav_bytes):
    i = wav_bytes.index(b"data")
    (n,) = struct.unpack("<I", wav_bytes[i + 4:i + 8])
    return wav_bytes[i + 8:i + 8 + n]


def voices(folder, seed, seconds):
    path = os.path.join(folder, f"voices{seed}.wav")
    if not os.path.exists(path):
        run_tool("voices", "--seed", str(seed), "--seconds", str(seconds), "-o", path)
    with open(path, "rb") as f:
        return path, f.read()


def excerpt(wav_bytes, start_s, seconds):
    pcm = pcm_of(wav_bytes)
    return wav(pcm[start_s * RATE * 4:(start_s + seconds) * RATE * 4])


class Server:
    """One server process; stopped (or killed) by the test that started it, even on failure."""

    def __init__(self, catalogue, *args):
        self.proc = subprocess.Popen([TOOL, "serve", "--catalogue", catalogue, "--listen", "127.0.0.1:0", *args],
                                     stderr=subprocess.PIPE, text=True)
        self.log = []
        line = self.proc.stderr.readline()
        while line and "listening on" not in line:
            self.log.append(line)
            line = self.proc.stderr.readline()
        if not line:
            self.proc.wait(10)
            raise AssertionError("the server did not start: " + "".join(self.log))
        self.log.append(line)
        self.port = int(line.split("http://127.0.0.1:")[1].split()[0])
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def request(self, method, path, body=None, headers=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            kind = r.getheader("Content-Type", "")
            return r.status, (json.loads(data) if kind.startswith("application/json") else data.decode()), r
        finally:
            c.close()

    def stop(self):
        """SIGTERM: the server finishes and exits 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(30)
        self.reader.join(10)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.refs = [voices(cls.dir, seed, 20) for seed in (11, 12, 13, 14)]
        cls.catalogue = os.path.join(cls.dir, "base.db")
        run_tool("catalogue", "add", cls.catalogue, *[p for p, _ in cls.refs])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, *args, catalogue=None):
        s = Server(catalogue or self.catalogue, *args)
        self.addCleanup(s.kill)
        return s

    def fresh_catalogue(self, name):
        path = os.path.join(self.dir, name)
        run_tool("catalogue", "add", path, *[p for p, _ in self.refs])
        return path

    def stop(self, s):
        self.assertEqual(s.stop(), 0, "".join(s.log))

    # ---- identification -----------------------------------------------------------------

    def test_identify_gives_the_numbers_of_match(self):
        s = self.start("--threads", "2")
        path, data = self.refs[1]
        clip = excerpt(data, 4, 6)
        clip_path = os.path.join(self.dir, "clip.wav")
        with open(clip_path, "wb") as f:
            f.write(clip)
        expected = json.loads(run_tool("match", "--catalogue", self.catalogue, "--json", "--top", "3", clip_path).stdout)["queries"][0]
        for k in ("query", "match_seconds"):
            del expected[k]
        cases = [  # (how the audio is sent, content type, query string, body)
            ("WAV bytes, no type", None, "?top=3", clip),
            ("WAV bytes, a misleading type", "application/x-www-form-urlencoded", "?top=3", clip),
            ("raw PCM", "audio/L32", "?top=3&channels=1", pcm_of(clip)),
            ("raw PCM with rate", "audio/L32; rate=44100", "?top=3", pcm_of(clip)),
        ]
        # Below the size where the candidate index is laid out every search votes everything: the
        # same answer with ?exhaustive= either way, and no "search" field, as in match.
        cases += [
            ("exhaustive", None, "?top=3&exhaustive=true", clip),
            ("not exhaustive", None, "?top=3&exhaustive=false", clip),
        ]
        for what, kind, query, body in cases:
            with self.subTest(what):
                status, got, _ = s.request("POST", "/v1/identify" + query, body, {"Content-Type": kind} if kind else {})
                self.assertEqual(status, 200, got)
                self.assertGreater(got.pop("match_seconds"), 0)
                self.assertEqual(got.pop("references"), len(self.refs))
                self.assertEqual(got, expected)
                self.assertEqual(got["verdict"], "identified")
                self.assertEqual(got["matches"][0]["reference"], path)
        self.stop(s)
        log = "".join(s.log)
        self.assertIn("POST /v1/identify 200 ", log)

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed (scripts/setup.sh installs it)")
    def test_bodies_libsndfile_cannot_read_go_through_ffmpeg_and_open_nothing_else(self):
        cat = self.fresh_catalogue("ffmpeg.db")
        s = self.start(catalogue=cat)
        path, data = self.refs[2]
        clip_wav, clip_m4a = os.path.join(self.dir, "clip2.wav"), os.path.join(self.dir, "clip2.m4a")
        with open(clip_wav, "wb") as f:
            f.write(excerpt(data, 3, 6))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip_wav, "-c:a", "aac", "-b:a", "128k", clip_m4a], check=True)
        with open(clip_m4a, "rb") as f:
            m4a = f.read()
        # An M4A body: the numbers `match` gives for the same file.
        expected = json.loads(run_tool("match", "--catalogue", cat, "--json", clip_m4a).stdout)["queries"][0]
        for k in ("query", "match_seconds"):
            del expected[k]
        status, got, _ = s.request("POST", "/v1/identify", m4a)
        self.assertEqual(status, 200, got)
        got.pop("match_seconds"), got.pop("references")
        self.assertEqual(got, expected)
        self.assertEqual(got["matches"][0]["reference"], path)
        status, got, _ = s.request("PUT", "/v1/references/clip2.m4a", m4a)
        self.assertEqual(status, 201, got)
        # Bodies that would have FFmpeg read other files (a concat list, a playlist naming a
        # catalogue recording on this machine) are refused, not decoded.
        for body in (f"ffconcat version 1.0\nfile '{path}'\n".encode(),
                     f"#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20,\nfile:{path}\n#EXT-X-ENDLIST\n".encode()):
            status, got, _ = s.request("POST", "/v1/identify", body)
            self.assertEqual(status, 400, (body, got))
        self.stop(s)

    def test_identify_with_a_speed_tolerance_gives_the_numbers_of_match(self):
        s = self.start()
        path, data = self.refs[2]
        clip = os.path.join(self.dir, "clip13.wav")
        fast = os.path.join(self.dir, "clip13-fast.wav")
        with open(clip, "wb") as f:
            f.write(excerpt(data, 4, 8))
        subprocess.run(["sox", clip, fast, "speed", "1.03"], check=True, capture_output=True)
        with open(fast, "rb") as f:
            body = f.read()

        def match(*args):
            q = json.loads(run_tool("match", "--catalogue", self.catalogue, "--json", "--top", "3", *args, fast).stdout)["queries"][0]
            del q["query"], q["match_seconds"]
            return q

        for query, args in (("?top=3&speed_tolerance=3", ("--speed-tolerance", "3")), ("?top=3&speed_tolerance=0", ())):
            with self.subTest(query):
                status, got, _ = s.request("POST", "/v1/identify" + query, body)
                self.assertEqual(status, 200, got)
                self.assertGreater(got.pop("match_seconds"), 0)
                self.assertEqual(got.pop("references"), len(self.refs))
                self.assertEqual(got, match(*args))
                if args:
                    self.assertEqual(got["verdict"], "identified")
                    self.assertEqual(got["matches"][0]["reference"], path)
                    self.assertAlmostEqual(got["speed"], 1.03, delta=0.0101)
                else:
                    self.assertEqual(got["verdict"], "no match")
        for bad in ("-1", "10.5", "abc", "nan", ""):
            with self.subTest(bad=bad):
                status, got, _ = s.request("POST", "/v1/identify?speed_tolerance=" + bad, body)
                self.assertEqual(status, 400)
                self.assertIn("speed_tolerance must be a number of percent from 0 to 10", got["error"])
        self.stop(s)

    def test_errors_are_json_with_their_status(self):
        s = self.start("--max-query-seconds", "5", "--max-body-mb", "2")
        garbage = b"this is not audio" * 10
        garbage_path = os.path.join(self.dir, "garbage.bin")
        with open(garbage_path, "wb") as f:
            f.write(garbage)
        decoder_text = run_tool("signature", garbage_path, check=False).stderr.strip().split(": ", 2)[-1]
        clip6 = excerpt(self.refs[0][1], 0, 6)
        cases = [  # (method, path, headers, body, status, text in the error)
            ("GET", "/nowhere", {}, None, 404, "no such endpoint"),
            ("GET", "/v1", {}, None, 404, "no such endpoint"),
            ("DELETE", "/v1/identify", {}, None, 405, "POST"),
            ("GET", "/v1/identify", {}, None, 405, "POST"),
            ("POST", "/v1/health", {}, b"", 405, "GET"),
            ("POST", "/v1/references", {}, b"", 405, "GET"),
            ("PATCH", "/v1/references/x", {}, b"", 405, "PUT"),
            ("POST", "/v1/identify", {}, garbage, 400, decoder_text),
            ("POST", "/v1/identify", {}, b"", 400, ""),
            ("POST", "/v1/identify", {"Content-Type": "audio/L32"}, b"\0" * 6, 400, "whole number"),
            ("POST", "/v1/identify?channels=2", {"Content-Type": "audio/L32"}, b"\0" * 12, 400, "2-channel"),
            ("POST", "/v1/identify", {"Content-Type": "audio/L32; rate=48000"}, b"\0" * 8, 400, "44100"),
            ("POST", "/v1/identify?top=-1", {}, clip6, 400, "top"),
            ("POST", "/v1/identify?exhaustive=yes", {}, clip6, 400, "exhaustive must be true or false"),
            ("POST", "/v1/identify?channels=0", {"Content-Type": "audio/L32"}, b"", 400, "channels"),
            ("POST", "/v1/identify", {}, clip6, 413, "5 s"),
            ("POST", "/v1/identify", {}, b"\0" * (2 * 1024 * 1024 + 1), 413, "2 MiB"),
            ("POST", "/v1/identify", {"Content-Type": "multipart/form-data; boundary=x"}, b"--x--\r\n", 400, "form"),
            ("GET", "/v1/references/unknown.wav", {}, None, 404, "unknown.wav"),
            ("GET", "/v1/references?limit=0", {}, None, 400, "limit"),
            ("DELETE", "/v1/references/unknown.wav", {}, None, 404, "unknown.wav"),
            ("PUT", "/v1/references/bad", {}, garbage, 400, decoder_text),
            ("PUT", "/v1/references/" + urllib.parse.quote("tab\there"), {}, clip6, 400, "control character"),
            # Line breaks and NUL are control characters like the rest: a bad name, not a bad method.
            ("PUT", "/v1/references/line%0Abreak", {}, clip6, 400, "control character"),
            ("PUT", "/v1/references/line%0D%0Abreak", {}, clip6, 400, "control character"),
            ("PUT", "/v1/references/%0A", {}, clip6, 400, "control character"),
            ("PUT", "/v1/references/nul%00here", {}, clip6, 400, "control character"),
            ("GET", "/v1/references/line%0Abreak", {}, None, 404, "no reference named"),
            ("DELETE", "/v1/references/line%0Abreak", {}, None, 404, "no reference named"),
        ]
        for method, path, headers, body, status, text in cases:
            with self.subTest(f"{method} {path} {headers}"):
                got, answer, _ = s.request(method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict)
                self.assertEqual(list(answer), ["error"])
                self.assertIn(text, answer["error"])
        # Still answering after all of that.
        self.assertEqual(s.request("GET", "/v1/health")[0], 200)
        self.stop(s)

    def test_a_reference_without_peaks_is_refused_with_the_tools_text(self):
        s = self.start(catalogue=self.fresh_catalogue("nopeaks.db"))
        refusal = "cannot be a reference: its signature has no peaks"
        empty_path = os.path.join(self.dir, "empty.wav")
        with open(empty_path, "wb") as f:
            f.write(wav(b""))
        self.assertIn(refusal, run_tool("match", "--ref", empty_path, empty_path, check=False).stderr)
        for name, body in [("empty", wav(b"")), ("short", wav(pcm_of(self.refs[0][1])[:4 * 1000])),
                           ("silent", wav(b"\0" * 4 * RATE * 5))]:
            with self.subTest(name):
                status, answer, _ = s.request("PUT", "/v1/references/" + name, body)
                self.assertEqual(status, 400, answer)
                self.assertIn(refusal, answer["error"])
                self.assertEqual(s.request("GET", "/v1/references/" + name)[0], 404)
        self.stop(s)

    def test_a_body_over_the_limit_is_refused_before_it_is_read(self):
        s = self.start("--max-body-mb", "1")
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            c.sendall(b"POST /v1/identify HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nRIFF")
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                chunk = c.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer)
        self.assertIn(b'{"error":', answer)
        self.stop(s)

    def test_malformed_and_stalled_requests_do_not_take_it_down(self):
        s = self.start("--timeout", "1")
        for junk in (b"\x00\xff\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"POST /v1/identify HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                     b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", b"POST /v1/identify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"):
            with self.subTest(junk[:30]), socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                c.sendall(junk)
                c.shutdown(socket.SHUT_WR)
                while c.recv(4096):
                    pass
        # A client that sends half its headers and stalls is dropped by the read timeout.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
            c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n")
            answer = b""
            while chunk := c.recv(4096):  # closed by the server, well before this socket's timeout
                answer += chunk
            self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertEqual(s.request("GET", "/v1/health")[0], 200)
        self.stop(s)

    # ---- connections --------------------------------------------------------------------

    def test_busy_idle_and_slow_clients_leave_room_for_a_writer(self):
        cat = self.fresh_catalogue("crowd.db")
        timeout = 4
        s = self.start("--threads", "2", "--timeout", str(timeout), catalogue=cat)
        clip = excerpt(self.refs[1][1], 2, 3)
        _, new = voices(self.dir, 23, 8)
        stop = threading.Event()
        statuses, idle_closed, slow_cut, slow_answers = [], {}, {}, {}

        def busy():
            # Identifies back to back on one keep-alive connection (a new one when the server ends it).
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            while not stop.is_set():
                try:
                    c.request("POST", "/v1/identify?top=1", body=clip)
                    r = c.getresponse()
                    r.read()
                    statuses.append(r.status)
                except (OSError, http.client.HTTPException):
                    c.close()
            c.close()

        def idle(k):
            # One answer, then nothing: the server is to end the connection by itself.
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            c.request("GET", "/v1/health")
            r = c.getresponse()
            r.read()
            answered = time.monotonic()
            c.sock.settimeout(15)
            try:
                closed = c.sock.recv(1) == b""
            except OSError:
                closed = False
            if closed:
                idle_closed[k] = time.monotonic() - answered
            c.close()

        def slow(k):
            # Headers one byte at a time, four a second, for longer than the server waits for them.
            line = b"GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"a" * 200
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                for byte in line:
                    if stop.is_set():
                        return
                    readable, _, _ = select.select([c], [], [], 0.25)
                    try:
                        if readable:
                            slow_answers[k] = c.recv(4096)
                            break
                        c.send(bytes([byte]))
                    except OSError:
                        break
                else:
                    return
                slow_cut[k] = time.monotonic() - started

        threads = ([threading.Thread(target=busy) for _ in range(8)] + [threading.Thread(target=idle, args=(k,)) for k in range(8)] +
                   [threading.Thread(target=slow, args=(k,)) for k in range(8)])
        for t in threads:
            t.start()
        try:
            time.sleep(1)  # all of them at it
            for method, path, body, expected in (("PUT", "/v1/references/writer", new, 201), ("GET", "/v1/health", None, 200),
                                                 ("PUT", "/v1/references/writer", clip, 200)):
                with self.subTest(f"{method} {path}"):
                    t = time.monotonic()
                    try:
                        status = s.request(method, path, body, timeout=10)[0]
                    except (OSError, http.client.HTTPException) as e:
                        status = repr(e)
                    took = time.monotonic() - t
                    self.assertEqual(status, expected)
                    self.assertLess(took, 3, f"{method} {path} waited {took:.1f} s")
            # Every slow client is cut once the deadline for its headers has passed, every idle one
            # after the keep-alive timeout of 2 s.
            deadline = time.monotonic() + timeout + 6
            while (len(slow_cut) < 8 or len(idle_closed) < 8) and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(len(slow_cut), 8, slow_cut)
        for k, seconds in slow_cut.items():
            self.assertLess(seconds, timeout + 1.5, k)
            self.assertGreater(seconds, timeout - 0.5, k)
            # Told why, although its request line never came whole.
            self.assertTrue(slow_answers.get(k, b"").startswith(b"HTTP/1.1 408 "), slow_answers.get(k))
            self.assertIn(b'{"error":"the request did not arrive within 4 s"}', slow_answers[k])
        self.assertEqual(len(idle_closed), 8, idle_closed)
        for k, seconds in idle_closed.items():
            self.assertLess(seconds, 3.5, k)
        self.assertGreater(len(statuses), 0)
        self.assertEqual(set(statuses), {200})
        self.stop(s)

    def test_idle_connections_give_way_to_waiting_ones(self):
        s = self.start("--connections", "4", catalogue=self.fresh_catalogue("give-way.db"))
        held = []
        try:
            # Twice as many keep-alive clients as connection threads, each idle after one answer:
            # those left waiting are served when idle ones give way, well before the 2 s keep-alive.
            t = time.monotonic()
            for _ in range(8):
                c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
                held.append(c)
                c.request("GET", "/v1/health")
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
            self.assertLess(time.monotonic() - t, 1.5)
            t = time.monotonic()
            self.assertEqual(s.request("PUT", "/v1/references/after-the-idle", excerpt(self.refs[0][1], 0, 4), timeout=10)[0], 201)
            self.assertLess(time.monotonic() - t, 1)
            # A stop does not wait for the idle ones either.
            t = time.monotonic()
            self.stop(s)
            self.assertLess(time.monotonic() - t, 1)
        finally:
            for c in held:
                c.close()

    def test_a_refused_body_is_answered_not_reset(self):
        # The client sends all of its body before it reads: the 413 must still reach it.
        s = self.start("--max-body-mb", "1")
        for _ in range(3):
            status, answer, r = s.request("POST", "/v1/identify", b"\0" * (4 * 1024 * 1024))
            self.assertEqual(status, 413, answer)
            self.assertEqual(r.getheader("Connection"), "close")
        self.stop(s)

    def test_memory_does_not_grow_with_the_connection_threads_that_read_bodies(self):
        if b"libasan" in subprocess.run(["ldd", TOOL], capture_output=True).stdout:
            self.skipTest("AddressSanitizer holds freed memory back by design")
        s = self.start("--threads", "1")
        body = pcm_of(excerpt(self.refs[0][1], 0, 8))  # 1.4 MB

        def resident():
            with open(f"/proc/{s.proc.pid}/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

        for _ in range(4):
            s.request("POST", "/v1/identify?channels=1", body, {"Content-Type": "audio/L32"})
        before = resident()
        # Each on a new connection, so that they go round the connection threads.
        for _ in range(128):
            self.assertEqual(s.request("POST", "/v1/identify?channels=1", body, {"Content-Type": "audio/L32"})[0], 200)
        grown = resident() - before
        self.assertLess(grown, 40 << 20, f"resident memory grew by {grown >> 20} MiB")
        self.stop(s)

    def test_headers_or_a_body_sent_a_byte_at_a_time_meet_the_deadline(self):
        s = self.start("--timeout", "2")
        body = excerpt(self.refs[0][1], 0, 3)
        cases = [  # (what, sent at once, then a byte at a time)
            ("headers", b"GET /v1/health HTTP/1.1\r\n", b"Host: x\r\nX-Padding: " + b"a" * 200),
            ("body", b"POST /v1/identify HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body), body[:200]),
        ]
        for what, first, trickle in cases:
            with self.subTest(what):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                    c.sendall(first)
                    answer = b""
                    for byte in trickle:
                        readable, _, _ = select.select([c], [], [], 0.1)
                        if readable:
                            break
                        c.send(bytes([byte]))
                    while chunk := c.recv(4096):
                        answer += chunk
                self.assertLess(time.monotonic() - started, 2 + 1.5)
                self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
                self.assertIn(b'{"error":"the request did not arrive within 2 s"}', answer)
                self.assertIn(b"Connection: close", answer)
        self.assertEqual(s.request("GET", "/v1/health")[0], 200)
        self.stop(s)

    def test_keep_alive_is_as_quick_as_new_connections_and_bounded(self):
        s = self.start("--threads", "2")
        clip = excerpt(self.refs[0][1], 1, 2)
        for method, path, body in (("GET", "/v1/health", None), ("POST", "/v1/identify?top=1", clip)):
            with self.subTest(path):
                s.request(method, path, body)
                t = time.monotonic()
                for _ in range(10):
                    self.assertEqual(s.request(method, path, body)[0], 200)
                fresh = time.monotonic() - t
                c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
                t = time.monotonic()
                for _ in range(10):
                    c.request(method, path, body=body)
                    r = c.getresponse()
                    r.read()
                    self.assertEqual(r.status, 200)
                    self.assertFalse(r.will_close)
                kept = time.monotonic() - t
                c.close()
                # Delayed acknowledgements meeting Nagle's algorithm would add about 40 ms to each
                # request after the first.
                self.assertLess(kept, 2 * fresh + 0.05, f"one connection {kept * 1e3:.0f} ms, new ones {fresh * 1e3:.0f} ms")
        # A connection answers 100 requests, the last with Connection: close, and is ended.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c, c.makefile("rb") as f:
            answered, closing = 0, False
            while answered < 1000 and not closing:
                c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(f.readline().startswith(b"HTTP/1.1 200"))
                headers = {}
                while (line := f.readline()) not in (b"\r\n", b""):
                    k, v = line.decode().split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                f.read(int(headers["content-length"]))
                answered += 1
                closing = headers.get("connection") == "close"
            self.assertEqual(answered, 100)
            self.assertEqual(f.read(1), b"")
        self.stop(s)

    def test_timeline_gives_the_segments_of_monitor(self):
        s = self.start()
        foreign = pcm_of(voices(self.dir, 99, 10)[1])
        pcm = pcm_of(self.refs[0][1]) + foreign + pcm_of(self.refs[2][1])[5 * RATE * 4:] + pcm_of(self.refs[1][1])
        long_path = os.path.join(self.dir, "long.wav")
        with open(long_path, "wb") as f:
            f.write(wav(pcm))
        for query, args in (("", []), ("?window=6&hop=3&min_gap=1", ["--window", "6", "--hop", "3", "--min-gap", "1"])):
            out = run_tool("monitor", "--catalogue", self.catalogue, "--json", *args, long_path).stdout.splitlines()
            expected = [json.loads(line) for line in out]
            for body, kind, q in ((wav(pcm), None, query), (pcm, "audio/L32", query + ("&" if query else "?") + "channels=1")):
                status, got, _ = s.request("POST", "/v1/timeline" + q, body, {"Content-Type": kind} if kind else None)
                self.assertEqual(status, 200, got)
                self.assertEqual(got["segments"], expected[:-1])
                self.assertEqual([g["reference"] for g in got["segments"]],
                                 [self.refs[0][0], None, self.refs[2][0], self.refs[1][0]])
                untimed = lambda d: {k: v for k, v in d.items() if k not in ("seconds", "match_seconds")}  # noqa: E731
                self.assertEqual(untimed(got["summary"]), untimed(expected[-1]["summary"]))
        for q in ("?window=0", "?hop=x", "?window=5&hop=6"):
            status, got, _ = s.request("POST", "/v1/timeline" + q, wav(pcm))
            self.assertEqual(status, 400, q)
            self.assertIn("error", got)
        self.assertEqual(s.request("POST", "/v1/timeline", b"not audio")[0], 400)
        self.stop(s)

    # ---- reading the catalogue ----------------------------------------------------------

    def test_references_show_what_catalogue_list_shows(self):
        s = self.start()
        listed = json.loads(run_tool("catalogue", "list", "--json", self.catalogue).stdout)
        status, page, _ = s.request("GET", "/v1/references")
        self.assertEqual(status, 200)
        self.assertEqual(page["total"], len(listed))
        self.assertEqual(page["references"], listed)
        pages = []
        for offset in range(0, len(listed) + 1, 3):
            status, p, _ = s.request("GET", f"/v1/references?offset={offset}&limit=3")
            self.assertEqual(status, 200)
            pages += p["references"]
        self.assertEqual(pages, listed)
        for ref in listed:
            status, one, _ = s.request("GET", "/v1/references/" + urllib.parse.quote(ref["name"]))
            self.assertEqual((status, one), (200, ref))
        self.stop(s)

    def test_health_metrics_and_page(self):
        s = self.start()
        s.request("GET", "/nowhere")
        s.request("POST", "/v1/identify", excerpt(self.refs[2][1], 2, 5))
        status, health, _ = s.request("GET", "/v1/health")
        self.assertEqual(status, 200)
        self.assertEqual(health["status"], "ok")
        self.assertEqual(health["references"], len(self.refs))
        # A request is counted when it is logged, just after its answer has been written: the
        # client can read that answer before the count moves, so wait a moment for it.
        deadline = time.monotonic() + 10
        while True:
            status, text, r = s.request("GET", "/metrics")
            if 'endpoint="identify",status="200"' in text or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/plain"))
        for line in ('nolk_http_requests_total{endpoint="identify",status="200"} 1',
                     'nolk_http_requests_total{endpoint="other",status="404"} 1',
                     'nolk_http_request_duration_seconds_bucket{endpoint="identify",le="+Inf"} 1',
                     'nolk_http_request_duration_seconds_count{endpoint="identify"} 1',
                     f"nolk_references {len(self.refs)}", f"nolk_reference_peaks {health['peaks']}",
                     "# TYPE nolk_http_request_duration_seconds histogram", "# TYPE nolk_http_requests_total counter"):
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"\nnolk_index_signature_bytes [1-9][0-9]*\n")
        self.assertRegex(text, r"\nprocess_resident_memory_bytes [1-9][0-9]*\n")
        status, page, r = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/html"))
        # The page's script and style are files of their own, served beside it.
        for path in re.findall(r'(?:src|href)="(/[^"]+)"', page):
            status, text, r = s.request("GET", path)
            self.assertEqual(status, 200, path)
            page += text
        self.assertIn("/v1/identify", page)
        self.assertIn("#verdict", page)
        self.stop(s)

    # ---- writing ------------------------------------------------------------------------

    def test_put_and_delete_reach_the_catalogue_and_the_index(self):
        cat = self.fresh_catalogue("writes.db")
        s = self.start(catalogue=cat)
        _, new = voices(self.dir, 21, 15)
        name = "uploads/new one.wav"
        url = "/v1/references/" + urllib.parse.quote(name)
        clip = excerpt(new, 3, 6)
        status, before, _ = s.request("POST", "/v1/identify", clip)
        self.assertEqual((status, before["verdict"]), (200, "no match"))
        status, made, _ = s.request("PUT", url, new)
        self.assertEqual(status, 201, made)
        self.assertEqual(made["name"], name)
        listed = {r["name"]: r for r in json.loads(run_tool("catalogue", "list", "--json", cat).stdout)}
        self.assertIn(name, listed)
        self.assertEqual(listed[name]["path"], "")  # never a path a request named
        # Stored with its bins, as `catalogue add` stores a file's.
        self.assertEqual(json.loads(run_tool("catalogue", "info", "--json", cat).stdout)["without_bins"], 0)
        self.assertEqual(s.request("GET", url)[1], listed[name])
        status, found, _ = s.request("POST", "/v1/identify", clip)
        self.assertEqual((found["verdict"], found["matches"][0]["reference"]), ("identified", name))
        # The same name again replaces the reference.
        status, again, _ = s.request("PUT", url, self.refs[0][1])
        self.assertEqual(status, 200, again)
        self.assertEqual(again["id"], made["id"])
        self.assertEqual(s.request("POST", "/v1/identify", excerpt(self.refs[0][1], 1, 5))[1]["matches"][:2][0]["votes"] > 0, True)
        status, gone, _ = s.request("DELETE", url)
        self.assertEqual((status, gone), (200, {"removed": name}))
        self.assertNotIn(name, [r["name"] for r in json.loads(run_tool("catalogue", "list", "--json", cat).stdout)])
        self.assertEqual(s.request("GET", url)[0], 404)
        status, after, _ = s.request("POST", "/v1/identify", clip)
        self.assertNotIn(name, [m["reference"] for m in after["matches"]])
        self.assertEqual(s.request("GET", "/v1/health")[1]["references"], len(self.refs))
        self.stop(s)
        run_tool("catalogue", "verify", cat)

    def test_a_put_does_not_quietly_replace_a_reference_read_from_a_file(self):
        cat = self.fresh_catalogue("held.db")
        s = self.start(catalogue=cat)
        path, data = self.refs[0]
        url = "/v1/references/" + urllib.parse.quote(path, safe="")
        _, other = voices(self.dir, 24, 8)
        before = s.request("GET", url)[1]
        self.assertEqual(before["path"], path)
        status, answer, _ = s.request("PUT", url, other)
        self.assertEqual(status, 409, answer)
        self.assertIn(f"added from the file {path}", answer["error"])
        self.assertIn("?replace=true", answer["error"])
        self.assertEqual(s.request("GET", url)[1], before)
        self.assertIn(before, json.loads(run_tool("catalogue", "list", "--json", cat).stdout))
        for bad in ("maybe", "", "1"):
            status, answer, _ = s.request("PUT", url + "?replace=" + bad, other)
            self.assertEqual(status, 400, answer)
            self.assertIn("replace must be true or false", answer["error"])
        self.assertEqual(s.request("PUT", url + "?replace=false", other)[0], 409)
        status, answer, _ = s.request("PUT", url + "?replace=true", other)
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["id"], answer["path"]), (before["id"], ""))
        self.assertEqual(answer["replaced"], before)
        status, found, _ = s.request("POST", "/v1/identify?top=1", excerpt(other, 2, 4))
        self.assertEqual((found["verdict"], found["matches"][0]["reference"]), ("identified", path))
        # The file's own catalogue add now names what holds its name.
        p = run_tool("catalogue", "add", cat, path, check=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("the name is already in the catalogue for a reference uploaded to the server (it has no file)", p.stderr)
        self.stop(s)

    def test_truncated_bodies_carry_the_warning_the_command_line_gives(self):
        cat = self.fresh_catalogue("truncated.db")
        s = self.start(catalogue=cat)
        full = os.path.join(self.dir, "whole6.wav")
        with open(full, "wb") as f:
            f.write(excerpt(self.refs[1][1], 2, 6))
        flac = os.path.join(self.dir, "whole6.flac")
        subprocess.run(["sox", full, "-b", "24", flac], check=True, capture_output=True)
        for kind, source in (("wav", full), ("flac", flac)):
            with self.subTest(kind):
                with open(source, "rb") as f:
                    data = f.read()
                cut = os.path.join(self.dir, "cut." + kind)
                with open(cut, "wb") as f:
                    f.write(data[:len(data) * 6 // 10])
                with open(cut, "rb") as f:
                    body = f.read()
                p = run_tool("match", "--catalogue", cat, "--json", cut)
                prefix = f"nolk-audio: {cut}: warning: "
                warnings = [line[len(prefix):] for line in p.stderr.splitlines() if line.startswith(prefix)]
                self.assertEqual(len(warnings), 1, p.stderr)
                self.assertIn("truncated", warnings[0])
                status, got, _ = s.request("POST", "/v1/identify", body)
                self.assertEqual(status, 200, got)
                self.assertEqual(got["warning"], warnings[0])
                self.assertEqual(got["verdict"], "identified")
                status, got, _ = s.request("POST", "/v1/identify?speed_tolerance=2", body)
                self.assertEqual((status, got.get("warning")), (200, warnings[0]))
                status, got, _ = s.request("POST", "/v1/timeline", body)
                self.assertEqual((status, got.get("warning")), (200, warnings[0]))
                status, got, _ = s.request("PUT", "/v1/references/cut-" + kind, body)
                self.assertEqual((status, got.get("warning")), (201, warnings[0]))
        # A whole file has no warning.
        with open(full, "rb") as f:
            status, got, _ = s.request("POST", "/v1/identify", f.read())
        self.assertEqual(status, 200)
        self.assertNotIn("warning", got)
        self.stop(s)

    def test_the_token_guards_writes_only(self):
        cat = self.fresh_catalogue("token.db")
        token = "s3cret-token-value"
        token_file = os.path.join(self.dir, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        s = self.start("--token-file", token_file, catalogue=cat)
        _, new = voices(self.dir, 22, 10)
        cases = [  # (method, headers, status)
            ("PUT", {}, 401),
            ("PUT", {"Authorization": "Bearer wrong"}, 401),
            ("PUT", {"Authorization": "Bearer " + token + "x"}, 401),
            ("PUT", {"Authorization": "Bearer " + token[:-1]}, 401),
            ("PUT", {"Authorization": "Basic " + token}, 401),
            ("PUT", {"Authorization": token}, 401),
            ("DELETE", {}, 401),
            ("PUT", {"Authorization": "Bearer " + token}, 201),
            ("DELETE", {"Authorization": "Bearer wrong"}, 401),
            ("DELETE", {"Authorization": "Bearer " + token}, 200),
        ]
        for method, headers, status in cases:
            with self.subTest(f"{method} {headers}"):
                got, answer, _ = s.request(method, "/v1/references/guarded", new if method == "PUT" else None, headers)
                self.assertEqual(got, status, answer)
                if status == 401:
                    self.assertIn("error", answer)
        for path in ("/v1/references", "/v1/health", "/metrics", "/"):
            self.assertEqual(s.request("GET", path)[0], 200)
        self.assertEqual(s.request("POST", "/v1/identify", excerpt(self.refs[0][1], 0, 4))[0], 200)
        self.stop(s)
        self.assertNotIn(token[:8], "".join(s.log))

    def test_identification_goes_on_while_references_come_and_go(self):
        cat = self.fresh_catalogue("busy.db")
        s = self.start("--threads", "3", catalogue=cat)
        path, data = self.refs[3]
        clip = excerpt(data, 5, 5)
        extra = [voices(self.dir, 30 + k, 8)[1] for k in range(3)]
        stop = threading.Event()
        answers, failures = [], []

        def identify():
            while not stop.is_set():
                status, r, _ = s.request("POST", "/v1/identify?top=1", clip)
                answers.append((status, r["verdict"], r["matches"][0]["reference"]) if status == 200 else (status, r))

        readers = [threading.Thread(target=identify) for _ in range(2)]
        for t in readers:
            t.start()
        try:
            for round_ in range(4):
                for k, body in enumerate(extra):
                    status, r, _ = s.request("PUT", f"/v1/references/extra{k}", body)
                    if status not in (200, 201):
                        failures.append((status, r))
                for k in range(len(extra)):
                    status, r, _ = s.request("DELETE", f"/v1/references/extra{k}")
                    if status != 200:
                        failures.append((status, r))
        finally:
            stop.set()
            for t in readers:
                t.join(60)
        self.assertEqual(failures, [])
        self.assertGreater(len(answers), 0)
        self.assertEqual(set(answers), {(200, "identified", path)})
        self.stop(s)

    def test_answered_puts_survive_kill_9(self):
        cat = self.fresh_catalogue("crash.db")
        s = self.start("--threads", "4", catalogue=cat)
        bodies = {f"burst{k}": voices(self.dir, 40 + k, 6)[1] for k in range(8)}
        answered = []

        def put(name):
            try:
                status, _, _ = s.request("PUT", "/v1/references/" + name, bodies[name], timeout=30)
                if status == 201:
                    answered.append(name)
            except (OSError, http.client.HTTPException):
                pass  # cut off by the kill

        threads = [threading.Thread(target=put, args=(n,)) for n in bodies]
        for t in threads:
            t.start()
        while len(answered) < 3 and any(t.is_alive() for t in threads):
            time.sleep(0.01)
        s.proc.send_signal(signal.SIGKILL)
        for t in threads:
            t.join(60)
        s.kill()
        self.assertGreaterEqual(len(answered), 3)
        run_tool("catalogue", "verify", cat)  # every stored row whole
        again = self.start(catalogue=cat)
        status, page, _ = again.request("GET", "/v1/references?limit=1000")
        names = {r["name"] for r in page["references"]}
        for name in answered:
            with self.subTest(name):
                self.assertIn(name, names)
                status, r, _ = again.request("POST", "/v1/identify?top=1", excerpt(bodies[name], 1, 4))
                self.assertEqual((r["verdict"], r["matches"][0]["reference"]), ("identified", name))
        self.assertEqual(page["total"], len(self.refs) + len(names - {p for p, _ in self.refs}))
        self.stop(again)

    def test_sigint_and_sigterm_let_a_request_in_flight_finish(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                s = self.start()
                result = {}
                body = excerpt(self.refs[0][1], 0, 10)

                def slow_identify():
                    # The body arrives in two parts, the signal in between.
                    c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
                    c.putrequest("POST", "/v1/identify")
                    c.putheader("Content-Length", str(len(body)))
                    c.endheaders()
                    c.send(body[:1000])
                    sent.set()
                    time.sleep(0.5)
                    c.send(body[1000:])
                    result["status"] = c.getresponse().status

                sent = threading.Event()
                t = threading.Thread(target=slow_identify)
                t.start()
                sent.wait(30)
                time.sleep(0.1)
                s.proc.send_signal(sig)
                t.join(60)
                self.assertEqual(s.proc.wait(30), 0)
                self.assertEqual(result.get("status"), 200)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", s.port), timeout=5).close()

    # ---- the page in a real browser -----------------------------------------------------

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed (scripts/setup.sh installs it)")
    def test_the_page_identifies_a_dropped_clip_in_chromium(self):
        s = self.start()
        path, data = self.refs[2]
        # A 2 s 8-bit clip (a command-line argument holds at most 128 KiB), handed to the page as a
        # data: URL in the fragment (which stays in the browser) that it fetches and posts to /v1/identify.
        pcm32 = pcm_of(excerpt(data, 6, 2))
        pcm8 = bytes((pcm32[i + 3] + 128) & 0xFF for i in range(0, len(pcm32), 4))
        clip = (b"RIFF" + struct.pack("<I", 36 + len(pcm8)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE, 1, 8) + b"data" + struct.pack("<I", len(pcm8)) + pcm8)
        good = urllib.parse.quote("data:audio/wav;base64," + base64.b64encode(clip).decode(), safe="/:;,")
        bad = urllib.parse.quote("data:application/octet-stream;base64," + base64.b64encode(b"not audio at all" * 8).decode(),
                                 safe="/:;,")
        with tempfile.TemporaryDirectory() as profile:
            browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + profile, "--virtual-time-budget=20000"]

            def dom(*clips):
                # What the page shows: the document up to its script.
                url = f"http://127.0.0.1:{s.port}/#" + "&".join("auto=" + c for c in clips)
                return subprocess.run(browser + ["--dump-dom", url], capture_output=True, text=True, timeout=120).stdout.split("<script>")[0]

            identified = dom(good)
            shot = os.environ.get("NOLK_PAGE_SCREENSHOT")
            if shot:
                subprocess.run(browser + ["--window-size=900,560", "--screenshot=" + shot, f"http://127.0.0.1:{s.port}/#auto=" + good],
                               capture_output=True, timeout=120)
            # The clip, then a body that is not audio: only the error is left on the page.
            after_error = dom(good, bad)
            # And the other way round: only the answer.
            after_answer = dom(bad, good)
        self.assertIn('data-state="done"', identified)
        self.assertIn("Identified: " + path, identified)
        self.assertIn(f"<td>{path}</td>", identified)
        self.assertIn(f"{len(self.refs)} references", identified)
        self.assertIn('data-state="error"', after_error)
        self.assertIn("Could not identify: ", after_error)
        self.assertNotIn("Identified", after_error)
        self.assertNotIn("<td>", after_error)
        self.assertNotIn("confidence", after_error)
        self.assertIn('<table id="ranking" hidden="">', after_error)
        self.assertIn('data-state="done"', after_answer)
        self.assertIn(f"<td>{path}</td>", after_answer)
        self.assertNotIn("Could not identify", after_answer)
        self.stop(s)
        self.assertIn("POST /v1/identify 200", "".join(s.log))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
