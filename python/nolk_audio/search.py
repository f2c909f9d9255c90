"""Searching an index through its candidate index, as the library's engine does it
(``nolk_audio_search``): for each try of a query, only the references whose fine-peak triplets
meet the query's most often at one offset (the candidates), and every reference added without
bins, are voted, each record exactly the one a full vote gives. An index holding fewer than
:func:`search_from` references with bins, a query without bins (a plain stored
:class:`~nolk_audio.Signature`) or ``exhaustive=True`` votes every reference instead, and the
answer is then exactly the full vote's. :class:`SearchInfo` says which happened.
"""

import ctypes
import enum
from typing import NamedTuple

from ._ffi import SEARCH_EXHAUSTIVE, Out, buffer, check, lib, pcm
from ._ffi import SearchInfo as _NativeInfo
from .signatures import FineSignature, Signature


class SearchReason(enum.IntEnum):
    """Why a search voted the references it did (``NOLK_AUDIO_SEARCH_BY_*``)."""

    CANDIDATES = 0  #: the candidates and the references without bins
    REQUEST = 1  #: the caller asked for every reference (``exhaustive=True``)
    SIZE = 2  #: too few references with bins for the candidate index to pay
    QUERY = 3  #: the query has no bins (a stored plain signature)


class SearchInfo(NamedTuple):
    """What one search did: whether every reference was voted in full (``exhaustive``) and why
    (``reason``), how many references were voted (``voted``), how many of them the candidate
    index chose (``candidates``) and how many of its postings it read (``postings``)."""

    exhaustive: bool
    reason: SearchReason
    voted: int
    candidates: int
    postings: int

    @classmethod
    def of(cls, exhaustive, reason, voted, candidates, postings):
        """From the native fields; a reason a later library gives is kept as its number."""
        try:
            reason = SearchReason(int(reason))
        except ValueError:
            reason = int(reason)
        return cls(bool(exhaustive), reason, int(voted), int(candidates), int(postings))


def search_from():
    """The fewest references with bins at which an index searches through its candidate index."""
    return int(lib.nolk_audio_search_from())


def pcm_query(samples, channels, tolerance, operation):
    """A native query handle of audio (``samples`` as for :func:`nolk_audio.signature`) at every
    speed a tolerance of ``tolerance`` percent tries; its tries carry bins."""
    keep, address, length, ch = pcm(samples, channels, operation)
    query = ctypes.c_void_p()
    check(lib.nolk_audio_query_pcm(address, length, ch, float(tolerance), ctypes.byref(query)), operation)
    del keep
    return query


def stored_streams(sig, bins):
    """(signature stream, bins stream or None) of a stored query or reference: ``sig`` is a
    :class:`~nolk_audio.FineSignature` (its bins, unless ``bins`` is given), a
    :class:`~nolk_audio.Signature` or a signature stream as bytes."""
    if isinstance(sig, FineSignature):
        return sig.signature.to_bytes(), sig.bins if bins is None else bins
    return (sig.to_bytes() if isinstance(sig, Signature) else sig), bins


def stored_query(sig, bins, operation):
    """A native query handle of one try from a stored signature, with its bins when it has them."""
    stream, bins = stored_streams(sig, bins)
    keep, address, length = buffer(stream, operation)
    query = ctypes.c_void_p()
    if bins is None:
        check(lib.nolk_audio_query_signature(address, length, ctypes.byref(query)), operation)
    else:
        keep_bins, bins_address, bins_length = buffer(bins, operation)
        check(lib.nolk_audio_query_fine_signature(address, length, bins_address, bins_length, ctypes.byref(query)),
              operation)
        del keep_bins
    del keep
    return query


def search_bytes(index, query, exhaustive, operation):
    """(identify stream, :class:`SearchInfo`) of the query handle against ``index`` (an
    :class:`~nolk_audio.Index`), read under its lock; the handle is freed."""
    out = Out()
    info = _NativeInfo()
    try:
        with index.reading() as handle:
            check(lib.nolk_audio_search(query, handle, None, 0, SEARCH_EXHAUSTIVE if exhaustive else 0,
                                        ctypes.byref(info), *out.args()), operation)
    finally:
        lib.nolk_audio_query_free(query)
    return out.take_bytes(), SearchInfo.of(info.exhaustive, info.reason, info.voted, info.candidates, info.postings)


__all__ = ["SearchInfo", "SearchReason", "search_from"]
