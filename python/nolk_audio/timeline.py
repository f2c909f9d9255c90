"""What plays when: the catalogue recordings heard in a long recording, as segments.

The same rules as ``nolk-audio monitor`` and the server's ``POST /v1/timeline``, and the same
numbers for the same audio: the recording is analysed once; windows of ``window`` seconds every
``hop`` seconds are matched against the catalogue, each with the verdict of :class:`Matches`;
consecutive windows of one reference whose positions agree within a frame (or that are heard at
the position the segment has reached far beyond chance) make one segment, which ends where the reference
changes, the position jumps or a window is not identified. A window's signature is put together
from the recording's peaks, its first and last 4 frames analysed again from 8 frames at each
edge: byte for byte the signature of the window's own samples.
"""

import math
import struct
import types
from typing import List, NamedTuple, Optional

import numpy as np

from ._ffi import pcm
from .index import Matches
from .signatures import FRAME_LENGTH, HOP, SECONDS_PER_FRAME, Signature, signature
from .verdict import MINIMUM_VOTES

_EDGE, _PIECE = 4, 8
#: The share of the best position's heard peaks at which a window still continues the open
#: segment's position.
REPEAT_SHARE = 0.8
#: The confidence at which a window that is not identified may open a segment with the next (as
#: may one heard at its best position far beyond the positions beside it).
CANDIDATE_AT = 2.0


class Segment(NamedTuple):
    """Seconds of the recording; ``reference`` is None for a stretch of unknown audio, else its
    name, ``position`` where in it the segment starts (seconds), ``confidence`` the best of its
    windows and ``windows`` how many were matched."""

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


def _interleaved(samples, channels):
    """The samples as one interleaved little-endian int32 array, and the channel count, taken
    as every other call takes them."""
    keep, _, length, ch = pcm(samples, channels, "timeline")
    if keep is None:
        return np.zeros(0, dtype="<i4"), ch
    if length % 4:
        signature(samples, channels)  # raises the library's own status for it
    return keep.reshape(-1).view("<i4"), ch


def _stream(frame_count, frames, bands):
    """The signature stream of peaks (ascending), with the band mask the library gives them."""
    mask = 0
    previous = None
    for f, b in zip(frames, bands):
        if f != previous:
            mask |= 1 << (int(b) % 64)
            previous = f
    body = np.empty(len(frames), dtype=[("frame", ">u4"), ("band", ">u2")])
    body["frame"], body["band"] = frames, bands
    return struct.pack(">IIQ", frame_count, len(frames), mask) + body.tobytes()


def _keys(stream):
    sig = Signature.from_bytes(stream)
    return np.sort(sig.peaks["frame"].astype(np.int64) * 64 + sig.peaks["band"].astype(np.int64))


def _heard(frames, bands, start, keys, anchor, frame_count):
    """Per window frame: peaks, and those heard in the reference at ``anchor`` (within a frame)."""
    r = start + frames.astype(np.int64) - anchor
    hit = np.zeros(len(frames), dtype=bool)
    for d in (-1, 0, 1):
        k = (r + d) * 64 + bands
        at = np.searchsorted(keys, k)
        found = (at < len(keys)) & (keys[np.minimum(at, len(keys) - 1)] == k) & (r + d >= 0)
        hit |= found
    peaks = np.bincount(frames, minlength=frame_count).astype(float)
    heard = np.bincount(frames, weights=hit.astype(float), minlength=frame_count)
    return peaks, heard, int(hit.sum())


def _span(frames, bands, start, keys, anchor, frame_count):
    if len(frames) == 0:
        return start, start + frame_count
    peaks, heard, total = _heard(frames, bands, start, keys, anchor, frame_count)
    half_rate = 0.5 * total / len(frames)
    lo, hi = 0, frame_count
    s = best = 0.0
    for f in range(frame_count - 1, -1, -1):
        s += heard[f] - half_rate * peaks[f]
        if s >= best:
            best, lo = s, f
    s = best = 0.0
    for e in range(lo, frame_count):
        s += heard[e] - half_rate * peaks[e]
        if s > best:
            best, hi = s, e + 1
    return start + lo, start + hi


_BESIDE = (-311, -131, -57, -23, 23, 57, 131, 311)


def _heard_count(frames, bands, start, keys, anchor, frame_count, after):
    """The window's peaks heard at ``anchor``; only those of recording frames ``after`` and later."""
    _, heard, total = _heard(frames, bands, start, keys, anchor, frame_count)
    return total if after <= start else int(heard[after - start:].sum())


def _continued(frames, bands, start, keys, anchor, frame_count, after=0):
    """Whether the window is heard at ``anchor`` far beyond the positions beside it (counting
    only its peaks of recording frames ``after`` and later)."""
    h = float(_heard_count(frames, bands, start, keys, anchor, frame_count, after))
    if h < MINIMUM_VOTES:
        return False
    m = 0.0
    for d in _BESIDE:
        m += float(_heard_count(frames, bands, start, keys, anchor + d, frame_count, after))
    m /= float(len(_BESIDE))
    return h > m + 5.0 * math.sqrt(m + 1.0)


def timeline(catalogue, samples, channels=None, window=10.0, hop=5.0, min_gap=5.0) -> List[Segment]:
    """The segments of 44100 Hz audio (``samples`` as for :func:`nolk_audio.signature`) against a
    :class:`~nolk_audio.Catalogue`, in order; stretches of unknown audio of at least
    ``min_gap`` seconds between them. ``window`` and ``hop`` in seconds (hop not above window)."""
    if not 0 < hop <= window:
        raise ValueError("timeline: hop must be above 0 and not longer than window")
    flat, ch = _interleaved(samples, channels)
    whole = signature(flat, ch)
    total = whole.frame_count
    plan_w, plan_h, gap = _frames(window), _frames(hop), int(math.floor(min_gap / SECONDS_PER_FRAME + 0.5))
    ref_frames = [struct.unpack_from(">I", s)[0] for s in catalogue.signatures]
    keys = {}
    out = []
    state = {"open": None, "decided": 0, "candidate": None}

    def seconds(frames):
        return float(frames) * SECONDS_PER_FRAME

    def emit(seg):
        if seg["known"]:
            out.append(Segment(seconds(seg["start"]), seconds(seg["end"]), catalogue.names[seg["ref"]],
                               (float(seg["start"]) - float(seg["anchor"])) * SECONDS_PER_FRAME, seg["confidence"],
                               seg["windows"]))
        else:
            out.append(Segment(seconds(seg["start"]), seconds(seg["end"]), None))

    def close():
        if state["open"] is not None:
            emit(state["open"])
            state["decided"] = state["open"]["end"]
            state["open"] = None

    def emit_gap(until):
        if until > state["decided"] and until - state["decided"] >= max(gap, 1):
            emit({"known": False, "start": state["decided"], "end": until})
        state["decided"] = max(state["decided"], until)

    def piece(first, end):
        lo = first * HOP * ch
        hi = ((end - 1) * HOP + FRAME_LENGTH) * ch
        return signature(flat[lo:hi], ch)

    def window_stream(start, frames):
        if frames <= 2 * _PIECE:
            return piece(start, start + frames).to_bytes()
        end = start + frames
        left = piece(start, start + _PIECE).peaks
        left = left[left["frame"] < _EDGE]
        p = whole.peaks
        inner = p[(p["frame"] >= start + _EDGE) & (p["frame"] < end - _EDGE)]
        right = piece(end - _PIECE, end).peaks
        right = right[right["frame"] >= _PIECE - _EDGE]
        fr = np.concatenate([left["frame"].astype(np.int64), inner["frame"].astype(np.int64) - start,
                             right["frame"].astype(np.int64) + (frames - _PIECE)])
        bd = np.concatenate([left["band"], inner["band"], right["band"]]).astype(np.int64)
        return _stream(frames, fr, bd)

    def clip(v, lo, hi):
        return min(max(v, lo), hi)

    def _keys_of(ref):
        if ref not in keys:
            keys[ref] = _keys(catalogue.signatures[ref])
        return keys[ref]

    def extend(ref, anchor, confidence, start, frames, heard_from, heard_to):
        op = state["open"]
        end = min(clip(anchor + ref_frames[ref], start, start + frames), max(heard_to, start))
        if op is not None and op["ref"] == ref and abs(op["anchor"] - anchor) <= 1:
            op["end"] = max(op["end"], end)
            op["confidence"] = max(op["confidence"], confidence)
            op["windows"] += 1
        else:
            close()
            s = max(state["decided"], clip(anchor, start, start + frames), heard_from)
            emit_gap(s)
            state["open"] = {"known": True, "ref": ref, "anchor": anchor, "confidence": confidence, "windows": 1,
                             "start": s, "end": max(s, end)}

    def heard_at(ref, anchor, m, wf, wb, start, frames):
        heard = _heard(wf, wb, start, _keys_of(ref), anchor, frames)[2]
        confidence = m.record_confidence(types.SimpleNamespace(votes=heard))
        return (ref, anchor, confidence) + _span(wf, wb, start, keys[ref], anchor, frames)

    k = 0
    while k * plan_h < total:
        start = k * plan_h
        frames = min(plan_w, total - start)
        stream = window_stream(start, frames)
        m = Matches.from_bytes(catalogue.index.match_signature_bytes(stream))
        sig = Signature.from_bytes(stream)
        wf, wb = sig.peaks["frame"].astype(np.int64), sig.peaks["band"].astype(np.int64)
        op = state["open"]
        w = None  # (ref, anchor, confidence, heard from, heard to) when the window is identified
        if not m.identified:
            if op is not None and _continued(wf, wb, start, _keys_of(op["ref"]), op["anchor"], frames):
                # Heard where the open segment has reached: it goes on.
                w = heard_at(op["ref"], op["anchor"], m, wf, wb, start, frames)
        else:
            best = m.best
            ref, anchor = best.id, start + best.offset
            _keys_of(ref)
            if op is not None and op["ref"] == ref and abs(op["anchor"] - anchor) > 1:
                new = _heard(wf, wb, start, keys[ref], anchor, frames)[2]
                old = _heard(wf, wb, start, keys[ref], op["anchor"], frames)[2]
                if REPEAT_SHARE * float(new) <= float(old) or _continued(wf, wb, start, keys[ref], op["anchor"], frames):
                    anchor = op["anchor"]
            w = (ref, anchor, m.confidence) + _span(wf, wb, start, keys[ref], anchor, frames)
        # A candidate (the last window, not identified, its best record standing out) opens a
        # segment with this window when this one is heard at the same position, judged on its
        # peaks after the candidate's window.
        cand = state["candidate"]
        if op is None and cand is not None:
            if w is not None:
                agrees = w[0] == cand[0] and abs(w[1] - cand[1]) <= 1
            else:
                agrees = _continued(wf, wb, start, _keys_of(cand[0]), cand[1], frames, cand[3] + cand[4])
            if agrees:
                extend(*cand)
                if w is None:
                    w = heard_at(cand[0], cand[1], m, wf, wb, start, frames)
        state["candidate"] = None
        if w is None and len(m) and m.best.votes >= MINIMUM_VOTES and (
                m.confidence >= CANDIDATE_AT or
                _continued(wf, wb, start, _keys_of(m.best.id), start + m.best.offset, frames)):
            ref, anchor = m.best.id, start + m.best.offset
            hf, ht = _span(wf, wb, start, _keys_of(ref), anchor, frames)
            state["candidate"] = (ref, anchor, m.confidence, start, frames, hf, ht)
        if w is None:
            close()
        else:
            extend(w[0], w[1], w[2], start, frames, w[3], w[4])
        if start + plan_w >= total:
            break
        k += 1
    close()
    emit_gap(total)
    return out


__all__ = ["Segment", "timeline", "REPEAT_SHARE", "CANDIDATE_AT"]
