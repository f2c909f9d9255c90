#!/usr/bin/env python3
"""Chooses the recordings of the music evaluation from the fetched manifest, deterministically:
recordings of 20 s or more sorted by package and file, every third one kept out of the
catalogue (its excerpts are negatives), the others references; and short sounds (1.5 to 20 s:
speech, effects, instrument samples) played whole as negatives, every n-th of them up to a count.
The packages of HELD_OUT give no references: every recording of theirs is a negative (their
short sounds likewise, up to a second count).

    choose.py CACHE > selection.tsv      (role, package, version, file, licence)
"""
import os
import subprocess
import sys

LONG, SHORT_MIN, CLIPS = 20.0, 1.5, 120
HELD_OUT = {"wesnoth-1.16-music", "ri-li-data", "frozen-bubble-data", "lincity-ng-data", "powermanga-data"}


def durations(cache, rows):
    known = {}
    path = os.path.join(cache, "durations.tsv")
    if os.path.exists(path):
        for line in open(path):
            f, d = line.rstrip("\n").split("\t")
            known[f] = float(d)
    missing = [r[2] for r in rows if r[2] not in known]
    for i in range(0, len(missing), 200):
        chunk = missing[i:i + 200]
        out = subprocess.run(["soxi", "-D"] + chunk, capture_output=True, text=True).stdout.split()
        if len(out) != len(chunk):  # a file soxi cannot read: one by one
            out = [subprocess.run(["soxi", "-D", f], capture_output=True, text=True).stdout.strip() or "0" for f in chunk]
        known.update(zip(chunk, map(float, out)))
    with open(path + ".tmp", "w") as f:
        for k in sorted(known):
            f.write("%s\t%s\n" % (k, known[k]))
    os.replace(path + ".tmp", path)
    return known


def main():
    cache = sys.argv[1]
    rows = []
    for line in list(open(os.path.join(cache, "manifest.tsv")))[1:]:
        p, v, rel, lic = line.rstrip("\n").split("\t")
        rows.append((p, v, os.path.join(cache, "root", p, rel), lic))
    rows.sort(key=lambda r: (r[0], r[2]))
    d = durations(cache, rows)
    for held in (False, True):
        part = [r for r in rows if (r[0] in HELD_OUT) == held]
        long = [r for r in part if d[r[2]] >= LONG]
        short = [r for r in part if SHORT_MIN <= d[r[2]] < LONG]
        for i, r in enumerate(long):
            print("\t".join(("neg" if held or i % 3 == 2 else "ref",) + r))
        step = max(1, len(short) // CLIPS)
        for r in short[::step][:CLIPS]:
            print("\t".join(("clip",) + r))


if __name__ == "__main__":
    main()
