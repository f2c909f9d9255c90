"""What plays when: the references heard in a long recording, as segments, by the library's
engine (the same rules and numbers as ``nolk-audio monitor`` and the server's
``POST /v1/timeline``, which ask the same functions).

The recording is analysed once, as it arrives; windows of ``window`` seconds every ``hop``
seconds are matched against the index, each with the verdict of :class:`~nolk_audio.Matches`;
consecutive windows of one reference whose positions agree within a frame (or that are heard at
the position the segment has reached far beyond chance) make one segment, which ends where the
reference changes, the position jumps or a window is not identified. :class:`Timeline` takes
the recording block by block and gives each segment as soon as it is decided; :func:`timeline`
runs it over samples held in memory.
"""

import ctypes
import math
import struct
import threading
from typing import List, NamedTuple, Optional

from ._ffi import (SEARCH_EXHAUSTIVE, SEGMENT_FIELDS, SEGMENTS_HEADER, SEGMENTS_HEADER_FORMAT, FAILED, NolkAudioError, Out, check, lib, pcm,
                   records, u32)
from .signatures import SECONDS_PER_FRAME, signature


class Segment(NamedTuple):
    """Seconds of the recording; ``reference`` is None for a stretch of unknown audio, else its
    name (its id, for an index without names), ``position`` where in it the segment starts
    (seconds), ``confidence`` the best of its windows and ``windows`` how many were matched."""

    start: float
    end: float
    reference: Optional[str]
    position: Optional[float] = None
    confidence: Optional[float] = None
    windows: int = 0

    def to_json(self):
        """The object ``monitor --json`` prints for it."""
        if self.reference is None:
            return {"start": self.start, "end": self.end, "reference": None}
        return {"start": self.start, "end": self.end, "reference": self.reference, "from": self.position,
                "confidence": self.confidence, "windows": self.windows}


def _frames(seconds):
    return max(1, int(math.floor(seconds / SECONDS_PER_FRAME + 0.5)))


def _segments(stream, names, operation):
    """The segments of a segment stream, named; NolkAudioError when the library stopped."""
    if len(stream) < SEGMENTS_HEADER:
        raise NolkAudioError(FAILED, operation, "shorter than the segment header")
    _, header_size, record_size, status, _, _, _, count = struct.unpack_from(SEGMENTS_HEADER_FORMAT, stream)
    if header_size < SEGMENTS_HEADER or len(stream) != header_size + record_size * count:
        raise NolkAudioError(FAILED, operation, "length disagrees with the segment count")
    check(status, operation)
    out = []
    for known, ref, start, end, anchor, confidence, windows in records(
            stream, SEGMENT_FIELDS, header_size, record_size, count).tolist():
        if known:
            out.append(Segment(float(start) * SECONDS_PER_FRAME, float(end) * SECONDS_PER_FRAME,
                               ref if names is None else names[ref], (float(start) - float(anchor)) * SECONDS_PER_FRAME,
                               confidence, windows))
        else:
            out.append(Segment(float(start) * SECONDS_PER_FRAME, float(end) * SECONDS_PER_FRAME, None))
    return out


class Timeline:
    """The segments of a recording fed block by block: :meth:`feed` takes the next samples (as
    for :func:`nolk_audio.signature`, of the timeline's ``channels``; a block may end inside a
    sample frame) and returns the segments decided so far, often none; :meth:`finish` ends the
    recording and returns the rest. ``index`` is an :class:`~nolk_audio.Index` or a
    :class:`~nolk_audio.Catalogue`; it must not take references while the timeline runs.
    ``window`` and ``hop`` in seconds (hop not above window); stretches of unknown audio of at
    least ``min_gap`` seconds between segments. The windows of a catalogue large enough for the
    candidate index are searched through it, as :meth:`~nolk_audio.Index.match` searches;
    ``exhaustive=True`` votes every reference in every window. A context manager; memory stays
    bounded however long the recording."""

    def __init__(self, index, channels=1, window=10.0, hop=5.0, min_gap=5.0, *, exhaustive=False):
        if not 0 < hop <= window:
            raise ValueError("timeline: hop must be above 0 and not longer than window")
        self._index = getattr(index, "index", index)  # a Catalogue's
        self.names = self._index.names
        self.channels = u32(channels, "channel count", "Timeline")
        self._references = len(self._index)
        self._handle = None
        self._lock = threading.Lock()  # one call at a time on the native timeline
        self.finished = False
        handle = ctypes.c_void_p()
        gap = int(math.floor(min_gap / SECONDS_PER_FRAME + 0.5))
        with self._index.reading() as builder:
            check(lib.nolk_audio_timeline_new(builder, self.channels, _frames(window), _frames(hop), max(gap, 0),
                                              ctypes.byref(handle)), "Timeline")
        self._handle = handle
        check(lib.nolk_audio_timeline_search(handle, SEARCH_EXHAUSTIVE if exhaustive else 0), "Timeline")

    def _call(self, operation, *args):
        with self._lock:
            return self._call_locked(operation, *args)

    def _call_locked(self, operation, *args):
        if self._handle is None:
            raise ValueError("the timeline is closed")
        if self.finished:
            raise ValueError("the timeline is finished")
        out = Out()
        with self._index.reading():
            if len(self._index) != self._references:
                raise ValueError("the index took references while the timeline ran")
            if operation == "Timeline.finish":
                self.finished = True
                status = lib.nolk_audio_timeline_finish(self._handle, *out.args())
            else:
                status = lib.nolk_audio_timeline_feed(self._handle, *args, *out.args())
            check(status, operation)
        return _segments(out.take_bytes(), self.names, operation)

    def feed(self, samples) -> List[Segment]:
        keep, address, length, _ = pcm(samples, self.channels, "Timeline.feed")
        try:
            return self._call("Timeline.feed", address, length)
        finally:
            del keep

    def finish(self) -> List[Segment]:
        return self._call("Timeline.finish")

    def close(self):
        """Releases the native timeline; a second close does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            lib.nolk_audio_timeline_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


#: Sample frames given to the engine at once by :func:`timeline`.
_BLOCK_FRAMES = 1 << 20


def timeline(catalogue, samples, channels=None, window=10.0, hop=5.0, min_gap=5.0, *, exhaustive=False) -> List[Segment]:
    """The segments of 44100 Hz audio (``samples`` as for :func:`nolk_audio.signature`) against a
    :class:`~nolk_audio.Catalogue` (or an :class:`~nolk_audio.Index`), in order; stretches of
    unknown audio of at least ``min_gap`` seconds between them. ``window`` and ``hop`` in seconds
    (hop not above window); ``exhaustive`` as for :class:`Timeline`."""
    if not 0 < hop <= window:
        raise ValueError("timeline: hop must be above 0 and not longer than window")
    keep, address, length, ch = pcm(samples, channels, "timeline")
    if length % (4 * ch):
        signature(samples, channels)  # raises the library's own status for it
    out = []
    with Timeline(catalogue, ch, window, hop, min_gap, exhaustive=exhaustive) as t:
        block = _BLOCK_FRAMES * 4 * ch
        for at in range(0, length, block):
            out += t.feed((ctypes.c_char * min(block, length - at)).from_address(address + at))
        out += t.finish()
    del keep
    return out


__all__ = ["Segment", "Timeline", "timeline"]
