"""Ranked match lists with their verdict, and the index of reference signatures they come from."""

import contextlib
import struct
import threading
from typing import NamedTuple, Optional

import numpy as np

from . import verdict
from ._ffi import (FAILED, MATCH_HEADER, MATCH_RECORD, MATCH_STREAM_DTYPE, NolkAudioError, Out, buffer, check, lib,
                   pcm)
from .search import SearchInfo, pcm_query, search_bytes, stored_query, stored_streams
from .signatures import SECONDS_PER_FRAME, Signature, fine_signature
from .speed import checked_tolerance
from .speed import identify_signature as _identify_signature
from .speed import match_at_speeds as _match_at_speeds


def _of_identified(s):
    """Matches from the engine's answer to one try, the runner-ups kept."""
    return Matches(s.query_frame_count, s.query_peak_count,
                   [Match(m.id, m.offset, m.votes, m.total_votes, m.name, m.runner_up) for m in s.matches], s.search)


# ---- matches ----


class Match(NamedTuple):
    """One reference that shared peaks with the query: its ``id`` (order of addition), the best
    ``offset`` in analysis frames (query frame minus reference frame; negative when the excerpt
    starts later in the reference), the ``votes`` there and the reference's ``total_votes``;
    ``name`` when the index knows it (a :class:`Catalogue`); ``runner_up``, the highest votes 5
    to 300 offsets away, when the records come from the library's engine (:meth:`Index.match`),
    None when read from a plain match stream."""

    id: int
    offset: int
    votes: int
    total_votes: int
    name: Optional[str] = None
    runner_up: Optional[int] = None

    @property
    def offset_seconds(self):
        return self.offset * SECONDS_PER_FRAME


class Matches:
    """A ranked match list (votes descending, then id ascending) with the query's frame and peak
    counts, and the verdict: :attr:`confidence` and :attr:`identified`, as the tool decides.
    ``search`` is the :class:`~nolk_audio.SearchInfo` of the search that gave the records
    (:meth:`Index.match`), None for a list read from a match stream or merged from shards."""

    __slots__ = ("query_frame_count", "query_peak_count", "matches", "search")

    def __init__(self, query_frame_count, query_peak_count, matches, search: Optional[SearchInfo] = None):
        self.query_frame_count = query_frame_count
        self.query_peak_count = query_peak_count
        self.matches = list(matches)
        self.search = search

    @classmethod
    def from_bytes(cls, stream, names=None):
        """Reads a match stream; ``names``, if given, maps ids to names."""
        stream = bytes(stream)
        if len(stream) < MATCH_HEADER:
            raise NolkAudioError(FAILED, "Matches.from_bytes", "shorter than the 12-byte header")
        frames, peaks, count = struct.unpack_from(">III", stream)
        if len(stream) != MATCH_HEADER + MATCH_RECORD * count:
            raise NolkAudioError(FAILED, "Matches.from_bytes", "length disagrees with the match count")
        records = np.frombuffer(stream, dtype=MATCH_STREAM_DTYPE, offset=MATCH_HEADER)
        ids, offsets = records["id"].tolist(), records["offset"].tolist()
        votes, totals = records["votes"].tolist(), records["total_votes"].tolist()
        return cls(frames, peaks, [
            Match(i, o, v, t, None if names is None else names[i]) for i, o, v, t in zip(ids, offsets, votes, totals)])

    def to_bytes(self):
        """The match stream these records make, as the library writes it."""
        records = np.empty(len(self.matches), dtype=MATCH_STREAM_DTYPE)
        if self.matches:
            records["id"] = [m.id for m in self.matches]
            records["offset"] = [m.offset for m in self.matches]
            records["votes"] = [m.votes for m in self.matches]
            records["total_votes"] = [m.total_votes for m in self.matches]
        return struct.pack(">III", self.query_frame_count, self.query_peak_count, len(self.matches)) + records.tobytes()

    def record_confidence(self, match):
        """-log10 of the chance that foreign audio gives this record's votes: each of the query's
        P peaks votes at most once at a best offset, so chance gives at most Binomial(P,
        CHANCE_FRACTION) votes. 0 when P is 0 or the votes are at or below the chance mean. The
        library computes it, as for the tool."""
        return verdict.confidence(match.votes, self.query_peak_count)

    def accepted(self, match):
        """Whether this record identifies the query on its own (a recording held twice in the
        catalogue gives two accepted records): by its confidence or, with its runner-up, its
        local score, as the tool decides."""
        return verdict.accepted(match.votes, self.query_peak_count, 1, match.runner_up)

    @property
    def confidence(self):
        """The best record's confidence (see :meth:`record_confidence`); 0 without matches."""
        return self.record_confidence(self.matches[0]) if self.matches else 0.0

    @property
    def identified(self):
        """Whether the best record identifies the query."""
        return bool(self.matches) and self.accepted(self.matches[0])

    @property
    def best(self):
        return self.matches[0] if self.matches else None

    def __len__(self):
        return len(self.matches)

    def __iter__(self):
        return iter(self.matches)

    def __getitem__(self, i):
        return self.matches[i]

    def __eq__(self, other):
        return isinstance(other, Matches) and self.to_bytes() == other.to_bytes()

    def __repr__(self):
        return (f"Matches(query_frame_count={self.query_frame_count}, query_peak_count={self.query_peak_count}, "
                f"matches={len(self.matches)}, identified={self.identified})")

# ---- the index ----


class Index:
    """An index of reference signatures, ids 0, 1, 2, ... in order of addition.

    References added from audio (:meth:`add`) or with their bins (:meth:`add_fine_signature`)
    can be found through the library's candidate index, which :meth:`match` searches once the
    index holds :func:`~nolk_audio.search.search_from` of them; references added by
    :meth:`add_signature` have no bins and are voted in full by every search.

    A context manager; once closed (or after ``with``) every call raises ValueError. Threads may
    call :meth:`match` at once; :meth:`add`, :meth:`add_signature` and :meth:`close` wait for
    running matches and hold the others back, so no call overlaps the library's handle unsafely.
    An index cannot be pickled (it is native memory): ship signatures instead.
    """

    def __init__(self, names=None):
        self._handle = lib.nolk_audio_index_new()
        self._count = 0
        self._fine = 0
        self._readers = 0
        self._writing = False
        self._writers_waiting = 0
        self._cond = threading.Condition()
        #: id -> name, when the references have names (a list, or None).
        self.names = names

    # A readers-writer lock around the handle; a waiting writer holds new readers back, so a
    # steady stream of matches cannot starve an add or a close.
    def _wait_as_writer(self):
        # Called holding self._cond: waits until no call runs, new readers held back meanwhile.
        self._writers_waiting += 1
        try:
            while self._writing or self._readers:
                self._cond.wait()
        finally:
            self._writers_waiting -= 1

    def _enter(self, write):
        with self._cond:
            if write:
                self._wait_as_writer()
            else:
                while self._writing or self._writers_waiting:
                    self._cond.wait()
            if self._handle is None:
                self._cond.notify_all()
                raise ValueError("the index is closed")
            if write:
                self._writing = True
            else:
                self._readers += 1

    def _leave(self, write):
        with self._cond:
            if write:
                self._writing = False
            else:
                self._readers -= 1
            self._cond.notify_all()

    @contextlib.contextmanager
    def reading(self):
        """The native handle (``NolkAudioIndex *`` as an integer) for calls that only read the
        index, held as :meth:`match` holds it: adds and closes wait until the block ends.
        ValueError when the index is closed."""
        self._enter(False)
        try:
            yield self._handle
        finally:
            self._leave(False)

    def add(self, samples, channels=None):
        """Adds the signature of 44100 Hz audio (``samples`` as for :func:`signature`) with its
        bins and returns its id. A refused add (NolkAudioError) takes no id."""
        try:
            fine = fine_signature(samples, channels)
        except NolkAudioError as e:
            raise NolkAudioError(e.status, "Index.add", e.text) from None
        return self._add_streams(fine.signature.to_bytes(), fine.bins, "Index.add")

    def _add_streams(self, stream, bins, operation):
        keep, address, length = buffer(stream, operation)
        keep_bins, bins_address, bins_length = (None, None, 0) if bins is None else buffer(bins, operation)
        self._enter(True)
        try:
            if bins is None:
                check(lib.nolk_audio_index_add_signature(self._handle, address, length), operation)
            else:
                check(lib.nolk_audio_index_add_fine_signature(self._handle, address, length, bins_address, bins_length),
                      operation)
                self._fine += 1
            self._count += 1
            return self._count - 1
        finally:
            self._leave(True)
            del keep, keep_bins

    def add_signature(self, sig):
        """Adds a stored signature (a :class:`Signature` or its stream as bytes) exactly as if
        its audio had been added, but without bins: every search votes it in full. Returns its
        id. NolkAudioError -2, with nothing added, for bytes the library could not have
        written."""
        stream = sig.to_bytes() if isinstance(sig, Signature) else sig
        return self._add_streams(stream, None, "Index.add_signature")

    def add_fine_signature(self, sig, bins=None):
        """Adds a stored reference with the bins of its peaks, so that the candidate index can
        find it: a :class:`~nolk_audio.FineSignature`, or a :class:`Signature` (or its stream)
        and its ``bins`` stream. It votes exactly as :meth:`add_signature` would have it vote.
        Returns its id. NolkAudioError -2, with nothing added, for a signature
        :meth:`add_signature` refuses or bins that are not its peaks'."""
        stream, bins = stored_streams(sig, bins)
        if bins is None:
            raise TypeError("Index.add_fine_signature: no bins (give a FineSignature, or the bins stream)")
        return self._add_streams(stream, bins, "Index.add_fine_signature")

    @property
    def fine_references(self):
        """How many references were added with bins (the ones the candidate index holds)."""
        return self._fine

    def match_bytes(self, samples, channels=None):
        """The match stream of the query, as the library writes it (see :meth:`match`)."""
        keep, address, length, ch = pcm(samples, channels, "Index.match")
        out = Out()
        self._enter(False)
        try:
            check(lib.nolk_audio_match(self._handle, address, length, ch, *out.args()), "Index.match")
        finally:
            self._leave(False)
            del keep
        return out.take_bytes()

    def match_signature_bytes(self, sig):
        """The match stream of a stored query signature (a :class:`Signature` or its stream as
        bytes): exactly what :meth:`match_bytes` gives for the audio it was computed from.
        NolkAudioError -2 for bytes the library could not have written."""
        stream = sig.to_bytes() if isinstance(sig, Signature) else sig
        keep, address, length = buffer(stream, "Index.match_signature")
        out = Out()
        self._enter(False)
        try:
            check(lib.nolk_audio_match_signature(self._handle, address, length, *out.args()),
                   "Index.match_signature")
        finally:
            self._leave(False)
            del keep
        return out.take_bytes()

    def match_signature(self, sig, bins=None, *, exhaustive=False):
        """As :meth:`match`, for a query analysed once beforehand: its
        :class:`~nolk_audio.FineSignature`, or its :class:`Signature` (or stream) with its
        ``bins`` stream or without. One analysis then serves several indexes, such as the shards
        of a catalogue. A query without bins cannot use the candidate index: every reference is
        voted (``search.reason`` is ``SearchReason.QUERY``)."""
        return _of_identified(_identify_signature(self, sig, bins, exhaustive))

    def match(self, samples, channels=None, *, exhaustive=False):
        """Matches 44100 Hz audio (``samples`` as for :func:`signature`) and returns the ranked
        :class:`Matches`: the references that shared a peak band with the query, by votes
        descending, then id ascending, each with its local runner-up, and the verdict the tool
        gives (the library's engine decides both). The index is searched through its candidate
        index (the candidates and the references without bins are voted, each record exactly
        what voting every reference gives it); ``exhaustive=True`` votes every reference, the
        answer then exactly the full vote's. :attr:`Matches.search` says what was done."""
        return _of_identified(_match_at_speeds(self, samples, 0, channels, exhaustive))

    def match_at_speeds(self, samples, tolerance, channels=None, *, exhaustive=False):
        """As :meth:`match`, also for a query played up to ``tolerance`` percent fast or slow:
        see :func:`nolk_audio.match_at_speeds`."""
        return _match_at_speeds(self, samples, tolerance, channels, exhaustive)

    def search_bytes(self, samples, channels=None, *, tolerance=0.0, exhaustive=False):
        """(the engine's identify stream, :class:`~nolk_audio.SearchInfo`) of the audio searched
        at every speed of ``tolerance``, as :meth:`match_at_speeds` reads them."""
        return search_bytes(self, pcm_query(samples, channels, checked_tolerance(tolerance), "Index.search_bytes"),
                            exhaustive, "Index.search_bytes")

    def search_signature_bytes(self, sig, bins=None, *, exhaustive=False):
        """(identify stream, :class:`~nolk_audio.SearchInfo`) of a stored query, as
        :meth:`match_signature` reads them."""
        return search_bytes(self, stored_query(sig, bins, "Index.search_signature_bytes"), exhaustive,
                            "Index.search_signature_bytes")

    def __len__(self):
        return self._count

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Releases the native index once running calls have returned; a second close does
        nothing."""
        with self._cond:
            self._wait_as_writer()
            handle, self._handle = self._handle, None
            self._cond.notify_all()
        if handle is not None:
            lib.nolk_audio_index_free(handle)

    def __enter__(self):
        if self._handle is None:
            raise ValueError("the index is closed")
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            lib.nolk_audio_index_free(handle)

    def __reduce__(self):
        raise TypeError("an Index holds native memory and cannot be pickled; send its signatures")

    def __repr__(self):
        return f"Index({'closed' if self.closed else f'{self._count} references'})"
