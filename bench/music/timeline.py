#!/usr/bin/env python3
"""The timeline evaluation: long programmes made of the evaluation's catalogue recordings (whole
and in part) with crossfades of 0-5 s, gaps of silence and stretches of foreign recordings,
some with noise at 10 dB SNR and some through MP3 at 32 kbit/s, their true timelines recorded;
each run through `nolk-audio monitor --json` against the catalogue of the references, and the
timelines compared.

    timeline.py TOOL CACHE [--programmes N] [--seed S] [--window S] [--hop S]

CACHE holds selection.tsv (bench/music/choose.py); the catalogue and the programmes are made in
CACHE/timeline/. Prints, per condition and in all: segment precision (of the time reported as a
reference, the share where that reference plays), recall (of the time a catalogue recording
plays, the share reported as it), the boundary error (median and 95th percentile, seconds), the
seconds of foreign audio or silence reported as a reference, the segments of which most is not
the reference they name, the share of the rightly reported
time whose position in the reference is right within 1 s (game music loops: a passage heard
twice in a recording is found at either place), and the speed in multiples of real time.
Boundaries inside a crossfade are taken at its middle. References that are one file under two
names (the catalogue's content hash) count as one recording.

Then the foreign programmes: recordings kept out of the catalogue (selection.tsv's negatives,
among them whole packages held out) played one after another, at least --foreign-minutes of
them, clean and with noise at 10 dB SNR: no segment of a reference should be reported at all;
every one that is, is listed with the recording playing there.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

RATE = 44100
STEP = 0.1  # seconds: the grid on which timelines are compared


def decode(path):
    """Mono float samples at 44.1 kHz."""
    out = subprocess.run(["sox", path, "-t", "f32", "-r", str(RATE), "-c", "1", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float32).astype(np.float64)


def write_wav(path, x):
    peak = max(1e-9, float(np.max(np.abs(x))))
    pcm = (np.clip(x / max(1.0, peak), -1, 1) * 32767).astype("<i2").tobytes()
    subprocess.run(["sox", "-t", "s16", "-r", str(RATE), "-c", "1", "-", path], input=pcm, check=True)


def programme(rng, refs, foreign, cache):
    """Samples and truth [(name or None, start, end, position at start)] of one programme."""
    items = []
    for _ in range(rng.randint(5, 8)):
        kind = rng.random()
        if kind < 0.7:
            name = rng.choice(list(refs))
            x = cache(name)
            if rng.random() < 0.5 and len(x) > 40 * RATE:  # a part of it
                length = rng.uniform(20, min(90, len(x) / RATE - 5))
                at = rng.uniform(0, len(x) / RATE - length)
            else:
                at, length = 0.0, len(x) / RATE
            items.append((refs[name], x[int(at * RATE):int((at + length) * RATE)], at))
        elif kind < 0.9:
            x = cache(rng.choice(foreign))
            length = min(len(x) / RATE, rng.uniform(10, 40))
            items.append((None, x[:int(length * RATE)], None))
        else:
            items.append((None, np.zeros(int(rng.uniform(2, 8) * RATE)), None))
    out = np.zeros(0)
    truth = []
    for name, x, at in items:
        fade = rng.choice([0, 0, 1, 3, 5]) if len(out) and truth and truth[-1][0] is not None and name is not None else 0
        fade = min(fade, len(x) / RATE / 4, len(out) / RATE / 4)
        n = int(fade * RATE)
        start = len(out) - n
        if n:
            ramp = np.linspace(0, 1, n)
            out[-n:] = out[-n:] * (1 - ramp) + x[:n] * ramp
            out = np.concatenate([out, x[n:]])
        else:
            out = np.concatenate([out, x])
        boundary = (start + n / 2) / RATE
        if truth:
            truth[-1][2] = boundary
        truth.append([name, boundary, len(out) / RATE, None if at is None else at + (boundary - start / RATE)])
    # Neighbouring stretches of no catalogue audio are one stretch.
    merged = []
    for t in truth:
        if merged and merged[-1][0] is None and t[0] is None:
            merged[-1][2] = t[2]
        else:
            merged.append(t)
    return out, merged


def grid(segments, seconds, with_position):
    """Name (and position) at each grid point."""
    n = int(seconds / STEP) + 1
    names = [None] * n
    positions = [None] * n
    for s in segments:
        if s["reference"] is None:
            continue
        for i in range(max(0, int(np.ceil(s["start"] / STEP))), min(n, int(s["end"] / STEP) + 1)):
            names[i] = s["reference"]
            if with_position:
                positions[i] = s["from"] + (i * STEP - s["start"])
    return names, positions


def compare(reported, truth, seconds):
    got, got_pos = grid(reported, seconds, True)
    want, want_pos = grid([{"reference": t[0], "start": t[1], "end": t[2], "from": t[3] or 0} for t in truth], seconds, True)
    tp = sum(1 for g, w in zip(got, want) if g and g == w)
    placed = sum(1 for g, w, gp, wp in zip(got, want, got_pos, want_pos) if g and g == w and abs(gp - wp) <= 1.0)
    reported_time = sum(1 for g in got if g)
    catalogue_time = sum(1 for w in want if w)
    foreign = sum(1 for g, w in zip(got, want) if g and not w)
    errors = []
    for name, start, end, _ in truth:
        if name is None:
            continue
        same = [r for r in reported if r["reference"] == name and r["end"] > start and r["start"] < end]
        if not same:
            continue
        errors.append(min(abs(r["start"] - start) for r in same))
        errors.append(min(abs(r["end"] - end) for r in same))
    # Reported segments of which most is not the reference they name: false segments.
    false_segments = 0
    for r in reported:
        if r["reference"] is None:
            continue
        lo, hi = max(0, int(np.ceil(r["start"] / STEP))), min(len(want), int(r["end"] / STEP) + 1)
        right = sum(1 for i in range(lo, hi) if want[i] == r["reference"])
        false_segments += right < (hi - lo) / 2
    return tp, reported_time, catalogue_time, foreign, errors, placed, false_segments


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("cache")
    ap.add_argument("--programmes", type=int, default=4, help="programmes per condition")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--window", default="10")
    ap.add_argument("--hop", default="5")
    ap.add_argument("--verbose", action="store_true", help="print each programme's true and reported timelines")
    ap.add_argument("--conditions", default="clean,noise 10 dB,mp3 32 kbit/s")
    ap.add_argument("--foreign-minutes", type=float, default=30, help="minutes of each foreign programme (0: none)")
    a = ap.parse_args()
    work = os.path.join(a.cache, "timeline")
    os.makedirs(work, exist_ok=True)
    refs, foreign = {}, []
    for line in open(os.path.join(a.cache, "selection.tsv")):
        role, _, _, path, _ = line.rstrip("\n").split("\t")[:5]
        if role == "ref":
            refs[path] = path
        elif role == "neg":
            foreign.append(path)
    catalogue = os.path.join(work, "refs.db")
    if not os.path.exists(catalogue):
        subprocess.run([a.tool, "catalogue", "add", catalogue, *sorted(refs)], check=True, capture_output=True)
    listed = json.loads(subprocess.run([a.tool, "catalogue", "list", "--json", catalogue], check=True,
                                       capture_output=True).stdout)
    names = {r["path"] if "path" in r else r["name"]: r["name"] for r in listed}
    refs = {p: names.get(os.path.abspath(p), names.get(p, p)) for p in refs}
    # A package may install one file under two names (widelands' menu.ogg is its ingame_14.ogg):
    # the catalogue holds both, and either is a right answer for the other.
    first_of_hash = {}
    same = {r["name"]: first_of_hash.setdefault(r["hash"], r["name"]) for r in listed}
    copies = sorted({n for n in same.values() if list(same.values()).count(n) > 1})
    if copies:
        print("the same file under several names, counted as one recording: " +
              "; ".join(", ".join(sorted(os.path.basename(k) for k, v in same.items() if v == c)) for c in copies), file=sys.stderr)
    decoded = {}

    def cache(path):
        if path not in decoded:
            decoded[path] = decode(path)
        return decoded[path]

    rng = random.Random(a.seed)
    totals = {}
    rows = []
    for condition in a.conditions.split(","):
        for k in range(a.programmes):
            x, truth = programme(rng, refs, foreign, cache)
            if condition == "noise 10 dB":
                power = np.mean(x ** 2)
                x = x + np.random.default_rng(k).normal(0, np.sqrt(power / 10), len(x))
            path = os.path.join(work, f"programme-{condition.split()[0]}-{k}.wav")
            write_wav(path, x)
            if condition.startswith("mp3"):
                subprocess.run(["lame", "--quiet", "-b", "32", path, path + ".mp3"], check=True)
                path += ".mp3"
            t0 = time.monotonic()
            out = subprocess.run([a.tool, "monitor", "--catalogue", catalogue, "--json", "--window", a.window, "--hop", a.hop, path],
                                 capture_output=True, check=True).stdout.decode().splitlines()
            elapsed = time.monotonic() - t0
            records = [json.loads(l) for l in out]
            summary = records[-1]["summary"]
            canonical = [dict(r, reference=same.get(r["reference"], r["reference"])) for r in records[:-1]]
            result = compare(canonical, [[same.get(t[0], t[0])] + t[1:] for t in truth], len(x) / RATE)
            if a.verbose:
                print(f"{condition} {k}:", file=sys.stderr)
                for t in truth:
                    print(f"  true {t[1]:7.1f} {t[2]:7.1f} {t[0] and os.path.basename(t[0])} {t[3]}", file=sys.stderr)
                for r in records[:-1]:
                    print(f"  got  {r['start']:7.1f} {r['end']:7.1f} {r['reference'] and os.path.basename(r['reference'])} "
                          f"{r.get('from')} {r.get('confidence')}", file=sys.stderr)
            rows.append((condition, len(x) / RATE, elapsed, summary["seconds"], summary["match_seconds"]) + result)
    print("| condition | audio | precision | recall | boundary error median / p95 | foreign reported | false segments | position within 1 s | speed |")
    print("|---|---|---|---|---|---|---|---|---|")
    for condition in ("clean", "noise 10 dB", "mp3 32 kbit/s", "all"):
        sel = [r for r in rows if condition == "all" or r[0] == condition]
        if not sel:
            continue
        audio = sum(r[1] for r in sel)
        tp, rep, cat, foreign_t, placed, false_segments = (sum(r[i] for r in sel) for i in (5, 6, 7, 8, 10, 11))
        errors = sorted(e for r in sel for e in r[9])
        med = float(np.median(errors)) if errors else float("nan")
        p95 = float(np.percentile(errors, 95)) if errors else float("nan")
        speed = audio / sum(r[3] for r in sel)
        print(f"| {condition} | {audio / 60:.1f} min | {100 * tp / max(rep, 1):.1f} % | {100 * tp / max(cat, 1):.1f} % | "
              f"{med:.2f} / {p95:.2f} s | {foreign_t * STEP:.1f} s | {false_segments} | {100 * placed / max(tp, 1):.1f} % | {speed:.0f}× |")
    print(f"\n{len(refs)} references; window {a.window} s, hop {a.hop} s; {len(rows)} programmes", file=sys.stderr)
    if a.foreign_minutes > 0:
        foreign_programmes(a, work, catalogue, foreign, cache)


def foreign_programmes(a, work, catalogue, foreign, cache):
    """Kept-out recordings back to back (in a fixed shuffle) until the programme is long enough,
    clean and noisy, through monitor: every reported reference segment is a false one."""
    order = sorted(foreign)
    random.Random(a.seed + 1).shuffle(order)
    x, spans = [], []
    at = 0.0
    for path in order:
        if at >= 60 * a.foreign_minutes:
            break
        y = cache(path)
        x.append(y)
        spans.append((at, at + len(y) / RATE, path))
        at += len(y) / RATE
    x = np.concatenate(x)
    print("\n| foreign programme | audio | recordings | segments reported as a reference | seconds | highest confidence |")
    print("|---|---|---|---|---|---|")
    found = []
    for condition in ("clean", "noise 10 dB"):
        y = x
        if condition == "noise 10 dB":
            y = x + np.random.default_rng(99).normal(0, np.sqrt(np.mean(x ** 2) / 10), len(x))
        path = os.path.join(work, f"foreign-{condition.split()[0]}.wav")
        write_wav(path, y)
        out = subprocess.run([a.tool, "monitor", "--catalogue", catalogue, "--json", "--window", a.window, "--hop", a.hop, path],
                             capture_output=True, check=True).stdout.decode().splitlines()
        segs = [r for r in (json.loads(l) for l in out[:-1]) if r.get("reference")]
        for r in segs:
            playing = [os.path.basename(p) for s0, s1, p in spans if s0 < r["end"] and s1 > r["start"]]
            found.append(f"  {condition}: {r['start']:.1f}-{r['end']:.1f} s named {os.path.basename(r['reference'])} "
                         f"(confidence {r.get('confidence')}) while {', '.join(playing)} plays")
        print(f"| {condition} | {len(y) / RATE / 60:.1f} min | {len(spans)} | {len(segs)} | "
              f"{sum(r['end'] - r['start'] for r in segs):.1f} s | {max([r.get('confidence') or 0 for r in segs], default=0):.2f} |")
    for f in found:
        print(f)


if __name__ == "__main__":
    main()
