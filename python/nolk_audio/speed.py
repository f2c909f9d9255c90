"""Matching a query played a few percent fast or slow, as ``nolk-audio match --speed-tolerance``
does, by the library's engine: the query stretched in time by a few factors spanning the
tolerance (1 among them), every stretched copy matched as an ordinary query, and each
reference's best record over the factors kept, with the factor it came from. The extra tries
raise the threshold by log10 of their number (:func:`~nolk_audio.identified_at`). The same
records and verdict as the tool, since both ask the same functions. Each try is searched through
the index's candidate index (:mod:`nolk_audio.search`), so a reference that is a candidate at
some speeds only keeps its best record over those; ``exhaustive=True`` votes every reference at
every speed.
"""
import struct
from typing import NamedTuple, Optional

from ._ffi import (FAILED, IDENTIFY_FIELDS, IDENTIFY_HEADER, IDENTIFY_HEADER_FORMAT, IDENTIFY_RECORD, IDENTIFY_VERSION,
                   NolkAudioError, records)
from .search import SearchInfo, pcm_query, search_bytes, stored_query
from .signatures import SECONDS_PER_FRAME
from .verdict import accepted

#: The highest tolerance taken, in percent.
MAX_SPEED_TOLERANCE = 10.0


def checked_tolerance(tolerance):
    """The tolerance as a float from 0 to MAX_SPEED_TOLERANCE; ValueError for anything else."""
    try:
        t = float(tolerance)
    except (TypeError, ValueError):
        raise ValueError(f"speed tolerance {tolerance!r} is not a number from 0 to {MAX_SPEED_TOLERANCE:g}") from None
    if not 0 <= t <= MAX_SPEED_TOLERANCE:
        raise ValueError(f"speed tolerance {tolerance!r} is not a number from 0 to {MAX_SPEED_TOLERANCE:g}")
    return t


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
    runner_up: int = 0  # the local runner-up: the highest votes 5 to 300 offsets away

    @property
    def offset_seconds(self):
        return self.offset * SECONDS_PER_FRAME


class SpeedMatches:
    """The records of a query matched at several speeds, by confidence, then votes, descending,
    then id; the query's own frame and peak counts (factor 1), the number of ``tries``, and
    ``search``, the :class:`~nolk_audio.SearchInfo` of the search that gave them (None when read
    from a stream)."""

    __slots__ = ("query_frame_count", "query_peak_count", "tries", "matches", "search")

    def __init__(self, query_frame_count, query_peak_count, tries, matches, search: Optional[SearchInfo] = None):
        self.query_frame_count = query_frame_count
        self.query_peak_count = query_peak_count
        self.tries = tries
        self.matches = list(matches)
        self.search = search

    @classmethod
    def from_identify_bytes(cls, stream, names=None, search=None):
        """Reads the engine's identify stream; ``names``, if given, maps ids to names; ``search``
        is kept as :attr:`search`."""
        stream = bytes(stream)
        if len(stream) < IDENTIFY_HEADER:
            raise NolkAudioError(FAILED, "SpeedMatches.from_identify_bytes", "shorter than the identify header")
        (version, header_size, record_size, frames, peaks, tries, _, _, _, _,
         count) = struct.unpack_from(IDENTIFY_HEADER_FORMAT, stream)
        if version != IDENTIFY_VERSION or header_size < IDENTIFY_HEADER or record_size < IDENTIFY_RECORD:
            raise NolkAudioError(FAILED, "SpeedMatches.from_identify_bytes", "not an identify stream of version %d" % IDENTIFY_VERSION)
        if len(stream) != header_size + record_size * count:
            raise NolkAudioError(FAILED, "SpeedMatches.from_identify_bytes", "length disagrees with the record count")
        r = records(stream, IDENTIFY_FIELDS, header_size, record_size, count)
        columns = [r[f].tolist() for f in ("id", "offset", "votes", "total_votes", "speed", "frames", "peaks",
                                           "confidence", "runner_up")]
        return cls(frames, peaks, tries, [
            SpeedMatch(i, o, v, t, None if names is None else names[i], s, f, p, c, u)
            for i, o, v, t, s, f, p, c, u in zip(*columns)], search)

    def accepted(self, match):
        return accepted(match.votes, match.query_peak_count, self.tries, match.runner_up)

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


def match_at_speeds(index, samples, tolerance, channels=None, exhaustive=False) -> SpeedMatches:
    """``samples`` (as for :func:`nolk_audio.signature`) matched against ``index`` (an
    :class:`~nolk_audio.Index` or :class:`~nolk_audio.Catalogue`) at every speed a tolerance of
    ``tolerance`` percent (0 to 10) tries, searched through the index's candidate index
    (:mod:`nolk_audio.search`; ``exhaustive=True`` votes every reference);
    :attr:`SpeedMatches.search` says what the search did."""
    t = checked_tolerance(tolerance)
    index = getattr(index, "index", index)  # a Catalogue's
    stream, info = search_bytes(index, pcm_query(samples, channels, t, "match_at_speeds"), exhaustive,
                                "match_at_speeds")
    return SpeedMatches.from_identify_bytes(stream, index.names, info)


def identify_signature(index, sig, bins=None, exhaustive=False, operation="Index.match_signature") -> SpeedMatches:
    """A stored query (a :class:`~nolk_audio.FineSignature`, or a signature with its ``bins`` or
    without) searched against ``index`` as one try."""
    stream, info = search_bytes(index, stored_query(sig, bins, operation), exhaustive, operation)
    return SpeedMatches.from_identify_bytes(stream, index.names, info)
