#!/usr/bin/env python3
"""Plants duplicates among the real-music set's references and records the truth.

    plant.py SELECTION OUT_DIR > truth.tsv

SELECTION is bench/music/choose.py's output: its references ("ref") and the recordings kept out
of the main set ("neg", from the same packages) all go into the collection as they are. Planted,
deterministically from the references in selection order:
  - whole re-encodes of every 8th reference (i % 8 == 0): MP3 at 128 and 32 kbit/s (lame), Opus
    at 96 kbit/s (opusenc), 22.05 kHz WAV and 48 kHz FLAC (sox);
  - excerpts of 15 to 60 s (i % 8 == 1);
  - mixes joining 25 s passages of three references with 3 s crossfades (i % 8 in 2, 3, 4, three
    references a mix, up to 4 mixes);
  - copies played 1 % fast (i % 8 == 5; sox speed 1.01).
The truth, one line per planted passage: file, source, source start, source end, file start,
speed (seconds; a passage of the source [start, end) lies at file start onwards, played `speed`
times as fast). Originals are listed with themselves as source.
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

FORMATS = [("mp3-128", ".mp3"), ("mp3-32", ".mp3"), ("opus", ".opus"), ("22k", ".wav"), ("flac48", ".flac")]
PASSAGE, FADE = 25.0, 3.0


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)


def main():
    sel, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rows = [l.rstrip("\n").split("\t") for l in open(sel)]
    refs = [r[3] for r in rows if r[0] == "ref"]
    negs = [r[3] for r in rows if r[0] == "neg"]
    truth, jobs = [], []

    def wav_of(src, name):
        w = os.path.join(out, name + ".src.wav")
        if not os.path.exists(w):
            run("ffmpeg", "-v", "error", "-y", "-i", src, "-ar", "44100", "-ac", "2", w)
        return w

    for path in refs + negs:
        truth.append((path, path, 0.0, None, 0.0, 1.0))
    mixes = []
    for i, src in enumerate(refs):
        tag = "r%02d" % i
        if i % 8 == 0:
            for fmt, ext in FORMATS:
                jobs.append(("whole", src, tag, fmt, ext))
        elif i % 8 == 1:
            jobs.append(("excerpt", src, tag, None, ".flac"))
        elif i % 8 in (2, 3, 4):
            mixes.append((src, tag))
        elif i % 8 == 5:
            jobs.append(("speed", src, tag, None, ".flac"))
    mixes = [mixes[k:k + 3] for k in range(0, min(len(mixes) // 3, 4) * 3, 3)]

    def make(job):
        kind, src, tag, fmt, ext = job
        w = wav_of(src, tag)
        d = duration(w)
        if kind == "whole":
            f = os.path.join(out, "%s.%s%s" % (tag, fmt, ext))
            if fmt == "mp3-128":
                run("lame", "--quiet", "-b", "128", w, f)
            elif fmt == "mp3-32":
                run("lame", "--quiet", "-b", "32", w, f)
            elif fmt == "opus":
                run("opusenc", "--quiet", "--bitrate", "96", w, f)
            elif fmt == "22k":
                run("sox", w, "-r", "22050", f)
            else:
                run("sox", w, "-r", "48000", f)
            return [(f, src, 0.0, d, 0.0, 1.0)]
        if kind == "excerpt":
            n = int(tag[1:])
            length = min(d - 1, 15.0 + (n * 7) % 46)
            start = round((d - length) * 0.37, 2)
            f = os.path.join(out, "%s.excerpt%s" % (tag, ext))
            run("sox", w, f, "trim", str(start), str(length))
            return [(f, src, start, start + length, 0.0, 1.0)]
        f = os.path.join(out, "%s.fast%s" % (tag, ext))
        run("sox", w, f, "speed", "1.01")
        return [(f, src, 0.0, d, 0.0, 1.01)]

    def make_mix(k, parts):
        f = os.path.join(out, "mix%d.flac" % k)
        cuts, rows_, inputs = [], [], []
        for j, (src, tag) in enumerate(parts):
            w = wav_of(src, tag)
            d = duration(w)
            start = round(max(0.0, d / 2 - PASSAGE / 2), 2)
            c = os.path.join(out, "mix%d.%d.wav" % (k, j))
            run("sox", w, c, "trim", str(start), str(PASSAGE))
            cuts.append(c)
            # The boundaries are the crossfades' middles.
            at = j * (PASSAGE - FADE)
            lo = 0.0 if j == 0 else FADE / 2
            hi = PASSAGE if j == len(parts) - 1 else PASSAGE - FADE / 2
            rows_.append((f, src, start + lo, start + hi, at + lo, 1.0))
        for c in cuts:
            inputs += ["-i", c]
        graph = "[0][1]acrossfade=d=%g[a];[a][2]acrossfade=d=%g" % (FADE, FADE)
        run("ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", graph, f)
        for c in cuts:
            os.remove(c)
        return rows_

    with ThreadPoolExecutor(int(os.environ.get("JOBS", "4"))) as pool:
        # Each source decoded once, before any job reads it.
        sources = {(j[1], j[2]) for j in jobs} | {p for m in mixes for p in m}
        list(pool.map(lambda st: wav_of(*st), sorted(sources)))
        done = list(pool.map(make, jobs)) + list(pool.map(lambda a: make_mix(*a), enumerate(mixes)))
    for rows_ in done:
        truth += rows_
    for name in os.listdir(out):
        if name.endswith(".src.wav"):
            os.remove(os.path.join(out, name))
    for t in truth:
        print("\t".join(str(x) if x is not None else "" for x in t))


if __name__ == "__main__":
    main()
