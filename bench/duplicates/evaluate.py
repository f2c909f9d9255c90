#!/usr/bin/env python3
"""Scores `catalogue duplicates --json` against the planted truth (plant.py).

    evaluate.py TRUTH DURATIONS ANSWER.json [--markdown OUT]

DURATIONS: file<TAB>seconds for the originals (the music cache's durations.tsv). A true pair is
two files holding the same passage of one source for at least the answer's min_seconds.
Prints pair recall by kind, precision, the pairs reported between originals (not planted:
judged by ear, listed), and the boundary error of the shared spans found (median, 95th
percentile, seconds, both ends in both files).
"""
import json
import os
import sys
from collections import defaultdict

WHOLE = ("mp3-128", "mp3-32", "opus", "22k", "flac48")


def kind_of(name):
    base = os.path.basename(name)
    if "/" not in name.replace(os.path.dirname(name), "", 1) and not os.path.dirname(name).endswith("plant"):
        return "original"
    if base.startswith("mix"):
        return "mix"
    tag = base.split(".")[1]
    return "whole" if tag in WHOLE else ("excerpt" if tag == "excerpt" else "speed")


def percentile(xs, q):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = (len(xs) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def main():
    truth_path, dur_path, answer_path = sys.argv[1:4]
    md = sys.argv[sys.argv.index("--markdown") + 1] if "--markdown" in sys.argv else None
    durations = {}
    for line in open(dur_path):
        f, d = line.rstrip("\n").split("\t")
        durations[f] = float(d)
    passages = defaultdict(list)  # file -> (source, s0, s1, at, speed)
    for line in open(truth_path):
        f, src, s0, s1, at, speed = line.rstrip("\n").split("\t")
        s1 = float(s1) if s1 else durations[src]
        passages[f].append((src, float(s0), s1, float(at), float(speed)))
    answer = json.load(open(answer_path))
    min_s = answer["min_seconds"]
    files = sorted(passages)
    kinds = {f: ("original" if passages[f][0][0] == f else kind_of(f)) for f in files}
    truth = {}
    for i, f in enumerate(files):
        for g in files[i + 1:]:
            best = None
            for (sf, a0, a1, af, vf) in passages[f]:
                for (sg, b0, b1, ag, vg) in passages[g]:
                    if sf != sg:
                        continue
                    lo, hi = max(a0, b0), min(a1, b1)
                    if hi - lo >= min_s and (best is None or hi - lo > best[0]):
                        best = (hi - lo, (af + (lo - a0) / vf, af + (hi - a0) / vf), (ag + (lo - b0) / vg, ag + (hi - b0) / vg))
            if best:
                ks = {kinds[f], kinds[g]} - {"original", "whole"}
                kind = (sorted(ks)[0] if ks else "whole")
                truth[(f, g)] = (kind, best[1], best[2])
    reported = {}
    for p in answer["pairs"]:
        a, b = p["a"]["name"], p["b"]["name"]
        if a > b:
            a, b, pa, pb = b, a, p["b"], p["a"]
        else:
            pa, pb = p["a"], p["b"]
        reported[(a, b)] = (pa, pb, p)
    found = defaultdict(lambda: [0, 0])
    errors, errors_partial = [], []
    for key, (kind, sa, sb) in truth.items():
        found[kind][1] += 1
        if key in reported:
            found[kind][0] += 1
            pa, pb, _ = reported[key]
            e = [abs(pa["start"] - sa[0]), abs(pa["end"] - sa[1]), abs(pb["start"] - sb[0]), abs(pb["end"] - sb[1])]
            errors += e
            if kind in ("excerpt", "mix"):
                errors_partial += e
    originals_only, false = [], []
    for key, (pa, pb, p) in sorted(reported.items()):
        if key in truth:
            continue
        (originals_only if kinds[key[0]] == kinds[key[1]] == "original" else false).append((key, p))
    # A planted file shares audio with whatever its source shares audio with.
    shared_sources = {frozenset(k) for k, _ in originals_only}
    explained = [(k, p) for k, p in false if any(
        frozenset((passages[k[0]][0][0], passages[k[1]][0][0])) in shared_sources or
        frozenset((s[0], t[0])) in shared_sources for s in passages[k[0]] for t in passages[k[1]])]
    unexplained = [x for x in false if x not in explained]
    tp = sum(v[0] for v in found.values())
    lines = []
    out = lines.append
    out("| kind | true pairs | found | recall |")
    out("|---|---:|---:|---:|")
    for kind in ("whole", "excerpt", "mix", "speed"):
        if kind in found:
            f, n = found[kind]
            out("| %s | %d | %d | %.1f %% |" % (kind, n, f, 100.0 * f / n))
    total = sum(v[1] for v in found.values())
    out("| all | %d | %d | %.1f %% |" % (total, tp, 100.0 * tp / max(total, 1)))
    out("")
    out("Reported pairs: %d; planted and found: %d; between originals (not planted): %d; others explained by "
        "those: %d; unexplained: %d." % (len(reported), tp, len(originals_only), len(explained), len(unexplained)))
    out("")
    out("Boundary error over %d span ends: median %.2f s, 95th percentile %.2f s; excerpts and mixes only (%d): "
        "median %.2f s, 95th percentile %.2f s." % (len(errors), percentile(errors, 0.5), percentile(errors, 0.95),
                                                     len(errors_partial), percentile(errors_partial, 0.5),
                                                     percentile(errors_partial, 0.95)))
    if originals_only or unexplained:
        out("")
        out("| pair (not planted) | span a | span b | seconds | confidence |")
        out("|---|---|---|---:|---:|")
        for (a, b), p in originals_only + unexplained:
            out("| %s / %s | %.1f-%.1f | %.1f-%.1f | %.1f | %.1f |" % (
                "/".join(a.split("/")[-2:]), "/".join(b.split("/")[-2:]), p["a"]["start"], p["a"]["end"],
                p["b"]["start"], p["b"]["end"], p["seconds"], p["confidence"]))
    missed = [(k, v) for k, v in truth.items() if k not in reported]
    if missed:
        out("")
        out("Missed: " + "; ".join("%s / %s (%s)" % (os.path.basename(a), os.path.basename(b), v[0]) for (a, b), v in missed[:40]))
    text = "\n".join(lines)
    print(text)
    if md:
        with open(md, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
