"""Matching a query played a few percent fast or slow, as ``nolk-audio match --speed-tolerance``
does: the query stretched in time by a few factors spanning the tolerance (1 among them), every
stretched copy matched as an ordinary query, and each reference's best record over the factors
kept, with the factor it came from. The extra tries raise the threshold by log10 of their number
(:func:`identified_at`). The same factors, the same stretched samples (integer arithmetic, bit for
bit) and the same records and verdict as the tool.
"""
import math
from typing import List, NamedTuple, Optional

import numpy as np

from ._ffi import pcm
from .signatures import SECONDS_PER_FRAME
from .verdict import accepted

#: How far, in percent, a query's speed may lie from the nearest factor tried.
SPEED_MISMATCH = 1.0
#: The highest tolerance taken, in percent.
MAX_SPEED_TOLERANCE = 10.0

_BITS = 31


def _tolerance(tolerance):
    try:
        t = float(tolerance)
    except (TypeError, ValueError):
        raise ValueError(f"speed tolerance {tolerance!r} is not a number from 0 to {MAX_SPEED_TOLERANCE:g}") from None
    if not 0 <= t <= MAX_SPEED_TOLERANCE:
        raise ValueError(f"speed tolerance {tolerance!r} is not a number from 0 to {MAX_SPEED_TOLERANCE:g}")
    return t


def speed_factors(tolerance):
    """The factors tried for a tolerance in percent: an odd number n of them, the fewest (3 at
    least) that leave every speed within the tolerance within SPEED_MISMATCH of one, 1 first, then
    1 -+ k * 2 * tolerance / n. Only 1 for 0."""
    t = _tolerance(tolerance)
    if not t > 0:
        return [1.0]
    n = max(3, math.ceil(t / SPEED_MISMATCH - 1e-9))
    n += 1 - n % 2
    out = [1.0]
    for k in range(1, n // 2 + 1):
        d = 2.0 * t * k / n / 100.0
        out += [1.0 - d, 1.0 + d]
    return out


def stretch(samples, factor, channels=1):
    """Interleaved ``numpy.int32`` samples stretched in time by ``factor`` (0.5 to 2) by linear
    interpolation in integers: output frame j sits at input position j * step / 2^31, step the
    rounded 2^31 / factor, and is a + (b - a) * t / 2^31 rounded. The tool's samples exactly."""
    x = np.asarray(samples, dtype=np.int64).reshape(-1)
    ch = max(int(channels), 1)
    frames = len(x) // ch
    if frames == 0 or not 0.5 <= factor <= 2.0:
        return np.zeros(0, dtype=np.int32)
    q = float(1 << _BITS) / factor
    step = int(math.floor(q)) + (1 if q - math.floor(q) >= 0.5 else 0)  # llround: halves away from 0
    last = (frames - 1) << _BITS
    n = last // step + 1
    x = x[:frames * ch].reshape(frames, ch)
    pos = np.arange(n, dtype=np.int64) * step
    i = pos >> _BITS
    t = (pos & ((1 << _BITS) - 1))[:, None]
    a = x[i]
    d = x[np.minimum(i + 1, frames - 1)] - a
    return (a + ((d * t + (1 << (_BITS - 1))) >> _BITS)).astype(np.int32).reshape(-1)


class SpeedMatch(NamedTuple):
    """One reference's best record over the speeds: as :class:`~nolk_audio.Match`, with the
    ``speed`` (factor) it came from, the stretched query's frame and peak counts and the record's
    ``confidence``."""

    id: int
    offset: int
    votes: int
    total_votes: int
    name: Optional[str]
    speed: float
    query_frame_count: int
    query_peak_count: int
    confidence: float

    @property
    def offset_seconds(self):
        return self.offset * SECONDS_PER_FRAME


class SpeedMatches:
    """The records of a query matched at several speeds, by confidence, then votes, descending,
    then id; the query's own frame and peak counts (factor 1), the number of ``tries``."""

    __slots__ = ("query_frame_count", "query_peak_count", "tries", "matches")

    def __init__(self, query_frame_count, query_peak_count, tries, matches):
        self.query_frame_count = query_frame_count
        self.query_peak_count = query_peak_count
        self.tries = tries
        self.matches = list(matches)

    def accepted(self, match):
        return accepted(match.votes, match.confidence, self.tries)

    @property
    def confidence(self):
        return self.matches[0].confidence if self.matches else 0.0

    @property
    def identified(self):
        return bool(self.matches) and self.accepted(self.matches[0])

    @property
    def best(self):
        return self.matches[0] if self.matches else None

    @property
    def speed(self):
        """The factor of the best record: the query was played this many times as fast."""
        return self.matches[0].speed if self.matches else None

    def __len__(self):
        return len(self.matches)

    def __iter__(self):
        return iter(self.matches)

    def __getitem__(self, i):
        return self.matches[i]

    def __repr__(self):
        return (f"SpeedMatches(tries={self.tries}, matches={len(self.matches)}, identified={self.identified}, "
                f"speed={self.speed})")


def match_at_speeds(index, samples, tolerance, channels=None) -> SpeedMatches:
    """``samples`` (as for :func:`nolk_audio.signature`) matched against ``index`` (an
    :class:`~nolk_audio.Index` or :class:`~nolk_audio.Catalogue`) at every factor of
    :func:`speed_factors` (tolerance in percent, 0 to 10)."""
    factors = speed_factors(tolerance)
    keep, _, length, ch = pcm(samples, channels, "match_at_speeds")
    flat = None if keep is None else keep.reshape(-1).view("<i4")
    best = {}
    frames = peaks = 0
    for f in factors:
        if f == 1.0:
            m = index.match(samples, channels)
            frames, peaks = m.query_frame_count, m.query_peak_count
        else:
            copy = stretch(flat if flat is not None else np.zeros(0, np.int32), f, ch)
            m = index.match(copy, ch)
        for r in m:
            s = SpeedMatch(r.id, r.offset, r.votes, r.total_votes, r.name, f, m.query_frame_count, m.query_peak_count,
                           m.record_confidence(r))
            b = best.get(r.id)
            if b is None or s.confidence > b.confidence or (s.confidence == b.confidence and s.votes > b.votes):
                best[r.id] = s
    records = [best[i] for i in sorted(best)]
    records.sort(key=lambda s: (-s.confidence, -s.votes))
    return SpeedMatches(frames, peaks, len(factors), records)
