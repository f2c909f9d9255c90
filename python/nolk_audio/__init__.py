"""Audio fingerprints (spectral-peak signatures) and offset-vote matching.

A thin layer over the C interface of ``libnolk_audio.so`` (see ``include/nolk_audio.h``),
through ctypes. Audio is given as ``numpy.int32`` samples, either 1-D (mono, or interleaved
with an explicit ``channels``) or 2-D *frames x channels*, or as raw PCM bytes (signed 32-bit
little-endian, interleaved by frame). Float audio in [-1, 1] (what soundfile and librosa give)
goes through :func:`from_float` first. Signatures and matching assume 44100 Hz.

Every call into the library drops the GIL, so threads can match one :class:`Index` at once.

The shared object is found by, in order: the environment variable ``NOLK_AUDIO_LIBRARY``
(a path; when set, only it is tried), ``libnolk_audio.so*`` next to this package, and
``ctypes.util.find_library("nolk_audio")`` / ``libnolk_audio.so.0`` through the dynamic loader.
"""

import ctypes
import math
import operator
import os
import struct
import threading
from typing import NamedTuple, Optional

import numpy as np

from . import _wav
from ._lib import ENVIRONMENT_VARIABLE, lib as _lib, path as library_path

__all__ = [
    "NolkAudioError", "DecodedAudio", "Signature", "Match", "Matches", "Index", "Catalogue", "Segment", "timeline",
    "SpeedMatch", "SpeedMatches", "match_at_speeds", "speed_factors", "stretch", "identified_at",
    "decode_wav", "signature", "signature_of_wav", "voices", "from_float",
    "SAMPLE_RATE", "FRAME_LENGTH", "HOP", "MAX_BAND", "SECONDS_PER_FRAME",
    "CHANCE_FRACTION", "IDENTIFIED_AT", "MINIMUM_VOTES", "BAD_ARGUMENT", "FAILED", "library_path",
    "ENVIRONMENT_VARIABLE",
]

__version__ = "0.1.0"

SAMPLE_RATE = 44100
FRAME_LENGTH = 4096
HOP = 2048
MAX_BAND = 58
#: Seconds per analysis frame of offset.
SECONDS_PER_FRAME = HOP / SAMPLE_RATE

#: The verdict rule, the same as the command-line tool's and the Java API's (tests/verdict.tsv):
#: a record is judged against chance alone, its votes against Binomial(query peaks,
#: CHANCE_FRACTION), and accepted at a confidence of IDENTIFIED_AT with MINIMUM_VOTES votes.
CHANCE_FRACTION = 0.4
IDENTIFIED_AT = 4.0
MINIMUM_VOTES = 10

BAD_ARGUMENT = -1
FAILED = -2

_DECODED_HEADER = 16
_SIGNATURE_HEADER = 16
_PEAK = 6
_MATCH_HEADER = 12
_MATCH_RECORD = 20

_U32_MAX = 2**32 - 1
_U64_MAX = 2**64 - 1

#: Structured dtype of :attr:`Signature.peaks`.
PEAK_DTYPE = np.dtype([("frame", np.uint32), ("band", np.uint16)])
_PEAK_STREAM_DTYPE = np.dtype([("frame", ">u4"), ("band", ">u2")])
_MATCH_STREAM_DTYPE = np.dtype([("id", ">u4"), ("offset", ">i8"), ("votes", ">u4"), ("total_votes", ">u4")])

# The exports refuse a null input pointer even for 0 bytes: empty input points here.
_EMPTY = ctypes.create_string_buffer(1)
_EMPTY_ADDRESS = ctypes.addressof(_EMPTY)


class NolkAudioError(Exception):
    """A call the library refused.

    ``status`` is -1 (:data:`BAD_ARGUMENT`: an argument failed the interface checks, nothing
    ran) or -2 (:data:`FAILED`: the input was rejected). ``text`` is the decoder's reason for a
    refused WAV file, as the command-line tool words it, or None.
    """

    def __init__(self, status, operation, text=None):
        self.status = status
        self.operation = operation
        self.text = text
        kind = {BAD_ARGUMENT: "bad argument", FAILED: "input rejected"}.get(status, "unknown status")
        super().__init__(f"{operation} failed with status {status} ({kind})" + (f": {text}" if text else ""))

    def __reduce__(self):  # it crosses process boundaries (Dask workers) intact
        return (NolkAudioError, (self.status, self.operation, self.text))


# ---- input ----


def _u32(value, what, operation):
    value = operator.index(value)
    if not 0 <= value <= _U32_MAX:
        raise NolkAudioError(BAD_ARGUMENT, operation, f"{what} {value} does not fit in 32 bits")
    return value


def _buffer(data, operation):
    """(keep-alive object, address, byte length) of a bytes-like object, without copying it."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{operation}: expected a bytes-like object, not {type(data).__name__}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B") if view.ndim != 1 or view.format != "B" else view
    if view.nbytes == 0:
        return None, _EMPTY_ADDRESS, 0
    array = np.frombuffer(view, dtype=np.uint8)
    return array, array.ctypes.data, array.nbytes


def _pcm(samples, channels, operation):
    """(keep-alive, address, byte length, channels) of audio given as int32 samples or PCM bytes."""
    if isinstance(samples, np.ndarray):
        if samples.dtype.kind != "i" or samples.dtype.itemsize != 4:
            raise TypeError(
                f"{operation}: samples must be numpy.int32, not {samples.dtype}"
                + (" (convert float audio with nolk_audio.from_float)" if samples.dtype.kind == "f" else "")
            )
        if samples.ndim == 1:
            ch = 1 if channels is None else channels
        elif samples.ndim == 2:
            ch = samples.shape[1]
            if channels is not None and operator.index(channels) != ch:
                raise ValueError(f"{operation}: channels={channels} but the array has {ch} columns")
        else:
            raise ValueError(f"{operation}: samples must be 1-D or frames x channels, not {samples.ndim}-D")
        ch = _u32(ch, "channel count", operation)
        array = np.ascontiguousarray(samples, dtype="<i4")
        if array.nbytes == 0:
            return None, _EMPTY_ADDRESS, 0, ch
        return array, array.ctypes.data, array.nbytes, ch
    ch = _u32(1 if channels is None else channels, "channel count", operation)
    keep, address, length = _buffer(samples, operation)
    return keep, address, length, ch


# ---- output ----


class _Out:
    """The out-parameters of one call; the buffer goes back to the library once read."""

    def __init__(self):
        self.ptr = ctypes.c_void_p()
        self.len = ctypes.c_size_t()

    def args(self):
        return ctypes.byref(self.ptr), ctypes.byref(self.len)

    def take_bytes(self):
        try:
            return ctypes.string_at(self.ptr.value, self.len.value) if self.len.value else b""
        finally:
            _lib.nolk_audio_free(self.ptr.value, self.len.value)

    def free(self):
        _lib.nolk_audio_free(self.ptr.value, self.len.value)


def _check(status, operation, text=None):
    if status != 0:
        raise NolkAudioError(status, operation, text() if callable(text) else text)


# ---- decoded audio ----


class DecodedAudio(NamedTuple):
    """A decoded WAV file. ``samples`` is ``numpy.int32``, frames x channels, on the library's
    scale (PCM widened to 32 bits, float scaled by 2^31 and clamped); ``bits_per_sample`` is
    what the file declares; ``format`` is ``"pcm"`` or ``"float"``."""

    sample_rate: int
    channels: int
    bits_per_sample: int
    format: str
    samples: np.ndarray

    @property
    def frames(self):
        return self.samples.shape[0]


def _wav_text(data):
    layout = _wav.parse(data)
    return layout if isinstance(layout, str) else None


def decode_wav(data):
    """Decodes a RIFF/WAVE file (PCM 8/16/24/32 bits, IEEE float 32/64 bits) given as bytes.

    Returns a :class:`DecodedAudio`. Any sample rate is accepted here. Raises
    :class:`NolkAudioError` (-2, with the decoder's text) for a file that does not parse, and
    TypeError for input that is not bytes-like.
    """
    keep, address, length = _buffer(data, "decode_wav")
    out = _Out()
    _check(_lib.nolk_audio_decode_wav(address, length, *out.args()), "decode_wav", lambda: _wav_text(data))
    try:
        head = ctypes.string_at(out.ptr.value, _DECODED_HEADER)
        rate, channels, bits, frames, count = struct.unpack(">IHHII", head)
        samples = np.empty((frames, channels), dtype=np.int32)
        if count:
            ctypes.memmove(samples.ctypes.data, out.ptr.value + _DECODED_HEADER, 4 * count)
    finally:
        out.free()
    del keep
    layout = _wav.parse(data)
    fmt = layout.format if isinstance(layout, _wav.Layout) else (_wav.FLOAT if bits == 64 else _wav.PCM)
    return DecodedAudio(rate, channels, bits, fmt, samples)


# ---- signatures ----


class Signature:
    """The signature of some audio: ``frame_count`` analysis frames (4096 samples every 2048),
    ``peaks`` a structured array (fields ``frame`` uint32, ``band`` uint16) in ascending
    (frame, band) order, and ``band_mask``. ``to_bytes()`` gives the signature stream exactly as
    the library wrote it; ``from_bytes()`` reads one back (a stored catalogue entry)."""

    __slots__ = ("_stream", "frame_count", "band_mask", "peaks")

    def __init__(self, stream):
        stream = bytes(stream)
        if len(stream) < _SIGNATURE_HEADER:
            raise NolkAudioError(FAILED, "Signature.from_bytes", "shorter than the 16-byte header")
        frames, count, mask = struct.unpack_from(">IIQ", stream)
        if len(stream) != _SIGNATURE_HEADER + _PEAK * count:
            raise NolkAudioError(
                FAILED, "Signature.from_bytes",
                f"{len(stream)} bytes, but a header counting {count} peaks means {_SIGNATURE_HEADER + _PEAK * count}")
        self._stream = stream
        self.frame_count = frames
        self.band_mask = mask
        self.peaks = np.frombuffer(stream, dtype=_PEAK_STREAM_DTYPE, offset=_SIGNATURE_HEADER).astype(PEAK_DTYPE)

    @classmethod
    def from_bytes(cls, stream):
        """A signature from its stream; NolkAudioError(-2) when the length disagrees with the
        header. The library checks the rest when the signature joins an index."""
        return cls(stream)

    def to_bytes(self):
        return self._stream

    @property
    def peak_count(self):
        return len(self.peaks)

    def __len__(self):
        return len(self.peaks)

    def __eq__(self, other):
        return isinstance(other, Signature) and self._stream == other._stream

    def __hash__(self):
        return hash(self._stream)

    def __reduce__(self):
        return (Signature, (self._stream,))

    def __repr__(self):
        return f"Signature(frame_count={self.frame_count}, peak_count={self.peak_count})"


def signature(samples, channels=None):
    """The signature of 44100 Hz audio.

    ``samples``: a ``numpy.int32`` array, 1-D (mono, or interleaved by frame when ``channels``
    is given) or 2-D frames x channels (``channels``, if given, must equal the column count;
    non-contiguous arrays are copied), or PCM bytes (signed 32-bit little-endian, interleaved;
    ``channels`` defaults to 1). Channels are averaged. Fewer than 4096 frames give a signature
    with no peaks. NolkAudioError -1 for a byte length not a multiple of 4 or a channel count
    outside 1-65535; -2 for a sample count that is not whole frames.
    """
    keep, address, length, ch = _pcm(samples, channels, "signature")
    out = _Out()
    _check(_lib.nolk_audio_signature_pcm(address, length, ch, *out.args()), "signature")
    del keep
    return Signature(out.take_bytes())


def signature_of_wav(data):
    """The signature of a 44100 Hz WAV file given as bytes. NolkAudioError -2 when the file does
    not parse (with the decoder's text) or is at another sample rate."""
    keep, address, length = _buffer(data, "signature_of_wav")
    out = _Out()

    def why():
        layout = _wav.parse(data)
        if isinstance(layout, str):
            return layout
        return f"sample rate {layout.sample_rate} Hz (signatures are made at {SAMPLE_RATE} Hz)"

    _check(_lib.nolk_audio_signature_wav(address, length, *out.args()), "signature_of_wav", why)
    del keep
    return Signature(out.take_bytes())


# ---- voices, float audio ----


def voices(seed, count):
    """``count`` samples of the deterministic synthetic test signal for a 64-bit ``seed``, as a
    1-D ``numpy.int32`` array (mono, 44100 Hz). NolkAudioError -1 when ``seed`` or ``count`` does
    not fit in 64 bits or 4 * count bytes do not fit in memory's address range; MemoryError
    when the output is larger than this machine's memory."""
    seed, count = operator.index(seed), operator.index(count)
    if not 0 <= seed <= _U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"seed {seed} does not fit in 64 bits")
    if not 0 <= count <= _U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"count {count} does not fit in 64 bits")
    if 4 * count > _U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"{count} samples do not fit in size_t bytes")
    # The library ends the process when an allocation fails; refuse what cannot be held.
    if 8 * count > os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"):
        raise MemoryError(f"voices: {count} samples need {8 * count} bytes here, more than this machine has")
    out = _Out()
    _check(_lib.nolk_audio_voices_pcm(seed, count, *out.args()), "voices")
    try:
        samples = np.empty(count, dtype=np.int32)
        if count:
            ctypes.memmove(samples.ctypes.data, out.ptr.value, 4 * count)
    finally:
        out.free()
    return samples


def from_float(samples):
    """Float audio in [-1, 1] (soundfile's and librosa's ``float32``/``float64``, any shape) to
    the library's ``numpy.int32`` scale, sample by sample exactly as the WAV decoder converts
    IEEE float files: ``x`` is clamped to [-1, 1], multiplied by 2^31, rounded half away from
    zero and saturated to the int32 range; NaN becomes 0. So ``signature(from_float(x))`` equals
    the signature of the same samples written as a float WAV file."""
    x = np.asarray(samples)
    if x.dtype.kind != "f":
        raise TypeError(f"from_float: expected a float array, not {x.dtype}")
    x = np.clip(x.astype(np.float64), -1.0, 1.0)
    y = x * 2147483648.0
    y = np.where(y >= 0, y + 0.5, y - 0.5)
    y = np.nan_to_num(y, nan=0.0)
    return np.clip(np.trunc(y), -2147483648.0, 2147483647.0).astype(np.int32)


# ---- matches ----


class Match(NamedTuple):
    """One reference that shared peaks with the query: its ``id`` (order of addition), the best
    ``offset`` in analysis frames (query frame minus reference frame; negative when the excerpt
    starts later in the reference), the ``votes`` there and the reference's ``total_votes``;
    ``name`` when the index knows it (a :class:`Catalogue`)."""

    id: int
    offset: int
    votes: int
    total_votes: int
    name: Optional[str] = None

    @property
    def offset_seconds(self):
        return self.offset * SECONDS_PER_FRAME


class Matches:
    """A ranked match list (votes descending, then id ascending) with the query's frame and peak
    counts, and the verdict: :attr:`confidence` and :attr:`identified`, as the tool decides."""

    __slots__ = ("query_frame_count", "query_peak_count", "matches")

    def __init__(self, query_frame_count, query_peak_count, matches):
        self.query_frame_count = query_frame_count
        self.query_peak_count = query_peak_count
        self.matches = list(matches)

    @classmethod
    def from_bytes(cls, stream, names=None):
        """Reads a match stream; ``names``, if given, maps ids to names."""
        stream = bytes(stream)
        if len(stream) < _MATCH_HEADER:
            raise NolkAudioError(FAILED, "Matches.from_bytes", "shorter than the 12-byte header")
        frames, peaks, count = struct.unpack_from(">III", stream)
        if len(stream) != _MATCH_HEADER + _MATCH_RECORD * count:
            raise NolkAudioError(FAILED, "Matches.from_bytes", "length disagrees with the match count")
        records = np.frombuffer(stream, dtype=_MATCH_STREAM_DTYPE, offset=_MATCH_HEADER)
        ids, offsets = records["id"].tolist(), records["offset"].tolist()
        votes, totals = records["votes"].tolist(), records["total_votes"].tolist()
        return cls(frames, peaks, [
            Match(i, o, v, t, None if names is None else names[i]) for i, o, v, t in zip(ids, offsets, votes, totals)])

    def to_bytes(self):
        """The match stream these records make, as the library writes it."""
        records = np.empty(len(self.matches), dtype=_MATCH_STREAM_DTYPE)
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
        same steps as the tool's, so the same value to the last bits that matter."""
        peaks = self.query_peak_count
        votes = min(match.votes, peaks)
        n, v, p = float(peaks), float(votes), CHANCE_FRACTION
        if peaks == 0 or v <= n * p:
            return 0.0
        ln_choose = 0.0
        for i in range(1, votes + 1):
            ln_choose += math.log(float(peaks - votes + i)) - math.log(float(i))
        total, term = 1.0, 1.0
        odds = p / (1.0 - p)
        k = votes
        while k < peaks and term > 1e-17 * total:
            term *= float(peaks - k) / float(k + 1) * odds
            total += term
            k += 1
        ln_tail = ln_choose + v * math.log(p) + (n - v) * math.log(1.0 - p) + math.log(total)
        return -ln_tail / math.log(10.0)

    def accepted(self, match):
        """Whether this record identifies the query on its own (a recording held twice in the
        catalogue gives two accepted records)."""
        return match.votes >= MINIMUM_VOTES and self.record_confidence(match) >= IDENTIFIED_AT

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

    A context manager; once closed (or after ``with``) every call raises ValueError. Threads may
    call :meth:`match` at once; :meth:`add`, :meth:`add_signature` and :meth:`close` wait for
    running matches and hold the others back, so no call overlaps the library's handle unsafely.
    An index cannot be pickled (it is native memory): ship signatures instead.
    """

    def __init__(self, names=None):
        self._handle = _lib.nolk_audio_index_new()
        self._count = 0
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

    def add(self, samples, channels=None):
        """Adds the signature of 44100 Hz audio (``samples`` as for :func:`signature`) and
        returns its id. A refused add (NolkAudioError) takes no id."""
        keep, address, length, ch = _pcm(samples, channels, "Index.add")
        self._enter(True)
        try:
            _check(_lib.nolk_audio_index_add(self._handle, address, length, ch), "Index.add")
            self._count += 1
            return self._count - 1
        finally:
            self._leave(True)
            del keep

    def add_signature(self, sig):
        """Adds a stored signature (a :class:`Signature` or its stream as bytes) exactly as if
        its audio had been added, and returns its id. NolkAudioError -2, with nothing added, for
        bytes the library could not have written."""
        stream = sig.to_bytes() if isinstance(sig, Signature) else sig
        keep, address, length = _buffer(stream, "Index.add_signature")
        self._enter(True)
        try:
            _check(_lib.nolk_audio_index_add_signature(self._handle, address, length), "Index.add_signature")
            self._count += 1
            return self._count - 1
        finally:
            self._leave(True)
            del keep

    def match_bytes(self, samples, channels=None):
        """The match stream of the query, as the library writes it (see :meth:`match`)."""
        keep, address, length, ch = _pcm(samples, channels, "Index.match")
        out = _Out()
        self._enter(False)
        try:
            _check(_lib.nolk_audio_match(self._handle, address, length, ch, *out.args()), "Index.match")
        finally:
            self._leave(False)
            del keep
        return out.take_bytes()

    def match_signature_bytes(self, sig):
        """The match stream of a stored query signature (a :class:`Signature` or its stream as
        bytes): exactly what :meth:`match_bytes` gives for the audio it was computed from.
        NolkAudioError -2 for bytes the library could not have written."""
        stream = sig.to_bytes() if isinstance(sig, Signature) else sig
        keep, address, length = _buffer(stream, "Index.match_signature")
        out = _Out()
        self._enter(False)
        try:
            _check(_lib.nolk_audio_match_signature(self._handle, address, length, *out.args()),
                   "Index.match_signature")
        finally:
            self._leave(False)
            del keep
        return out.take_bytes()

    def match_signature(self, sig):
        """As :meth:`match`, for a query analysed once beforehand: its :class:`Signature` (or
        stream). One analysis then serves several indexes, such as the shards of a catalogue."""
        return Matches.from_bytes(self.match_signature_bytes(sig), self.names)

    def match(self, samples, channels=None):
        """Matches 44100 Hz audio (``samples`` as for :func:`signature`) against every reference
        and returns the ranked :class:`Matches`: every reference that shared a peak band with
        the query, by votes descending, then id ascending."""
        return Matches.from_bytes(self.match_bytes(samples, channels), self.names)

    def match_at_speeds(self, samples, tolerance, channels=None):
        """As :meth:`match`, also for a query played up to ``tolerance`` percent fast or slow:
        see :func:`nolk_audio.match_at_speeds`."""
        from .speed import match_at_speeds

        return match_at_speeds(self, samples, tolerance, channels)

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
            _lib.nolk_audio_index_free(handle)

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
            _lib.nolk_audio_index_free(handle)

    def __reduce__(self):
        raise TypeError("an Index holds native memory and cannot be pickled; send its signatures")

    def __repr__(self):
        return f"Index({'closed' if self.closed else f'{self._count} references'})"


from .catalogue import Catalogue  # noqa: E402  (it builds on Index)
from .timeline import Segment, timeline  # noqa: E402  (it builds on Index and Matches)
from .speed import SpeedMatch, SpeedMatches, identified_at, match_at_speeds, speed_factors, stretch  # noqa: E402
