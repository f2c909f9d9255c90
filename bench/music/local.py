#!/usr/bin/env python3
"""Judges verdict rules that weigh a record's votes against its local runner-up (the highest
3-wide window 5 to 300 offsets from its best offset, as the identify stream gives it), on the
music evaluation's output (nolk_music_evaluate), with the references and the negatives split in
two halves by recording: a threshold fitted on one half is scored on the other, both ways.

    local.py RUN_DIR SELECTION [--markdown REPORT.md] [--plot ROC.svg]

A record's rules see its votes V, its local runner-up M and the query's peaks P:
  binomial     confidence(P, V) >= 4 (today's verdict: Binomial(P, 0.4) tail)
  local        (V - M) / sqrt(M + 1) >= t
  combined     binomial or local
  timeline     (V - M) / sqrt(M + 1) > 5 (the timeline's test, with the local maximum in place of
               the mean of eight fixed positions, which the stream does not carry)
all with V >= 10. A threshold is "fitted" when it is `ratio` times the highest score of any
negative of the fitting set (catalogues of 1, 3 and all), so that the floor's margin over the
highest negative holds by construction; the report then counts the other half's false accepts.
"""
import argparse
import math
import os
import random
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from analyse import binomial_log10_tail, read  # noqa: E402


def confidence(peaks, votes):
    return 0.0 if peaks == 0 else -binomial_log10_tail(min(votes, peaks), peaks, 0.4)


def local(v, m):
    return (v - m) / math.sqrt(m + 1)


def negative_recordings(selection, queries):
    """The recording each negative query came from, in the order nolk_music_evaluate cut them:
    four excerpts of every kept-out recording, every short sound whole, then white noise and
    silence (each its own)."""
    rows = [l.rstrip("\n").split("\t") for l in open(selection)]
    negs = [r for r in rows if r[0] == "neg"]
    clips = [r for r in rows if r[0] == "clip"]
    names = []
    for r in negs:
        names += [(r[1], r[3])] * 4
    names += [(r[1], r[3]) for r in clips]
    negq = [q for q in queries if q["source"] < 0]
    extra = len(negq) - len(names)
    names += [("synthetic", "%s %d" % (q["kind"], i)) for i, q in enumerate(negq[len(names):])]
    assert extra == 26, "negatives do not line up with the selection (%d extra)" % extra
    return {q["query"]: n for q, n in zip(negq, names)}


def local_at(t, tries):
    """The local threshold of `tries` tries: the local score read as a normal deviate, whose
    log10 tail grows as its square / (2 ln 10), raised by log10(tries) as the binomial arm is."""
    return math.sqrt(t * t + 2 * math.log(tries))


def speed_section(a, queries, nrefs, say):
    """--speed-tolerance 3 (factors 1, 0.98, 1.02): each reference's best record over the tries
    (confidence, then votes), accepted by the combined rule at T = 3."""
    recs = defaultdict(dict)  # (query, factor) -> id -> (votes, runner_up)
    peaks = {}
    for r in read(os.path.join(a.run, "speed_tries.tsv")):
        peaks[(int(r["query"]), round(float(r["factor"]), 3))] = int(r["peaks"])
    for r in read(os.path.join(a.run, "matches.tsv")):
        recs[(int(r["query"]), 1.0)][int(r["id"])] = (int(r["votes"]), int(r["runner_up"]))
    for r in read(os.path.join(a.run, "speed_matches.tsv")):
        recs[(int(r["query"]), round(float(r["factor"]), 3))][int(r["id"])] = (int(r["votes"]), int(r["runner_up"]))
    factors = (1.0, 0.98, 1.02)
    T = len(factors)
    ids = list(range(nrefs))
    rng = random.Random(7)
    part = ids[:]
    rng.shuffle(part)
    triples = [part[i:i + 3] for i in range(0, len(part) - 2, 3)]
    say("## --speed-tolerance 3 (factors 1, 0.98, 1.02)")
    say("")
    t = a.local_at
    if True:
        for label, use_local in (("binomial >= 4 + log10 3 (today)", False),
                                 ("binomial >= 4 + log10 3 or local >= %.3f" % local_at(t, T), True)):
            lt = local_at(t, T) if use_local else math.inf

            def best(q):
                out = {}
                for f in factors:
                    P = peaks.get((q, f), 0)
                    for i, (v, m) in recs.get((q, f), {}).items():
                        c = confidence(P, v)
                        if i not in out or (c, v) > (out[i][0], out[i][1]):
                            out[i] = (c, v, m)
                return out

            def acc(r):
                c, v, m = r
                return v >= 10 and (c >= 4 + math.log10(T) or local(v, m) >= lt)

            def top(b, cat):
                r = [(b[i][0], b[i][1], -i, i) for i in cat if i in b]
                if not r:
                    return None
                i = max(r)[3]
                return i, b[i]
            cells = []
            for g in (("speed 0.97", "speed 1.03"), ("speed 0.99", "speed 1.01"), ("clean",)):
                qs = [q for q in queries if q["kind"] in g]
                ok = 0
                for q in qs:
                    t1 = top(best(q["query"]), ids)
                    ok += t1 is not None and t1[0] == q["source"] and acc(t1[1])
                cells.append("%s: %.1f %%" % (" and ".join(g), 100 * ok / len(qs)))
            fa = [0, 0, 0]
            worst = -math.inf
            for q in queries:
                if q["source"] >= 0:
                    continue
                b = best(q["query"])
                for k, cats in enumerate(([[i] for i in ids], triples, [ids])):
                    for cat in cats:
                        t1 = top(b, cat)
                        if t1 and acc(t1[1]):
                            fa[k] += 1
                        if t1 and t1[1][1] >= 10:
                            worst = max(worst, local(t1[1][1], t1[1][2]))
            say("- %s: accepted and right %s; false accepts 1 / 3 / all: %s; highest negative local score %.3f" % (
                label, ", ".join(cells), " / ".join(map(str, fa)), worst))
    say("")


def plot(rows, path):
    """ROC of the whole set: accepted-and-right share of the catalogue queries whose top is right
    (catalogue of all) against the false-accept rate over every negative trial (catalogues of 1, 3
    and all), for the binomial alone (its threshold varied), the local score alone, and the
    binomial at 4 or the local score (the local threshold varied); the engine's point marked."""
    W, H, L, B, R, T = 720, 480, 70, 50, 250, 20
    xmin = -5.0

    def X(far):
        lx = max(math.log10(far), xmin) if far > 0 else xmin
        return L + (lx - xmin) / (0 - xmin) * (W - L - R)

    def Y(share):
        return H - B - share * (H - B - T)
    pos = [r for r in rows if r[0] == "all" and r[2]]
    neg = [r for r in rows if r[1]["source"] < 0]
    curves = [("binomial >= t", lambda b, l, t: b >= t, 3), ("local >= t", lambda b, l, t: l >= t, 4),
              ("binomial >= 4 or local >= t", lambda b, l, t: b >= 4 or l >= t, 4)]
    colours = ["#1f77b4", "#d62728", "#2ca02c"]
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (W, H),
           '<rect width="100%" height="100%" fill="white"/>']
    for e in range(int(xmin), 1):
        x = X(10.0 ** e)
        svg.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, T, x, H - B))
        svg.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, H - B + 16, "0 or 1e%d" % e if e == xmin else "1e%d" % e))
    for k in range(0, 11, 2):
        y = Y(k / 10)
        svg.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (L, y, W - R, y))
        svg.append('<text x="%d" y="%.1f" text-anchor="end">%d %%</text>' % (L - 6, y + 4, k * 10))
    svg.append('<text x="%d" y="%d" text-anchor="middle">false-accept rate on foreign audio (catalogues of 1, 3 and all, log scale)</text>' % ((L + W - R) // 2, H - 12))
    svg.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">accepted and right, of the right tops</text>' % ((T + H - B) // 2, (T + H - B) // 2))
    for i, (name, rule, _) in enumerate(curves):
        arm = 3 if name.startswith("binomial >= t") else 4
        ts = sorted(set(r[arm] for r in pos + neg if r[arm] > -math.inf), reverse=True)
        step = max(1, len(ts) // 300)
        pts = []
        for t in ts[::step] + [ts[-1]]:
            far = sum(1 for r in neg if rule(r[3], r[4], t)) / len(neg)
            ar = sum(1 for r in pos if rule(r[3], r[4], t)) / len(pos)
            pts.append("%.1f,%.1f" % (X(far), Y(ar)))
        svg.append('<polyline fill="none" stroke="%s" stroke-width="1.6" points="%s"/>' % (colours[i], " ".join(pts)))
        svg.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>' % (W - R + 10, T + 10 + 18 * i, W - R + 30, T + 10 + 18 * i, colours[i]))
        svg.append('<text x="%d" y="%d">%s</text>' % (W - R + 36, T + 14 + 18 * i, name))
    far = sum(1 for r in neg if r[3] >= 4 or r[4] >= 4) / len(neg)
    ar = sum(1 for r in pos if r[3] >= 4 or r[4] >= 4) / len(pos)
    svg.append('<circle cx="%.1f" cy="%.1f" r="5" fill="none" stroke="black" stroke-width="2"/>' % (X(far), Y(ar)))
    svg.append('<text x="%.1f" y="%.1f">the engine: %.1f %%</text>' % (X(far) + 8, Y(ar) + 16, 100 * ar))
    svg.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(svg) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run")
    ap.add_argument("selection")
    ap.add_argument("--markdown")
    ap.add_argument("--plot", help="an SVG of the ROC curves of the whole set")
    ap.add_argument("--ratio", type=float, default=1.18)
    ap.add_argument("--local-at", type=float, default=4.0, help="the local threshold of one try kept in the engine")
    a = ap.parse_args()
    refs = read(os.path.join(a.run, "refs.tsv"))
    nrefs = len(refs)
    queries = [{"query": int(r["query"]), "kind": r["kind"], "source": int(r["source"]),
                "expect": float(r["expected_offset"]), "peaks": int(r["peaks"])}
               for r in read(os.path.join(a.run, "queries.tsv"))]
    recs = defaultdict(dict)  # query -> id -> (votes, runner_up, offset)
    for r in read(os.path.join(a.run, "matches.tsv")):
        recs[int(r["query"])][int(r["id"])] = (int(r["votes"]), int(r["runner_up"]), int(r["offset"]))
    negrec = negative_recordings(a.selection, queries)
    # The split by recording: references by id parity, negatives by their recording's place in
    # a fixed shuffle of the recordings.
    recnames = sorted(set(negrec.values()))
    random.Random(11).shuffle(recnames)
    neg_half = {n: i % 2 for i, n in enumerate(recnames)}
    half_of = {q["query"]: (q["source"] % 2 if q["source"] >= 0 else neg_half[negrec[q["query"]]]) for q in queries}

    def trials(ids, qs):
        """(catalogue, query, top record (id, V, M, offset) or None)."""
        rng = random.Random(7)
        part = ids[:]
        rng.shuffle(part)
        triples = [part[i:i + 3] for i in range(0, len(part) - 2, 3)]
        for q in qs:
            by = recs[q["query"]]

            def top(cat):
                best = None
                for i in cat:
                    if i in by and (best is None or (by[i][0], -i) > (best[1], -best[0])):
                        best = (i,) + by[i]
                return best
            if q["source"] >= 0:
                others = [i for i in ids if i != q["source"]]
                qr = random.Random(q["query"])
                yield "1", q, top([q["source"]])
                yield "3", q, top([q["source"]] + qr.sample(others, min(2, len(others))))
                yield "all", q, top(ids)
            else:
                for i in ids:
                    yield "1", q, top([i])
                for t in triples:
                    yield "3", q, top(t)
                yield "all", q, top(ids)

    def scores(ids, qs):
        out = []
        for cat, q, t in trials(ids, qs):
            if t is None or t[1] < 10:
                b = l = -math.inf
            else:
                b, l = confidence(q["peaks"], t[1]), local(t[1], t[2])
            right = q["source"] >= 0 and t is not None and t[0] == q["source"]
            out.append((cat, q, right, b, l, t))
        return out

    rules = {
        "binomial >= 4 (today)": lambda b, l, t: b >= 4,
        "local >= t": lambda b, l, t: l >= t,
        "binomial >= 4 or local >= t": lambda b, l, t: b >= 4 or l >= t,
        "timeline form: local > 5": lambda b, l, t: l > 5,
    }

    lines = []
    say = lines.append

    def fit(rows):
        """The highest local score of a negative the binomial does not already accept, and of all."""
        neg = [r for r in rows if r[1]["source"] < 0]
        worst_any = max((r[4] for r in neg), default=-math.inf)
        worst_rest = max((r[4] for r in neg if not r[3] >= 4), default=-math.inf)
        return worst_any, worst_rest

    def report(rows, rule, t, title):
        pos_all = [r for r in rows if r[0] == "all" and r[1]["source"] >= 0]
        right_top = [r for r in pos_all if r[2]]
        acc = lambda r: rules[rule](r[3], r[4], t)
        ar = sum(1 for r in right_top if acc(r))
        aw = sum(1 for r in rows if r[1]["source"] >= 0 and not r[2] and r[5] is not None and acc(r))
        fa = {c: sum(1 for r in rows if r[0] == c and r[1]["source"] < 0 and acc(r)) for c in ("1", "3", "all")}
        nneg = {c: sum(1 for r in rows if r[0] == c and r[1]["source"] < 0) for c in ("1", "3", "all")}
        kinds = defaultdict(lambda: [0, 0, 0])
        for r in pos_all:
            k = kinds[r[1]["kind"]]
            k[0] += 1
            k[1] += r[2]
            k[2] += r[2] and acc(r)
        say("### %s: %s%s" % (title, rule, ", t = %.3f" % t if "local >= t" in rule else ""))
        say("")
        say("accepted and right: %d of %d right tops (%.1f %%), %d of %d queries (%.1f %%); accepted and wrong "
            "(any catalogue): %d; false accepts 1 / 3 / all: %d / %d / %d of %d / %d / %d trials" % (
                ar, len(right_top), 100 * ar / max(len(right_top), 1), ar, len(pos_all), 100 * ar / max(len(pos_all), 1),
                aw, fa["1"], fa["3"], fa["all"], nneg["1"], nneg["3"], nneg["all"]))
        say("")
        say("| distortion | queries | right top | accepted and right (of right tops) |")
        say("|---|---|---|---|")
        for k, (n, top, ok) in kinds.items():
            say("| %s | %d | %.1f %% | %.1f %% |" % (k, n, 100 * top / n, 100 * ok / max(top, 1)))
        say("")
        return ar / max(len(right_top), 1), sum(fa.values())

    ids_all = list(range(nrefs))
    pos = [q for q in queries if q["source"] >= 0]
    neg = [q for q in queries if q["source"] < 0]
    kept_out = len(set(n for q, n in negrec.items() if n[0] != "synthetic" and q in {x["query"] for x in neg if x["kind"] != "foreign: short sound"}))
    say("%d references, %d catalogue queries, %d negatives from %d distinct recordings and sounds (%d kept-out "
        "recordings, %d short sounds, 26 synthetic)" % (nrefs, len(pos), len(neg), len(set(negrec.values())), kept_out,
                                                        sum(1 for q in neg if q["kind"] == "foreign: short sound")))
    say("")
    rows = scores(ids_all, queries)
    worst_any, worst_rest = fit(rows)
    say("## The whole set")
    say("")
    say("Highest local score of a negative: %.3f (of those the binomial does not accept: %.3f); highest binomial "
        "confidence of a negative with 10 votes or more: %.3f" % (
            worst_any, worst_rest, max((r[3] for r in rows if r[1]["source"] < 0), default=-math.inf)))
    say("")
    negs_ranked = sorted(((r[4], r[0], negrec[r[1]["query"]], r[1]["kind"], r[5]) for r in rows if r[1]["source"] < 0 and r[4] > -math.inf),
                         reverse=True)
    say("Highest-scoring negatives (local score, catalogue, package / recording, kind, top record id V M):")
    say("")
    seen = set()
    for s, cat, name, kind, t in negs_ranked:
        if (name, kind) in seen:
            continue
        seen.add((name, kind))
        say("- %.3f  catalogue %s  %s / %s  %s  ref %s (%s) V=%d M=%d" % (s, cat, name[0], os.path.basename(name[1]), kind,
                                                                       t[0], os.path.basename(refs[t[0]]["file"]), t[1], t[2]))
        if len(seen) >= 12:
            break
    say("")
    for rule in rules:
        t = a.ratio * worst_any if rule.startswith("local") else a.ratio * worst_rest
        report(rows, rule, t, "all references, threshold %.2f x the highest negative" % a.ratio)
    report(rows, "binomial >= 4 or local >= t", a.local_at,
           "all references, the round threshold (%.3f x the highest negative)" % (a.local_at / worst_rest))

    say("## The split (fit on one half, report on the other)")
    say("")
    for fit_half in (0, 1):
        other = 1 - fit_half
        ids_f = [i for i in ids_all if i % 2 == fit_half]
        ids_o = [i for i in ids_all if i % 2 == other]
        qs_f = [q for q in queries if half_of[q["query"]] == fit_half]
        qs_o = [q for q in queries if half_of[q["query"]] == other]
        rf = scores(ids_f, qs_f)
        ro = scores(ids_o, qs_o)
        wa, wr = fit(rf)
        wa_o, wr_o = fit(ro)
        say("Fitted on half %d: highest negative local score %.3f (not binomial-accepted: %.3f); on half %d: %.3f (%.3f)" % (
            fit_half, wa, wr, other, wa_o, wr_o))
        say("")
        for rule in ("binomial >= 4 (today)", "binomial >= 4 or local >= t", "local >= t"):
            t = a.ratio * (wa if rule.startswith("local") else wr)
            report(ro, rule, t, "fitted on half %d, scored on half %d" % (fit_half, other))
    speed_section(a, queries, nrefs, say)
    if a.plot:
        plot(scores(list(range(nrefs)), queries), a.plot)
    text = "\n".join(lines)
    print(text)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
