#!/usr/bin/env python3
"""Judges verdict rules on the music evaluation's match streams (nolk_music_evaluate's output).

    analyse.py RUN_DIR [--plot ROC.svg] [--markdown REPORT.md]

Every rule sees, per query, what the match stream carries: the query's frame and peak counts and
per reference its votes at the best offset (with the two neighbours) and its total votes. Matching
is reference by reference, so a catalogue of any subset of the references is the subset of the
records: catalogues of 1 (each negative against every reference alone), of 3 (each negative
against every triple of a shuffled partition; a positive with two others) and of all references.

With speed_tries.tsv (every query also matched stretched by 0.97 to 1.03 in steps of 0.5 %):
how often one try finds a query played at another speed than the try's (by the mismatch), and
`match --speed-tolerance` with candidate sets of factors: each reference keeps its best record
over the factors (by confidence, then votes), a record is accepted at the kept threshold plus
log10 of the number of factors (engine/src/confidence.hpp), the time is that of the tries against
the plain match's in the same run.

Per distortion: top-1 (the source on top), offset (on top, within one frame of the expected
offset), accepted-and-right, accepted-and-wrong, and false accepts on the negatives. A rule's
threshold is the lowest at which no negative of any catalogue size is accepted; the rule kept in
the tool is shown at its own, higher, threshold too.
"""
import argparse
import csv
import math
import os
import random
import sys
from collections import OrderedDict, defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))


def read(path):
    with open(path) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def poisson_log10_tail(v, lam):
    """log10 P(X >= v) for X ~ Poisson(lam)."""
    if v <= 0:
        return 0.0
    if lam <= 0:
        return -math.inf
    if v <= lam:
        # Near or below the mean: 1 - P(X < v), summed directly.
        term, cdf = math.exp(-lam), 0.0
        for k in range(v):
            cdf += term
            term *= lam / (k + 1)
        return math.log10(max(1.0 - cdf, 1e-300))
    log_term = -lam + v * math.log(lam) - math.lgamma(v + 1)
    s, t, k = 1.0, 1.0, v
    while True:
        t *= lam / (k + 1)
        s += t
        k += 1
        if t < 1e-17 * s:
            break
    return (log_term + math.log(s)) / math.log(10)


# ---- the rules: score(ranked records, query) -> number; accepted when score >= threshold ----

def margin(recs, q):
    if not recs or recs[0][1] < 10:
        return -math.inf
    v1 = recs[0][1]
    v2 = recs[1][1] if len(recs) > 1 else 0
    return (v1 - v2) / math.sqrt(v2 + 1)


def chance_rule(density):
    """-log10 of the expected number of offsets at which chance reaches the best votes: the
    reference's chance rate per three-offset window is lambda = 3 T / S over S offsets, S =
    query frames + T / (density * query peaks) (the reference length that T implies when the
    query's bands are occupied at `density` in it)."""
    def score(recs, q):
        if not recs or q["peaks"] == 0:
            return -math.inf
        v, t = recs[0][1], recs[0][2]
        span = q["frames"] + t / (density * q["peaks"])
        lam = 3.0 * t / span
        return -(math.log10(span) + poisson_log10_tail(v, lam))
    return score


def binomial_log10_tail(v, n, p):
    """log10 P(X >= v) for X ~ Binomial(n, p); 0 at or below the mean."""
    if v <= n * p:
        return 0.0
    if v > n:
        return -math.inf
    ln_term = math.lgamma(n + 1) - math.lgamma(v + 1) - math.lgamma(n - v + 1) + v * math.log(p) + (n - v) * math.log(1 - p)
    s, t, k = 1.0, 1.0, v
    while k < n:
        t *= (n - k) / (k + 1) * p / (1 - p)
        s += t
        k += 1
        if t < 1e-17 * s:
            break
    return (ln_term + math.log(s)) / math.log(10)


def fraction_rule(p0):
    """-log10 of the binomial tail of the best votes among the query's peaks, each of which
    votes at most once in the three-offset count, at a chance fraction p0 (engine/src/confidence.hpp
    with p0 = kChanceFraction), with at least 10 votes."""
    def score(recs, q):
        if not recs or q["peaks"] == 0 or recs[0][1] < 10:
            return -math.inf
        return -binomial_log10_tail(min(recs[0][1], q["peaks"]), q["peaks"], p0)
    return score


def oracle_rule(recs, q):
    """The chance rule with the true offset span (needs the reference's length: not in the stream)."""
    if not recs:
        return -math.inf
    v, t = recs[0][1], recs[0][2]
    span = q["frames"] + q["ref_frames"][recs[0][0]]
    return -(math.log10(span) + poisson_log10_tail(v, 3.0 * t / span))


RULES = OrderedDict([
    ("margin (in use)", margin),
    ("chance, density 0.05", chance_rule(0.05)),
    ("chance, density 0.1", chance_rule(0.1)),
    ("chance, density 0.2", chance_rule(0.2)),
    ("binomial 0.35", fraction_rule(0.35)),
    ("binomial 0.4 (kept)", fraction_rule(0.4)),
    ("binomial 0.45", fraction_rule(0.45)),
    ("oracle span (not in stream)", oracle_rule),
])
IN_USE = {"margin (in use)": 2.5}


def trials(queries, matches, nrefs):
    """(catalogue size label, query, ranked records) for every trial."""
    ids = list(range(nrefs))
    rng = random.Random(7)
    part = ids[:]
    rng.shuffle(part)
    triples = [part[i:i + 3] for i in range(0, len(part) - 2, 3)]
    for q in queries:
        recs = matches[q["query"]]
        def ranked(cat):
            r = [recs[i] for i in cat if i in recs]
            r.sort(key=lambda m: (-m[1], m[0]))
            return r
        if q["source"] >= 0:
            others = [i for i in ids if i != q["source"]]
            qr = random.Random(q["query"])
            yield "1", q, ranked([q["source"]])
            yield "3", q, ranked([q["source"]] + qr.sample(others, 2))
            yield "all", q, ranked(ids)
        else:
            for i in ids:
                yield "1", q, ranked([i])
            for t in triples:
                yield "3", q, ranked(t)
            yield "all", q, ranked(ids)


# ---- matching at several speeds ----

# Candidate sets of factors for a tolerance of 3 %: the tool's (speed_factors in
# engine/src/tries.hpp) and the others measured.
SPEED_SETS = OrderedDict([
    ("1 (plain)", (1.0,)),
    ("3: 0.98, 1, 1.02 (in use)", (1.0, 0.98, 1.02)),
    ("3: 0.97, 1, 1.03", (1.0, 0.97, 1.03)),
    ("5: 0.97 to 1.03, step 1.5 %", (1.0, 0.985, 1.015, 0.97, 1.03)),
    ("7: 0.97 to 1.03, step 1 %", (1.0, 0.99, 1.01, 0.98, 1.02, 0.97, 1.03)),
])


def speed_section(a, queries, matches, nrefs, say):
    path = os.path.join(a.run, "speed_tries.tsv")
    if not os.path.exists(path):
        return
    tries = {}
    for r in read(path):
        tries[(int(r["query"]), float(r["factor"]))] = (int(r["frames"]), int(r["peaks"]), float(r["stretch_seconds"]),
                                                      float(r["match_seconds"]))
    recs = defaultdict(dict)  # (query, factor) -> id -> (votes, offset)
    for q, by in matches.items():
        for i, m in by.items():
            recs[(q, 1.0)][i] = (m[1], m[3])
    for r in read(os.path.join(a.run, "speed_matches.tsv")):
        recs[(int(r["query"]), float(r["factor"]))][int(r["id"])] = (int(r["votes"]), int(r["offset"]))

    def conf(q, f, votes):
        """The tool's record confidence; a record is accepted with 10 votes or more at the threshold."""
        peaks = tries[(q, f)][1]
        return 0.0 if peaks == 0 else -binomial_log10_tail(min(votes, peaks), peaks, 0.4)

    speeds = {q["query"]: speed_of(q["kind"]) for q in queries}
    pos = [q for q in queries if q["source"] >= 0]
    say("## Matching at several speeds")
    say()
    say("### One try against queries played at another speed (catalogue of all, threshold %.3g)" % a.at)
    say()
    say("Queries clean or changed in speed only; the mismatch is the query's speed over the try's factor.")
    say()
    say("| mismatch | tries | top-1 | accepted and right |")
    say("|---|---|---|---|")
    curve = defaultdict(lambda: [0, 0, 0])
    for q in pos:
        if q["kind"] != "clean" and not q["kind"].startswith("speed "):
            continue
        for (qq, f) in [(q["query"], f) for f in sorted({k[1] for k in tries})]:
            if (qq, f) not in tries:
                continue
            by = recs.get((qq, f), {})
            c = curve[round(abs(speeds[qq] / f - 1) * 200) / 2]
            c[0] += 1
            if by:
                best = min(by, key=lambda i: (-by[i][0], i))
                if best == q["source"]:
                    c[1] += 1
                    if by[best][0] >= 10 and conf(qq, f, by[best][0]) >= a.at:
                        c[2] += 1
    for m in sorted(curve):
        n, top, ar = curve[m]
        say("| %.1f %% | %d | %.1f %% | %.1f %% |" % (m, n, 100 * top / n, 100 * ar / n))
    say()

    ids = list(range(nrefs))
    rng = random.Random(7)
    part = ids[:]
    rng.shuffle(part)
    triples = [part[i:i + 3] for i in range(0, len(part) - 2, 3)]
    plain_time = sum(v[3] for k, v in tries.items() if k[1] == 1.0)
    say("### Candidate sets of factors for a tolerance of 3 %% (accepted at %.3g + log10 of the factors)" % a.at)
    say()
    say("Top-1 and accepted-and-right in the catalogue of all, and accepted-and-wrong over all its catalogue "
        "queries; false accepts on the negatives in catalogues of 1 / 3 / all (and in catalogues of 1 at %.3g, "
        "without the raise); the highest confidence of a negative's record with 10 votes or more; the time of "
        "all the tries (stretching included) against the plain match, over every query." % a.at)
    say()
    groups = [("speed 0.97 and 1.03", lambda k: k in ("speed 0.97", "speed 1.03")),
              ("speed 0.99 and 1.01", lambda k: k in ("speed 0.99", "speed 1.01")),
              ("clean", lambda k: k == "clean"),
              ("other distortions", lambda k: k != "clean" and not k.startswith("speed ")),
              ("all", lambda k: True)]
    say("| factors | threshold | " + " | ".join("%s: top-1 / accepted and right" % g for g, _ in groups) +
        " | accepted and wrong | false accepts (1 / 3 / all) | catalogue 1 at %.3g | highest negative | time |" % a.at)
    say("|---|---|" + "---|" * len(groups) + "---|---|---|---|---|")
    for name, fs in SPEED_SETS.items():
        fs = [f for f in fs if all((q["query"], f) in tries for q in queries)]
        at = a.at + math.log10(len(fs))

        def best(q):
            out = {}
            for f in fs:
                for i, (v, off) in recs.get((q, f), {}).items():
                    c = conf(q, f, v)
                    if i not in out or (c, v) > (out[i][0], out[i][1]):
                        out[i] = (c, v, f)
            return out

        def ranked(b, cat):
            r = [(i,) + b[i] for i in cat if i in b]
            r.sort(key=lambda x: (-x[1], -x[2], x[0]))
            return r

        cells = []
        wrong = 0
        for g, sel in groups:
            qs = [q for q in pos if sel(q["kind"])]
            top = ar = 0
            for q in qs:
                r = ranked(best(q["query"]), ids)
                if r and r[0][0] == q["source"]:
                    top += 1
                    ar += r[0][1] >= at and r[0][2] >= 10
                elif g == "all" and r and r[0][1] >= at and r[0][2] >= 10:
                    wrong += 1
            cells.append("%.1f %% / %.1f %%" % (100 * top / len(qs), 100 * ar / len(qs)))
        fa = [0, 0, 0]
        fa_plain = 0
        worst = 0.0
        for q in queries:
            if q["source"] >= 0:
                continue
            b = best(q["query"])
            worst = max([worst] + [c for c, v, f in b.values() if v >= 10])
            for k, cats in enumerate(([[i] for i in ids], triples, [ids])):
                for cat in cats:
                    r = ranked(b, cat)
                    if r and r[0][1] >= at and r[0][2] >= 10:
                        fa[k] += 1
                    if k == 0 and r and r[0][1] >= a.at and r[0][2] >= 10:
                        fa_plain += 1
        t = 0.0
        for q in queries:
            t += tries[(q["query"], 1.0)][3]
            if len(fs) > 1:
                t += tries[(q["query"], 1.0)][2]
            t += sum(tries[(q["query"], f)][2] + tries[(q["query"], f)][3] for f in fs if f != 1.0)
        say("| %s | %.3g | %s | %d | %s | %d | %.2f | %.2f× |" % (name, at, " | ".join(cells), wrong, " / ".join(map(str, fa)),
                                                               fa_plain, worst, t / plain_time))
    say()


def speed_of(kind):
    return float(kind[6:]) if kind.startswith("speed ") else 1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run")
    ap.add_argument("--plot")
    ap.add_argument("--markdown")
    ap.add_argument("--keep", default="binomial 0.4 (kept)")
    ap.add_argument("--at", type=float, default=4.0, help="the kept rule's threshold (engine/src/confidence.hpp)")
    a = ap.parse_args()
    refs = read(os.path.join(a.run, "refs.tsv"))
    ref_frames = {int(r["id"]): int(r["frames"]) for r in refs}
    queries = []
    for r in read(os.path.join(a.run, "queries.tsv")):
        queries.append({"query": int(r["query"]), "kind": r["kind"], "seconds": float(r["seconds"]),
                        "source": int(r["source"]), "expect": float(r["expected_offset"]),
                        "frames": int(r["frames"]), "peaks": int(r["peaks"]), "ref_frames": ref_frames})
    matches = defaultdict(dict)
    for r in read(os.path.join(a.run, "matches.tsv")):
        matches[int(r["query"])][int(r["id"])] = (int(r["id"]), int(r["votes"]), int(r["total_votes"]), int(r["offset"]))

    # Scores of every rule on every trial.
    rows = []
    for cat, q, recs in trials(queries, matches, len(refs)):
        top = recs[0] if recs else None
        pos = q["source"] >= 0
        right = pos and top is not None and top[0] == q["source"]
        offset_ok = right and abs(top[3] - q["expect"]) <= 1.0
        rows.append((cat, q["kind"], pos, right, offset_ok, {n: f(recs, q) for n, f in RULES.items()}))

    out = []
    def say(s=""):
        out.append(s)
    npos = sum(1 for q in queries if q["source"] >= 0)
    say("%d references (%.1f h), %d queries: %d of catalogue audio, %d of foreign audio" % (
        len(refs), sum(float(r["seconds"]) for r in refs) / 3600, len(queries), npos, len(queries) - npos))
    say()
    thresholds = OrderedDict()
    for name in RULES:
        worst = max((r[5][name] for r in rows if not r[2]), default=-math.inf)
        thresholds[name] = worst
    # The lowest threshold with no false accept: just above the worst negative.
    def at_zero(name):
        w = thresholds[name]
        return math.nextafter(w, math.inf) if name != "margin (in use)" else w + 1e-9
    settings = []
    for name in RULES:
        if name in IN_USE:
            settings.append((name, IN_USE[name], "in use"))
        settings.append((name, at_zero(name), "lowest with no false accept"))
        if name == a.keep:
            settings.append((name, a.at, "kept, in the tool"))

    say("## Summary (accepted-and-right as a share of all catalogue queries and of those with the right top match)")
    say()
    say("| rule | threshold | catalogue | top-1 | accepted and right | of right top | accepted and wrong | false accepts |")
    say("|---|---|---|---|---|---|---|---|")
    summary = {}
    for name, t, why in settings:
        for cat in ("1", "3", "all"):
            sel = [r for r in rows if r[0] == cat]
            pos = [r for r in sel if r[2]]
            neg = [r for r in sel if not r[2]]
            top = sum(r[3] for r in pos)
            ar = sum(1 for r in pos if r[3] and r[5][name] >= t)
            aw = sum(1 for r in pos if not r[3] and r[5][name] >= t)
            fa = sum(1 for r in neg if r[5][name] >= t)
            summary[(name, t, cat)] = (ar, top, fa, len(neg))
            say("| %s | %.3g (%s) | %s | %.1f %% | %.1f %% | %.1f %% | %d | %d of %d |" % (
                name, t, why, cat, 100 * top / len(pos), 100 * ar / len(pos), 100 * ar / max(top, 1), aw, fa, len(neg)))
    say()
    for name, t, why in settings:
        say("## %s at %.3g (%s)" % (name, t, why))
        say()
        say("| distortion | queries | top-1 | offset ±1 frame | accepted and right (1 / 3 / all) | accepted and wrong (1 / 3 / all) |")
        say("|---|---|---|---|---|---|")
        kinds = []
        for q in queries:
            if q["source"] >= 0 and q["kind"] not in kinds:
                kinds.append(q["kind"])
        for k in kinds + ["all"]:
            by = {c: [r for r in rows if r[0] == c and r[2] and (k == "all" or r[1] == k)] for c in ("1", "3", "all")}
            n = len(by["all"])
            top = sum(r[3] for r in by["all"])
            off = sum(r[4] for r in by["all"])
            ar = [sum(1 for r in by[c] if r[3] and r[5][name] >= t) for c in ("1", "3", "all")]
            aw = [sum(1 for r in by[c] if not r[3] and r[5][name] >= t) for c in ("1", "3", "all")]
            say("| %s | %d | %.1f %% | %.1f %% | %s | %s |" % (k, n, 100 * top / n, 100 * off / n,
                " / ".join("%.1f %%" % (100 * x / n) for x in ar), " / ".join(str(x) for x in aw)))
        negkinds = []
        for q in queries:
            if q["source"] < 0 and q["kind"] not in negkinds:
                negkinds.append(q["kind"])
        say()
        say("| negatives | queries | false accepts (1 / 3 / all) | trials (1 / 3 / all) |")
        say("|---|---|---|---|")
        for k in negkinds:
            by = {c: [r for r in rows if r[0] == c and not r[2] and r[1] == k] for c in ("1", "3", "all")}
            say("| %s | %d | %s | %s |" % (k, len(by["all"]), " / ".join(str(sum(1 for r in by[c] if r[5][name] >= t)) for c in by),
                                           " / ".join(str(len(by[c])) for c in by)))
        say()
    say("## Worst negative score per rule")
    say()
    for name, w in thresholds.items():
        say("- %s: %.3f" % (name, w))
    speed_section(a, queries, matches, len(refs), say)
    text = "\n".join(out)
    print(text)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(text + "\n")
    if a.plot:
        plot(rows, a.plot)


def plot(rows, path):
    """ROC: accepted-and-right share of the catalogue queries (catalogue of all references) against
    the false-accept rate over the negatives of all catalogue sizes, one curve per rule, as SVG."""
    W, H, L, B, R, T = 720, 480, 70, 50, 230, 20
    xmin = -5.0  # log10 of the false-accept rate; 0 false accepts drawn at the left edge
    def X(far):
        lx = max(math.log10(far), xmin) if far > 0 else xmin
        return L + (lx - xmin) / (0 - xmin) * (W - L - R)
    def Y(share):
        return H - B - share * (H - B - T)
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#7f7f7f", "#8c564b", "#e377c2", "#17becf"]
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (W, H),
           '<rect width="100%" height="100%" fill="white"/>']
    for e in range(int(xmin), 1):
        x = X(10.0 ** e)
        svg.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, T, x, H - B))
        svg.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, H - B + 16, "0 or 1e%d" % e if e == xmin else "1e%d" % e))
    for s in range(0, 11, 2):
        y = Y(s / 10)
        svg.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (L, y, W - R, y))
        svg.append('<text x="%d" y="%.1f" text-anchor="end">%d %%</text>' % (L - 6, y + 4, s * 10))
    svg.append('<text x="%d" y="%d" text-anchor="middle">false-accept rate on foreign audio (catalogues of 1, 3 and all, log scale)</text>' % ((L + W - R) // 2, H - 12))
    svg.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">accepted and right (catalogue of all)</text>' % ((T + H - B) // 2, (T + H - B) // 2))
    pos = [r for r in rows if r[0] == "all" and r[2]]
    neg = [r for r in rows if not r[2]]
    for i, name in enumerate(RULES):
        ts = sorted(set([r[5][name] for r in pos + neg if r[5][name] > -math.inf]), reverse=True)
        step = max(1, len(ts) // 400)
        pts = []
        for t in ts[::step] + [ts[-1]]:
            far = sum(1 for r in neg if r[5][name] >= t) / len(neg)
            ar = sum(1 for r in pos if r[3] and r[5][name] >= t) / len(pos)
            pts.append("%.1f,%.1f" % (X(far), Y(ar)))
        svg.append('<polyline fill="none" stroke="%s" stroke-width="1.6" points="%s"/>' % (colours[i % len(colours)], " ".join(pts)))
        svg.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>' % (W - R + 10, T + 10 + 18 * i, W - R + 30, T + 10 + 18 * i, colours[i % len(colours)]))
        svg.append('<text x="%d" y="%d">%s</text>' % (W - R + 36, T + 14 + 18 * i, name))
    svg.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    main()
