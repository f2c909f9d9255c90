"""nolk-audio monitor as a process: a long input made of catalogue recordings and foreign audio
comes out segment for segment, from a file, from a pipe fed in pieces and as raw PCM; a segment
is reported while the stream is still running; input that breaks off gives the segments so far
and an error.

Usage: monitor_test.py PATH_TO_NOLK_AUDIO
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = None
RATE = 44100
HOP_SECONDS = 2048 / RATE


def run_tool(*args, stdin=None, check=True):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=300)
    if check and p.returncode != 0:
        raise AssertionError(f"{args}: exit {p.returncode}: {p.stderr.decode()}")
    return p


def wav(pcm, channels=1, data_size=None):
    """A 44.1 kHz 32-bit PCM WAV file around little-endian samples."""
    size = len(pcm) if data_size is None else data_size
    return (b"RIFF" + struct.pack("<I", (36 + size) & 0xFFFFFFFF) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, RATE, RATE * 4 * channels, 4 * channels, 32) +
            b"data" + struct.pack("<I", size) + pcm)


def pcm_of(wav_bytes):
    i = wav_bytes.index(b"data")
    (n,) = struct.unpack("<I", wav_bytes[i + 4:i + 8])
    return wav_bytes[i + 8:i + 8 + n]


def seconds_of(pcm, start, length):
    return pcm[int(start * RATE) * 4:int((start + length) * RATE) * 4]


def lines(out):
    return [json.loads(line) for line in out.decode().splitlines()]


def untimed(records):
    """The records without the summary's timings, which differ from run to run."""
    out = []
    for r in records:
        if "summary" in r:
            r = dict(r, summary={k: v for k, v in r["summary"].items() if not k.endswith("seconds") or k in
                                 ("identified_seconds", "unknown_seconds", "input_seconds")})
        out.append(r)
    return out


class MonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nolk-monitor-")
        cls.refs = {}
        for seed in (1, 2, 3, 4):
            path = os.path.join(cls.dir, f"song{seed}.wav")
            run_tool("voices", "--seed", str(seed), "--seconds", "30", "-o", path)
            with open(path, "rb") as f:
                cls.refs[f"song{seed}.wav"] = pcm_of(f.read())
        cls.catalogue = os.path.join(cls.dir, "cat.db")
        run_tool("catalogue", "add", cls.catalogue, *[os.path.join(cls.dir, n) for n in cls.refs])
        # The names the catalogue gives them.
        listed = json.loads(run_tool("catalogue", "list", "--json", cls.catalogue).stdout)
        cls.names = {os.path.basename(r["name"]): r["name"] for r in listed}
        foreign = os.path.join(cls.dir, "foreign.wav")
        run_tool("voices", "--seed", "77", "--seconds", "20", "-o", foreign)
        with open(foreign, "rb") as f:
            cls.foreign = pcm_of(f.read())
        # The true timeline: song1 whole, 20 s of foreign audio, song2 from 5 s to 25 s, song3 whole.
        cls.truth = [("song1.wav", 0, 30, 0), (None, 30, 50, None), ("song2.wav", 50, 70, 5), ("song3.wav", 70, 100, 0)]
        cls.pcm = (cls.refs["song1.wav"] + cls.foreign + seconds_of(cls.refs["song2.wav"], 5, 20) + cls.refs["song3.wav"])
        cls.long = os.path.join(cls.dir, "long.wav")
        with open(cls.long, "wb") as f:
            f.write(wav(cls.pcm))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def monitor(self, *args, stdin=None, check=True):
        return run_tool("monitor", "--catalogue", self.catalogue, *args, stdin=stdin, check=check)

    def assert_timeline(self, records, hop=5.0, truth=None, seconds=100, identified=True):
        """The segments are the true timeline, each boundary within a hop, each position where
        the reference really is at the segment's start."""
        truth = truth or self.truth
        segments = [r for r in records if "summary" not in r]
        self.assertEqual([r["reference"] for r in segments],
                         [None if n is None else self.names[n] for n, *_ in truth], segments)
        for r, (name, start, end, position) in zip(segments, truth):
            self.assertLessEqual(abs(r["start"] - start), hop, r)
            self.assertLessEqual(abs(r["end"] - end), hop, r)
            if name is not None:
                self.assertAlmostEqual(r["from"], position + (r["start"] - start), delta=2 * HOP_SECONDS)
                if identified:
                    self.assertGreater(r["confidence"], 4)
        summary = records[-1]["summary"]
        self.assertEqual(summary["segments"], 3)
        self.assertAlmostEqual(summary["input_seconds"], seconds, delta=0.1)
        # In order, without overlaps; the holes left are shorter than the smallest gap reported.
        for a, b in zip(segments, segments[1:]):
            self.assertTrue(0 <= b["start"] - a["end"] < 5, (a, b))
        self.assertLessEqual(summary["identified_seconds"] + summary["unknown_seconds"], summary["input_seconds"] + 1e-6)

    def test_a_file_comes_out_segment_for_segment(self):
        records = lines(self.monitor("--json", self.long).stdout)
        self.assert_timeline(records)
        text = self.monitor(self.long).stdout.decode().splitlines()
        self.assertEqual(len(text), 5, text)
        self.assertIn("unknown", text[1])
        self.assertRegex(text[0], r"^00:00:00\.0\u2013\d\d:\d\d:\d\d\.\d  .*song1\.wav  from 0:00:00\.0  confidence ")
        self.assertRegex(text[-1], r"^3 segments: ")
        # Other windows and hops give the same timeline.
        self.assert_timeline(lines(self.monitor("--json", "--window", "6", "--hop", "2", self.long).stdout), hop=2.0)

    def test_recordings_under_noise_are_followed_where_no_window_is_identified(self):
        # White noise as loud as the music throughout, then 20 s of noise alone: noise lifts
        # every reference's votes, so that no window reaches the verdict, but each recording is
        # still heard at its advancing position, while neither the foreign stretch nor the noise
        # is taken for one.
        import numpy as np
        x = np.frombuffer(self.pcm, dtype="<i4").astype(np.float64)
        sigma = np.sqrt(np.mean(x ** 2))
        for snr_db in (0, -5):
            noisy = x + np.random.default_rng(5).normal(0, sigma * 10 ** (-snr_db / 20), len(x))
            y = np.concatenate([noisy, np.random.default_rng(6).normal(0, sigma, 20 * RATE)])
            path = os.path.join(self.dir, f"noisy{snr_db}.wav")
            with open(path, "wb") as f:
                f.write(wav(np.clip(y / 4, -2 ** 31, 2 ** 31 - 1).astype("<i4").tobytes()))
            records = lines(self.monitor("--json", path).stdout)
            self.assertTrue(all(r["confidence"] < 4 for r in records if r.get("reference")), records)
            self.assert_timeline(records, truth=self.truth + [(None, 100, 120, None)], seconds=120, identified=False)

    def test_a_pipe_fed_in_pieces_gives_what_the_file_gives(self):
        expect = untimed(lines(self.monitor("--json", self.long).stdout))
        data = wav(self.pcm)
        for seed, unknown_length in ((1, False), (2, True)):
            body = data if not unknown_length else data[:40] + b"\xff\xff\xff\xff" + data[44:]
            p = subprocess.Popen([TOOL, "monitor", "--catalogue", self.catalogue, "--json", "-"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            rng = random.Random(seed)

            def feed():
                at = 0
                while at < len(body):
                    n = rng.choice((1, 3, 4096, 65537, 300000))
                    p.stdin.write(body[at:at + n])
                    p.stdin.flush()
                    at += n
                p.stdin.close()

            writer = threading.Thread(target=feed)
            writer.start()
            out = p.stdout.read()
            err = p.stderr.read()
            p.wait(300)
            writer.join()
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(untimed(lines(out)), expect, f"data length {'unknown' if unknown_length else 'given'}")
        raw = self.monitor("--json", "--raw-channels", "1", "-", stdin=self.pcm)
        self.assertEqual(untimed(lines(raw.stdout)), expect)

    def test_other_formats_are_decoded_as_they_are_read(self):
        # The same samples as FLAC, read by libsndfile block by block: the same timeline; at
        # 48 kHz, resampled block by block, the same references in the same order.
        if not shutil.which("sox"):
            self.skipTest("no sox")
        wav24, flac = os.path.join(self.dir, "long24.wav"), os.path.join(self.dir, "long.flac")
        subprocess.run(["sox", self.long, "-b", "24", wav24], check=True)
        subprocess.run(["sox", wav24, flac], check=True)
        expect = untimed(lines(self.monitor("--json", wav24).stdout))
        self.assertEqual(untimed(lines(self.monitor("--json", flac).stdout)), expect)
        high = os.path.join(self.dir, "long48.wav")
        subprocess.run(["sox", self.long, "-r", "48000", "-b", "24", high], check=True)
        got = [r for r in lines(self.monitor("--json", high).stdout) if "reference" in r]
        self.assertEqual([r["reference"] for r in got], [r["reference"] for r in expect if "reference" in r])

    def test_a_segment_is_reported_while_the_stream_runs(self):
        # Window 10 s, hop 5 s: song1 ends at 30 s, so its segment is out once 45 s have arrived.
        p = subprocess.Popen([TOOL, "monitor", "--catalogue", self.catalogue, "--json", "-"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        data = wav(self.pcm)
        cut = 44 + 45 * RATE * 4
        p.stdin.write(data[:cut])
        p.stdin.flush()
        first = p.stdout.readline()  # waits while the rest of the stream has not been written
        got = json.loads(first)
        self.assertEqual(got["reference"], self.names["song1.wav"])
        p.stdin.write(data[cut:])
        p.stdin.close()
        out = p.stdout.read()
        p.stderr.read()
        self.assertEqual(p.wait(300), 0)
        self.assert_timeline([got] + lines(out))

    def test_input_that_breaks_off_gives_the_segments_so_far_and_an_error(self):
        cut = 44 + 60 * RATE * 4  # in song2, after song1 and the foreign stretch
        cases = [
            ("a WAV stream that ends before its data chunk does", ["-"], wav(self.pcm)[:cut], "bytes before its data chunk does"),
            ("raw PCM with a partial sample frame at the end", ["--raw-channels", "1", "-"], self.pcm[:cut - 44] + b"\x01\x02\x03",
             "3 bytes after the last whole sample frame"),
        ]
        for name, args, body, error in cases:
            p = self.monitor("--json", *args, stdin=body, check=False)
            self.assertEqual(p.returncode, 1, name)
            self.assertIn(error, p.stderr.decode(), name)
            records = lines(p.stdout)
            refs = [r["reference"] for r in records if "summary" not in r]
            self.assertEqual(refs[:2], [self.names["song1.wav"], None], name)
            self.assertIn(error, records[-1]["error"], name)

    def test_usage_and_input_errors(self):
        cases = [
            (["--hop", "20", "--window", "10", self.long], 2, "--hop must not be longer than --window"),
            (["-"], 1, "give --raw-channels N"),
            ([os.path.join(self.dir, "missing.wav")], 1, "No such file"),
        ]
        for args, status, text in cases:
            p = self.monitor(*args, stdin=b"not audio at all", check=False)
            self.assertEqual(p.returncode, status, args)
            self.assertIn(text, p.stderr.decode(), args)
        p = run_tool("monitor", "--catalogue", os.path.join(self.dir, "none.db"), self.long, check=False)
        self.assertEqual(p.returncode, 1)

    def test_standard_input_in_other_formats_goes_through_the_decoder(self):
        # A 48 kHz WAV stream and a FLAC stream on standard input are decoded (and resampled) as
        # they arrive: the same references in the same order as the file.
        if not shutil.which("sox"):
            self.skipTest("no sox")
        expect = [r["reference"] for r in lines(self.monitor("--json", self.long).stdout) if "reference" in r]
        for args in (["-r", "48000", "-b", "24", "-t", "wav"], ["-b", "24", "-t", "flac"]):
            converted = subprocess.run(["sox", self.long, *args, "-"], check=True, capture_output=True).stdout
            p = self.monitor("--json", "-", stdin=converted)
            got = [r["reference"] for r in lines(p.stdout) if "reference" in r]
            self.assertEqual(got, expect, args)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
