"""Decoding WAV files, signatures (spectral peaks) of audio and their streams, the synthetic test
signal, and float audio on the library's scale. Signatures and matching assume 44100 Hz.
"""

import ctypes
import operator
import os
import struct
from typing import NamedTuple

import numpy as np

from ._ffi import (BAD_ARGUMENT, BIN, BINS_HEADER, DECODED_HEADER, FAILED, PEAK, PEAK_STREAM_DTYPE, SIGNATURE_HEADER,
                   U64_MAX, NolkAudioError, Out, buffer, check, lib, pcm)

SAMPLE_RATE = 44100
FRAME_LENGTH = 4096
HOP = 2048
MAX_BAND = 58
#: Seconds per analysis frame of offset.
SECONDS_PER_FRAME = HOP / SAMPLE_RATE

#: Structured dtype of :attr:`Signature.peaks`.
PEAK_DTYPE = np.dtype([("frame", np.uint32), ("band", np.uint16)])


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


def _refusal(address, length):
    """The decoder's reason for refusing the file at ``address``, or None when it decodes."""
    text = lib.nolk_audio_wav_refusal(address, length)
    return None if text is None else text.decode()


def _format(data):
    """(format tag, sample rate) of the first fmt chunk of a file the decoder accepted, which
    the decoded stream does not carry (a 32-bit file may be PCM or float)."""
    b = memoryview(data)
    b = b.cast("B") if b.c_contiguous else memoryview(b.tobytes())
    p = 12
    while p + 16 <= len(b):
        (size,) = struct.unpack_from("<I", b, p + 4)
        if b[p:p + 4] == b"fmt ":
            tag, _, rate = struct.unpack_from("<HHI", b, p + 8)
            return tag, rate
        p += 8 + size + (size & 1)
    return None, None


def _wav_refusal(data, address, length):
    """Why a signature of the WAV file was refused: the decoder's reason, or its sample rate."""
    text = _refusal(address, length)
    if text is not None:
        return text
    return f"sample rate {_format(data)[1]} Hz (signatures are made at {SAMPLE_RATE} Hz)"


def decode_wav(data):
    """Decodes a RIFF/WAVE file (PCM 8/16/24/32 bits, IEEE float 32/64 bits) given as bytes.

    Returns a :class:`DecodedAudio`. Any sample rate is accepted here. Raises
    :class:`NolkAudioError` (-2, with the decoder's text) for a file that does not parse, and
    TypeError for input that is not bytes-like.
    """
    keep, address, length = buffer(data, "decode_wav")
    out = Out()
    check(lib.nolk_audio_decode_wav(address, length, *out.args()), "decode_wav", lambda: _refusal(address, length))
    try:
        head = ctypes.string_at(out.ptr.value, DECODED_HEADER)
        rate, channels, bits, frames, count = struct.unpack(">IHHII", head)
        samples = np.empty((frames, channels), dtype=np.int32)
        if count:
            ctypes.memmove(samples.ctypes.data, out.ptr.value + DECODED_HEADER, 4 * count)
    finally:
        out.free()
    del keep
    fmt = "float" if bits == 64 or (bits == 32 and _format(data)[0] == 3) else "pcm"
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
        if len(stream) < SIGNATURE_HEADER:
            raise NolkAudioError(FAILED, "Signature.from_bytes", "shorter than the 16-byte header")
        frames, count, mask = struct.unpack_from(">IIQ", stream)
        if len(stream) != SIGNATURE_HEADER + PEAK * count:
            raise NolkAudioError(
                FAILED, "Signature.from_bytes",
                f"{len(stream)} bytes, but a header counting {count} peaks means {SIGNATURE_HEADER + PEAK * count}")
        self._stream = stream
        self.frame_count = frames
        self.band_mask = mask
        self.peaks = np.frombuffer(stream, dtype=PEAK_STREAM_DTYPE, offset=SIGNATURE_HEADER).astype(PEAK_DTYPE)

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
    keep, address, length, ch = pcm(samples, channels, "signature")
    out = Out()
    check(lib.nolk_audio_signature_pcm(address, length, ch, *out.args()), "signature")
    del keep
    return Signature(out.take_bytes())


def signature_of_wav(data):
    """The signature of a 44100 Hz WAV file given as bytes. NolkAudioError -2 when the file does
    not parse (with the decoder's text) or is at another sample rate."""
    keep, address, length = buffer(data, "signature_of_wav")
    out = Out()
    check(lib.nolk_audio_signature_wav(address, length, *out.args()), "signature_of_wav",
          lambda: _wav_refusal(data, address, length))
    del keep
    return Signature(out.take_bytes())


# ---- fine signatures: the signature and the bins of its peaks ----


class FineSignature(NamedTuple):
    """A :class:`Signature` and the bins stream of its peaks, from one analysis: what an index
    needs to find the reference through its candidate index (:meth:`Index.add_fine_signature`)
    and what a stored query needs to be searched that way (:meth:`Index.match_signature`).
    ``bins`` is the stream as the library wrote it: u32 big-endian peak count, then one u16
    big-endian FFT bin per peak in the signature's order (bin // 8 is the peak's band)."""

    signature: Signature
    bins: bytes

    @classmethod
    def from_bytes(cls, signature_stream, bins_stream):
        """The pair from the two stored streams; NolkAudioError -2 when a length disagrees with
        its header or the peak counts differ. The library checks the rest when it takes them."""
        sig = Signature(signature_stream)
        bins = bytes(bins_stream)
        if len(bins) < BINS_HEADER:
            raise NolkAudioError(FAILED, "FineSignature.from_bytes", "bins shorter than the 4-byte header")
        (count,) = struct.unpack_from(">I", bins)
        if len(bins) != BINS_HEADER + BIN * count or count != sig.peak_count:
            raise NolkAudioError(FAILED, "FineSignature.from_bytes",
                                 f"{len(bins)} bytes of bins counting {count} peaks for a signature of {sig.peak_count}")
        return cls(sig, bins)

    @property
    def bin_array(self):
        """The bins as ``numpy.uint16``, one per peak of :attr:`signature`."""
        return np.frombuffer(self.bins, dtype=">u2", offset=BINS_HEADER).astype(np.uint16)

    def __repr__(self):
        return f"FineSignature(frame_count={self.signature.frame_count}, peak_count={self.signature.peak_count})"


def _fine(sig_out, bins_out):
    try:
        sig = sig_out.take_bytes()
    finally:
        bins = bins_out.take_bytes()
    return FineSignature(Signature(sig), bins)


def fine_signature(samples, channels=None):
    """The :class:`FineSignature` of 44100 Hz audio (``samples`` as for :func:`signature`): its
    signature is the one :func:`signature` gives, byte for byte. Refusals as for
    :func:`signature`."""
    keep, address, length, ch = pcm(samples, channels, "fine_signature")
    sig_out, bins_out = Out(), Out()
    check(lib.nolk_audio_fine_signature_pcm(address, length, ch, *sig_out.args(), *bins_out.args()), "fine_signature")
    del keep
    return _fine(sig_out, bins_out)


def fine_signature_of_wav(data):
    """The :class:`FineSignature` of a 44100 Hz WAV file given as bytes; refusals as for
    :func:`signature_of_wav`."""
    keep, address, length = buffer(data, "fine_signature_of_wav")
    sig_out, bins_out = Out(), Out()
    check(lib.nolk_audio_fine_signature_wav(address, length, *sig_out.args(), *bins_out.args()),
          "fine_signature_of_wav", lambda: _wav_refusal(data, address, length))
    del keep
    return _fine(sig_out, bins_out)


# ---- voices, float audio ----


def voices(seed, count):
    """``count`` samples of the deterministic synthetic test signal for a 64-bit ``seed``, as a
    1-D ``numpy.int32`` array (mono, 44100 Hz). NolkAudioError -1 when ``seed`` or ``count`` does
    not fit in 64 bits or 4 * count bytes do not fit in memory's address range; MemoryError
    when the output is larger than this machine's memory."""
    seed, count = operator.index(seed), operator.index(count)
    if not 0 <= seed <= U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"seed {seed} does not fit in 64 bits")
    if not 0 <= count <= U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"count {count} does not fit in 64 bits")
    if 4 * count > U64_MAX:
        raise NolkAudioError(BAD_ARGUMENT, "voices", f"{count} samples do not fit in size_t bytes")
    # The library ends the process when an allocation fails; refuse what cannot be held.
    if 8 * count > os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"):
        raise MemoryError(f"voices: {count} samples need {8 * count} bytes here, more than this machine has")
    out = Out()
    check(lib.nolk_audio_voices_pcm(seed, count, *out.args()), "voices")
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
