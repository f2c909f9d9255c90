"""The tool's answers on generated audio, byte for byte against the answers recorded in
tests/golden/tool_outputs.json: match (text and JSON, one index and three shards, with and
without a speed tolerance, files and a catalogue), monitor --json (a file and raw PCM) and the
server's identify and timeline answers. Timings (which differ from run to run) are masked; every
other byte must stay what it was when the answers were recorded.

Usage: tool_outputs_test.py PATH_TO_NOLK_AUDIO [--record]
  --record writes the answers of this tool to the golden file instead of comparing.
"""

import http.client
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile

RATE = 44100
GOLDEN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "golden", "tool_outputs.json")
TIMING_KEYS = {"index_seconds", "match_seconds", "seconds"}


def wav(pcm, channels=1):
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, RATE, RATE * 4 * channels, 4 * channels, 32) +
            b"data" + struct.pack("<I", len(pcm)) + pcm)


def pcm_of(wav_bytes):
    i = wav_bytes.index(b"data")
    (n,) = struct.unpack("<I", wav_bytes[i + 4:i + 8])
    return wav_bytes[i + 8:i + 8 + n]


def cut(pcm, start, seconds):
    return pcm[int(start * RATE) * 4:int((start + seconds) * RATE) * 4]


def played_at(pcm, speed):
    """Mono PCM played `speed` times as fast (linear interpolation, integers)."""
    x = struct.unpack(f"<{len(pcm) // 4}i", pcm)
    out = []
    j = 0
    while True:
        pos = j * speed
        i = int(pos)
        if i + 1 >= len(x):
            break
        t = pos - i
        out.append(int(round(x[i] + (x[i + 1] - x[i]) * t)))
        j += 1
    return struct.pack(f"<{len(out)}i", *out)


def untimed(text):
    """JSON text with the timings' values masked, every other byte as it was."""
    return re.sub(r'"(' + "|".join(sorted(TIMING_KEYS)) + r')":[-+0-9.eE]+', r'"\1":"<timing>"', text)


def untimed_text(text):
    text = re.sub(r"[0-9.]+ ms\b", "<ms>", text)
    return re.sub(r"references in [0-9.]+ s\b", "references in <s>", text)


def run(tool, *args, stdin=None):
    p = subprocess.run([tool, *args], input=stdin, capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Server:
    def __init__(self, tool, catalogue, tmp):
        self.tmp = tmp
        self.proc = subprocess.Popen([tool, "serve", "--catalogue", catalogue, "--listen", "127.0.0.1:0", "--threads", "2"],
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        while line and "listening on" not in line:
            line = self.proc.stderr.readline()
        if not line:
            self.proc.kill()
            raise AssertionError("the server did not start")
        self.port = int(line.split("http://127.0.0.1:")[1].split()[0])

    def post(self, path, body, kind="audio/wav"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            c.request("POST", path, body=body, headers={"Content-Type": kind})
            r = c.getresponse()
            return r.status, untimed(r.read().decode()).replace(self.tmp, "TMP")
        finally:
            c.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stderr.close()


def answers(tool, tmp):
    refs = []
    pcms = {}
    for seed in range(1, 7):
        path = os.path.join(tmp, f"ref{seed}.wav")
        rc, _, err = run(tool, "voices", "--seed", str(seed), "--seconds", "20", "-o", path)
        assert rc == 0, err
        refs.append(path)
        with open(path, "rb") as f:
            pcms[seed] = pcm_of(f.read())
    rc, _, err = run(tool, "voices", "--seed", "99", "--seconds", "20", "-o", os.path.join(tmp, "foreign.wav"))
    assert rc == 0, err
    with open(os.path.join(tmp, "foreign.wav"), "rb") as f:
        foreign = pcm_of(f.read())
    queries = {
        "excerpt": cut(pcms[2], 3, 8),
        "short": cut(pcms[5], 11.3, 3),
        "fast": played_at(cut(pcms[4], 2, 9), 1.025),
        "slow": played_at(cut(pcms[1], 6, 9), 0.97),
        "foreign": cut(foreign, 1, 8),
    }
    qpaths = []
    for name, pcm in queries.items():
        path = os.path.join(tmp, name + ".wav")
        with open(path, "wb") as f:
            f.write(wav(pcm))
        qpaths.append(path)
    catalogue = os.path.join(tmp, "refs.db")
    rc, _, err = run(tool, "catalogue", "add", catalogue, *refs[:4])
    assert rc == 0, err

    out = {}
    base = ["match", "--top", "0"]
    for jobs in ("1", "3"):
        for tolerance in ("0", "3"):
            args = base + ["--jobs", jobs, "--speed-tolerance", tolerance, *qpaths] + [a for r in refs for a in ("--ref", r)]
            rc, text, _ = run(tool, *args)
            out[f"match text jobs={jobs} tolerance={tolerance}"] = [rc, untimed_text(text).replace(tmp, "TMP")]
            rc, text, _ = run(tool, *args[:1], "--json", *args[1:])
            out[f"match json jobs={jobs} tolerance={tolerance}"] = [rc, untimed(text).replace(tmp, "TMP")]
    rc, text, _ = run(tool, "match", "--json", "--jobs", "2", "--speed-tolerance", "2", "--catalogue", catalogue,
                      "--ref", refs[4], "--ref", refs[5], *qpaths)
    out["match json catalogue and files"] = [rc, untimed(text).replace(tmp, "TMP")]

    stream = cut(pcms[1], 2, 12) + cut(foreign, 0, 9) + cut(pcms[3], 0, 12) + cut(pcms[1], 5, 10) + cut(pcms[6], 4, 7)
    stream_path = os.path.join(tmp, "stream.wav")
    with open(stream_path, "wb") as f:
        f.write(wav(stream))
    full = os.path.join(tmp, "full.db")
    rc, _, err = run(tool, "catalogue", "add", full, *refs)
    assert rc == 0, err
    rc, text, _ = run(tool, "monitor", "--json", "--catalogue", full, stream_path)
    out["monitor json file"] = [rc, untimed(text).replace(tmp, "TMP")]
    rc, text, _ = run(tool, "monitor", "--json", "--catalogue", full, "--window", "6", "--hop", "2.5", "--min-gap", "1",
                      "--raw-channels", "1", "-", stdin=stream[:len(stream) - 6])
    out["monitor json raw pcm, a partial sample at the end"] = [rc, untimed(text).replace(tmp, "TMP")]

    server = Server(tool, full, tmp)
    try:
        for name, pcm in queries.items():
            out[f"serve identify {name}"] = list(server.post("/v1/identify?top=0", wav(pcm)))
            out[f"serve identify {name} speed_tolerance=3"] = list(server.post("/v1/identify?top=3&speed_tolerance=3", wav(pcm)))
        out["serve timeline"] = list(server.post("/v1/timeline?window=8&hop=4&min_gap=2", wav(stream)))
        out["serve timeline raw"] = list(server.post("/v1/timeline", stream, "audio/L32;rate=44100"))
    finally:
        server.stop()
    return out


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        got = answers(tool, tmp)
    if "--record" in sys.argv[2:]:
        with open(GOLDEN, "w") as f:
            json.dump(got, f, indent=1, sort_keys=False)
            f.write("\n")
        print(f"recorded {len(got)} answers in {GOLDEN}")
        return 0
    with open(GOLDEN) as f:
        want = json.load(f)
    bad = [k for k in want if got.get(k) != want[k]] + [k for k in got if k not in want]
    for k in bad:
        print(f"differs: {k}\n  want {json.dumps(want.get(k))[:2000]}\n  got  {json.dumps(got.get(k))[:2000]}")
    if bad:
        return 1
    print(f"tool outputs: {len(want)} answers as recorded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
