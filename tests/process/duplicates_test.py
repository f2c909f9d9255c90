#!/usr/bin/env python3
"""catalogue duplicates as real processes: the tool on a SQLite catalogue of generated audio cut,
joined and re-encoded with sox; the server's GET /v1/duplicates on loopback; the Python package's
Catalogue.duplicates() through the engine. All three must give one answer.

    duplicates_test.py TOOL LIBRARY PYTHON_DIR
"""
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

TOOL = LIBRARY = None


def run(*args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError(f"{args}: exit {p.returncode}: {p.stderr}")
    return p.stdout


def tool(*args):
    return run(TOOL, *args)


class Fixture:
    """The audio: name -> path, made once for the whole file."""

    def __init__(self, d):
        self.d = d
        self.files = {}

    def voices(self, name, seed, seconds):
        f = os.path.join(self.d, name + ".wav")
        tool("voices", "--seed", str(seed), "--seconds", str(seconds), "-o", f)
        self.files[name] = f
        return f

    def sox(self, name, ext, *args):
        f = os.path.join(self.d, name + ext)
        run("sox", "-V1", *self._expand(args, f))
        self.files[name] = f
        return f

    def _expand(self, args, out):
        return [out if a == "OUT" else a for a in args]


def by_names(answer):
    return {frozenset((p["a"]["name"], p["b"]["name"])): p for p in answer["pairs"]}


class Duplicates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        fx = Fixture(d)
        a = fx.voices("a", 11, 40)
        fx.sox("a128", ".mp3", a, "-C", "128", "OUT")
        fx.sox("a22k", ".wav", a, "-r", "22050", "OUT")
        b = fx.voices("b", 12, 40)
        fx.sox("b_excerpt", ".wav", b, "OUT", "trim", "10", "18")
        c = fx.voices("c", 13, 40)
        fx.sox("c_fast", ".flac", c, "OUT", "speed", "1.01")
        r = fx.voices("r_half", 14, 20)
        fx.sox("r_twice", ".wav", r, r, "OUT")  # one passage played twice: no pair with itself
        os.remove(r), fx.files.pop("r_half")
        fx.voices("d", 15, 30)
        e, f = fx.voices("e", 16, 30), fx.voices("f", 17, 30)
        e_part, f_part = os.path.join(d, "e_part.wav"), os.path.join(d, "f_part.wav")
        run("sox", e, e_part, "trim", "5", "15")
        run("sox", f, f_part, "trim", "5", "15")
        fx.sox("mix", ".wav", e_part, f_part, "OUT")  # e [5, 20] then f [5, 20]
        # g's 1.5 s inside h: too little shared audio to stand out from chance, even with
        # --min-seconds 1 (the engine's own tests hold a pair the verdict refuses).
        g = fx.voices("g", 18, 30)
        h1, h3, g_bit = os.path.join(d, "h1.wav"), os.path.join(d, "h3.wav"), os.path.join(d, "g_bit.wav")
        tool("voices", "--seed", "19", "--seconds", "10", "-o", h1)
        tool("voices", "--seed", "20", "--seconds", "10", "-o", h3)
        run("sox", g, g_bit, "trim", "10", "1.5")
        fx.sox("h", ".wav", h1, g_bit, h3, "OUT")
        for x in (e_part, f_part, h1, h3, g_bit):
            os.remove(x)
        cls.files = fx.files
        cls.cat = os.path.join(d, "c.db")
        order = ["a", "b", "c", "r_twice", "d", "e", "f", "g", "h", "a22k", "b_excerpt", "c_fast", "mix"]
        tool("catalogue", "add", cls.cat, *[fx.files[n] for n in order])
        cls.name = {n: fx.files[n] for n in fx.files}
        cls.answer = json.loads(tool("catalogue", "duplicates", cls.cat, "--json", "--jobs", "2"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def pair(self, answer, x, y):
        p = by_names(answer).get(frozenset((self.name[x], self.name[y])))
        if p is None:
            return None
        if p["a"]["name"] != self.name[x]:
            p = dict(p, a=p["b"], b=p["a"])
        return p

    def test_the_planted_pairs_and_nothing_else(self):
        expected = {frozenset((self.name[x], self.name[y])) for x, y in
                    [("a", "a22k"), ("b", "b_excerpt"), ("e", "mix"), ("f", "mix")]}
        got = set(by_names(self.answer))
        # The 1 % fast copy may show as a partial pair without a tolerance; nothing else may.
        got.discard(frozenset((self.name["c"], self.name["c_fast"])))
        self.assertEqual(got, expected)
        for p in self.answer["pairs"]:
            self.assertNotEqual(p["a"]["name"], p["b"]["name"])
            self.assertGreaterEqual(p["seconds"], 10)

    def test_spans_offsets_and_groups(self):
        # (x, y, x's span, y's span) as cut by sox, in seconds
        cases = [("b", "b_excerpt", (10, 28), (0, 18)), ("e", "mix", (5, 20), (0, 15)), ("f", "mix", (5, 20), (15, 30))]
        for x, y, sx, sy in cases:
            with self.subTest(pair=(x, y)):
                p = self.pair(self.answer, x, y)
                self.assertIsNotNone(p)
                for got, want in ((p["a"]["start"], sx[0]), (p["a"]["end"], sx[1]), (p["b"]["start"], sy[0]),
                                  (p["b"]["end"], sy[1])):
                    self.assertLess(abs(got - want), 1.0, p)
                self.assertAlmostEqual(p["offset"], sx[0] - sy[0], delta=0.5)
                self.assertFalse(p["whole"])
                self.assertGreaterEqual(p["confidence"], 4.0)
        whole = self.pair(self.answer, "a", "a22k")
        self.assertTrue(whole["whole"])
        self.assertEqual(self.answer["groups"], [sorted([self.name["a"], self.name["a22k"]],
                                                        key=lambda n: ["a", "a22k"].index(
                                                            "a" if n == self.name["a"] else "a22k"))])

    def test_a_repeated_passage_is_not_a_duplicate(self):
        for p in self.answer["pairs"]:
            self.assertNotIn(self.name["r_twice"], (p["a"]["name"], p["b"]["name"]))

    def test_a_short_shared_passage_is_not_reported(self):
        short = json.loads(tool("catalogue", "duplicates", self.cat, "--json", "--min-seconds", "1"))
        self.assertIsNone(self.pair(short, "g", "h"))
        # The pairs of the default answer are there at 1 s too.
        self.assertLessEqual(set(by_names(self.answer)), set(by_names(short)))

    def test_speed_tolerance_finds_the_fast_copy(self):
        fast = json.loads(tool("catalogue", "duplicates", self.cat, "--json", "--speed-tolerance", "1"))
        p = self.pair(fast, "c", "c_fast")
        self.assertIsNotNone(p)
        self.assertGreater(p["speed"], 1.0)
        self.assertGreaterEqual(p["seconds"], 20)

    def test_text_output_and_the_catalogue_is_only_read(self):
        def digest():
            with open(self.cat, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        before = digest()
        text = tool("catalogue", "duplicates", self.cat, "--jobs", "1")
        self.assertEqual(digest(), before)
        self.assertIn("%d pairs sharing at least 10 s, 1 groups" % len(self.answer["pairs"]), text)
        self.assertIn("whole copies: " + self.name["a"] + " " + self.name["a22k"], text)
        # Jobs do not change the answer.
        one = json.loads(tool("catalogue", "duplicates", self.cat, "--json", "--jobs", "1"))
        self.assertEqual(one, self.answer)

    def test_add_says_what_a_file_duplicates_and_adds_it(self):
        cat = os.path.join(self.tmp.name, "add.db")
        tool("catalogue", "add", cat, self.files["a"], self.files["d"])
        out = json.loads(tool("catalogue", "add", cat, "--json", self.files["a128"], self.files["e"]))
        self.assertEqual(out["added"], 2)
        self.assertEqual(out["references"], 4)
        self.assertEqual([(p["a"]["name"], p["b"]["name"]) for p in out["duplicates"]], [(self.files["a128"], self.files["a"])])
        self.assertTrue(out["duplicates"][0]["whole"])
        text = tool("catalogue", "add", cat, self.files["a22k"])
        self.assertIn(self.files["a22k"] + ": duplicates a stored reference", text)
        self.assertIn("= " + self.files["a"] + " [", text)
        self.assertIn("added 1", text)

    def test_server_answers_the_same(self):
        proc = subprocess.Popen([TOOL, "serve", "--catalogue", self.cat, "--listen", "127.0.0.1:0"],
                                stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stderr.readline()
            while line and "listening on" not in line:
                line = proc.stderr.readline()
            self.assertTrue(line, "the server did not start")
            port = int(line.split("http://127.0.0.1:")[1].split()[0])
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()

            def get(path):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                try:
                    c.request("GET", path)
                    r = c.getresponse()
                    return r.status, json.loads(r.read())
                finally:
                    c.close()

            status, body = get("/v1/duplicates")
            self.assertEqual(status, 200)
            self.assertEqual(body, self.answer)
            status, body = get("/v1/duplicates?speed_tolerance=1&min_seconds=20")
            self.assertEqual(status, 200)
            self.assertEqual(body, json.loads(tool("catalogue", "duplicates", self.cat, "--json", "--speed-tolerance", "1",
                                                   "--min-seconds", "20")))
            for bad in ("min_seconds=0", "min_seconds=x", "speed_tolerance=11"):
                with self.subTest(bad=bad):
                    self.assertEqual(get("/v1/duplicates?" + bad)[0], 400)
        finally:
            proc.terminate()
            proc.wait(30)
            proc.stderr.close()

    def test_python_through_the_engine(self):
        from nolk_audio.catalogue import Catalogue
        import nolk_audio
        with Catalogue(self.cat) as c:
            self.assertEqual(c.duplicates(), self.answer)
            fast = c.duplicates(speed_tolerance=1)
        self.assertEqual(fast, json.loads(tool("catalogue", "duplicates", self.cat, "--json", "--speed-tolerance", "1")))
        # Each reported pair is one the verdict accepts, for the tries it was searched with.
        threshold = nolk_audio._ffi.lib.nolk_audio_identified_at(3)
        for p in fast["pairs"]:
            self.assertGreaterEqual(p["confidence"], round(threshold, 2) - 0.005)


if __name__ == "__main__":
    TOOL, LIBRARY, python_dir = sys.argv[1:4]
    os.environ["NOLK_AUDIO_LIBRARY"] = LIBRARY
    sys.path.insert(0, python_dir)
    unittest.main(argv=sys.argv[:1], verbosity=2)
