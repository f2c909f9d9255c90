"""Duplicates in a collection of stored signatures, through the engine's search
(``nolk_audio_duplicates_search`` and ``nolk_audio_duplicates_merge``): the answer is the one
``nolk-audio catalogue duplicates --json`` prints, without its ``catalogue`` key.

Signatures given with their bins streams are found through the candidate index once at least
:func:`~nolk_audio.search_from` of them have bins: each reference is then matched only against
the partners the index chooses (and those without bins), each pair exactly the one matching every
partner gives; ``exhaustive=True`` matches every partner, as the tool's ``--exhaustive``."""

import ctypes
import math
import struct

from . import _ffi
from ._ffi import lib

HEADER = ">IIIIII"
PAIR_FIELDS = [("a", ">u4"), ("b", ">u4"), ("a_start", ">u8"), ("a_end", ">u8"), ("b_start", ">u8"),
               ("b_end", ">u8"), ("confidence", ">f8"), ("speed", ">f8"), ("whole", ">u4"), ("votes", ">u4")]
FRAME_SECONDS = 2048 / 44100


def _round(x, scale):
    # Half away from zero, as the tool rounds.
    return math.copysign(math.floor(abs(x) * scale + 0.5), x) / scale


def _seconds(frames):
    return _round(frames * FRAME_SECONDS, 1000)


def frames_of_seconds(seconds):
    """Seconds as analysis frames, rounded up (as the tool counts --min-seconds)."""
    return max(0, math.ceil(max(0.0, seconds) / FRAME_SECONDS - 1e-9))


def read_stream(stream):
    """(pairs as a structured array, groups as lists of ids) of a duplicates stream."""
    version, header, pair_size, member_size, pairs, members = struct.unpack_from(HEADER, stream)
    if version != 1:
        raise ValueError(f"duplicates stream of version {version}")
    records = _ffi.records(stream, PAIR_FIELDS, header, pair_size, pairs)
    groups = []
    at = header + pair_size * pairs
    for k in range(members):
        g, ref = struct.unpack_from(">II", stream, at + k * member_size)
        if g == len(groups):
            groups.append([])
        groups[g].append(ref)
    return records, groups


def duplicates(signatures, names, min_seconds=10.0, speed_tolerance=0.0, *, bins=None, exhaustive=False):
    """Every pair of the signature streams ``signatures`` (named by ``names``) that share at least
    ``min_seconds`` of audio, as a dict: references, min_seconds, speed_tolerance, pairs (each
    {"a": {"name", "start", "end"}, "b": ..., "offset", "seconds", "speed", "confidence",
    "whole"}) and groups (lists of names of whole copies).

    ``bins``, when given, holds each signature's bins stream or None; a signature whose bins the
    library refuses is added without them (matched in full by every search)."""
    if len(signatures) != len(names):
        raise ValueError("duplicates: one name per signature")
    if bins is not None and len(bins) != len(signatures):
        raise ValueError("duplicates: one bins stream (or None) per signature")
    flags = _ffi.SEARCH_EXHAUSTIVE if exhaustive else 0
    collection = lib.nolk_audio_collection_new()
    try:
        for k, sig in enumerate(signatures):
            keep, addr, n = _ffi.buffer(sig, "duplicates")
            if bins is not None and bins[k] is not None:
                keep_bins, bins_addr, bins_n = _ffi.buffer(bins[k], "duplicates")
                if lib.nolk_audio_collection_add_fine_signature(collection, addr, n, bins_addr, bins_n) == 0:
                    continue
            _ffi.check(lib.nolk_audio_collection_add_signature(collection, addr, n), "duplicates",
                       f"the signature of {names[k]!r}")
        count = len(signatures)
        streams = []
        for i in range(count):
            out = _ffi.Out()
            _ffi.check(lib.nolk_audio_duplicates_search(collection, i, i + 1, count - i - 1,
                                                        frames_of_seconds(min_seconds), float(speed_tolerance),
                                                        flags, None, *out.args()), "duplicates")
            streams.append(out.take_bytes())
    finally:
        lib.nolk_audio_collection_free(collection)
    pairs, groups = [], []
    if streams:
        bufs = [ctypes.create_string_buffer(s, len(s)) for s in streams]
        ptrs = (ctypes.c_void_p * count)(*[ctypes.addressof(b) for b in bufs])
        lens = (ctypes.c_size_t * count)(*[len(s) for s in streams])
        out = _ffi.Out()
        _ffi.check(lib.nolk_audio_duplicates_merge(ptrs, lens, count, *out.args()), "duplicates")
        records, ids = read_stream(out.take_bytes())
        for r in records:
            a0, b0 = _seconds(int(r["a_start"])), _seconds(int(r["b_start"]))
            pairs.append({
                "a": {"name": names[r["a"]], "start": a0, "end": _seconds(int(r["a_end"]))},
                "b": {"name": names[r["b"]], "start": b0, "end": _seconds(int(r["b_end"]))},
                "offset": _round(a0 - b0, 1000),
                "seconds": _seconds(int(r["a_end"]) - int(r["a_start"])),
                "speed": _round(float(r["speed"]), 1e6),
                "confidence": _round(float(r["confidence"]), 100),
                "whole": bool(r["whole"]),
            })
        groups = [[names[i] for i in g] for g in ids]
    return {"references": len(names), "min_seconds": float(min_seconds), "speed_tolerance": float(speed_tolerance),
            "pairs": pairs, "groups": groups}
