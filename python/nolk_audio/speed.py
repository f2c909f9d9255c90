"""Matching a query played a few percent fast or slow, as ``nolk-audio match --speed-tolerance``
does, by the library's engine: the query stretched in time by a few factors spanning the
tolerance (1 among them), every stretched copy matched as an ordinary query, and each
reference's best record over the factors kept, with the factor it came from. The extra tries
raise the threshold by log10 of their number (:func:`~nolk_audio.identified_at`). The same
records and verdict as the tool, since both ask the same functions.
"""
import ctypes
import struct
from typing import NamedTuple, Optional

from ._ffi import (FAILED, IDENTIFY_FIELDS, IDENTIFY_HEADER, IDENTIFY_HEADER_FORMAT, IDENTIFY_RECORD, IDENTIFY_VERSION,
                   NolkAudioError, Out, buffer, check, lib, pcm, records)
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
    then id; the query's own frame and peak counts (factor 1), the number of ``tries``."""

    __slots__ = ("query_frame_count", "query_peak_count", "tries", "matches")

    def __init__(self, query_frame_count, query_peak_count, tries, matches):
        self.query_frame_count = query_frame_count
        self.query_peak_count = query_peak_count
        self.tries = tries
        self.matches = list(matches)

    @classmethod
    def from_identify_bytes(cls, stream, names=None):
        """Reads the engine's identify stream; ``names``, if given, maps ids to names."""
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
            for i, o, v, t, s, f, p, c, u in zip(*columns)])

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


def _identify_bytes(index, query, operation):
    """The identify stream of a query handle against ``index``; the handle is freed."""
    out = Out()
    try:
        with index.reading() as handle:
            check(lib.nolk_audio_identify(query, handle, None, 0, *out.args()), operation)
    finally:
        lib.nolk_audio_query_free(query)
    return out.take_bytes()


def _identify(index, query, operation):
    return SpeedMatches.from_identify_bytes(_identify_bytes(index, query, operation), index.names)


def match_at_speeds(index, samples, tolerance, channels=None) -> SpeedMatches:
    """``samples`` (as for :func:`nolk_audio.signature`) matched against ``index`` (an
    :class:`~nolk_audio.Index` or :class:`~nolk_audio.Catalogue`) at every speed a tolerance of
    ``tolerance`` percent (0 to 10) tries."""
    t = checked_tolerance(tolerance)
    index = getattr(index, "index", index)  # a Catalogue's
    keep, address, length, ch = pcm(samples, channels, "match_at_speeds")
    query = ctypes.c_void_p()
    check(lib.nolk_audio_query_pcm(address, length, ch, t, ctypes.byref(query)), "match_at_speeds")
    del keep
    return _identify(index, query, "match_at_speeds")


def identify_signature_bytes(index, stream, operation="Index.match_signature"):
    """The identify stream of a stored signature stream against ``index``, as one try."""
    keep, address, length = buffer(stream, operation)
    query = ctypes.c_void_p()
    check(lib.nolk_audio_query_signature(address, length, ctypes.byref(query)), operation)
    del keep
    return _identify_bytes(index, query, operation)


def identify_signature(index, stream, operation="Index.match_signature") -> SpeedMatches:
    """A stored signature stream identified against ``index`` as one try."""
    return SpeedMatches.from_identify_bytes(identify_signature_bytes(index, stream, operation), index.names)
