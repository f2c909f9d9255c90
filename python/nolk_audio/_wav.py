"""The WAV decoder's own account of a file: its format and, for a file it refuses, the reason.

The shared object reports a refused file only as status -2 (no text crosses the C interface);
this walk repeats the decoder's header checks in the same order so that an error can say what
the command-line tool says ("truncated: riff header", "bad value: zero channels", ...). The
library's status stays the authority: the tests hold this walk to the library's verdict on
every golden WAV case.
"""

import struct

PCM = "pcm"
FLOAT = "float"


class Layout:
    __slots__ = ("format", "channels", "sample_rate", "bits_per_sample")

    def __init__(self, fmt, channels, sample_rate, bits):
        self.format, self.channels, self.sample_rate, self.bits_per_sample = fmt, channels, sample_rate, bits


def _fmt(payload):
    if len(payload) < 16:
        return "truncated: fmt chunk"
    tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", payload)
    if tag not in (1, 3):
        return "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"
    if bits not in ((32, 64) if tag == 3 else (8, 16, 24, 32)):
        return "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"
    if channels == 0:
        return "bad value: zero channels"
    if rate == 0:
        return "bad value: zero sample rate"
    if channels * (bits // 8) != align:
        return "bad value: block_align differs from channels * bits_per_sample / 8"
    return Layout(FLOAT if tag == 3 else PCM, channels, rate, bits)


def parse(data):
    """A Layout for a file the decoder reads, or the decoder's text for one it refuses."""
    b = memoryview(data)
    b = b.cast("B") if b.c_contiguous else memoryview(b.tobytes())
    n = len(b)
    if n < 12:
        return "truncated: riff header"
    if b[0:4] != b"RIFF":
        return "invalid magic: riff signature"
    if b[8:12] != b"WAVE":
        return "invalid magic: wave form type"
    if n < 20:
        return "bad value: missing fmt chunk"
    layout = None
    have_data = False
    p = 12
    while True:
        (size,) = struct.unpack_from("<I", b, p + 4)
        if size > n - (p + 8):
            return "truncated: riff chunk payload"
        chunk = b[p : p + 4]
        if chunk == b"data":
            have_data = True
        elif chunk == b"fmt " and layout is None:
            layout = _fmt(b[p + 8 : p + 8 + size])
            if isinstance(layout, str):
                return layout
        if layout is not None and have_data:
            return layout
        nxt = p + 8 + size + (size & 1)
        if nxt + 8 > n:
            return "bad value: missing data chunk" if layout is not None else "bad value: missing fmt chunk"
        p = nxt
