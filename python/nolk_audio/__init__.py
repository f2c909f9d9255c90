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

from ._ffi import BAD_ARGUMENT, ENVIRONMENT_VARIABLE, FAILED, NolkAudioError
from ._ffi import path as library_path
from .signatures import (FRAME_LENGTH, HOP, MAX_BAND, PEAK_DTYPE, SAMPLE_RATE, SECONDS_PER_FRAME, DecodedAudio,
                         FineSignature, Signature, decode_wav, fine_signature, fine_signature_of_wav, from_float, signature,
                         signature_of_wav, voices)
from .search import SearchInfo, SearchReason, search_from
from .verdict import CHANCE_FRACTION, IDENTIFIED_AT, LOCAL_AT, MINIMUM_VOTES, identified_at, local_at, local_score
from .index import Index, Match, Matches
from .speed import SpeedMatch, SpeedMatches, match_at_speeds
from .catalogue import Catalogue
from .timeline import Segment, Timeline, timeline

__all__ = [
    "NolkAudioError", "DecodedAudio", "Signature", "FineSignature", "SearchInfo", "SearchReason", "Match", "Matches",
    "Index", "Catalogue", "Segment", "Timeline",
    "timeline", "SpeedMatch", "SpeedMatches", "match_at_speeds", "identified_at", "local_at", "local_score",
    "decode_wav", "signature", "signature_of_wav", "fine_signature", "fine_signature_of_wav", "search_from", "voices",
    "from_float",
    "SAMPLE_RATE", "FRAME_LENGTH", "HOP", "MAX_BAND", "SECONDS_PER_FRAME",
    "CHANCE_FRACTION", "IDENTIFIED_AT", "LOCAL_AT", "MINIMUM_VOTES", "BAD_ARGUMENT", "FAILED", "library_path",
    "ENVIRONMENT_VARIABLE",
]

__version__ = "0.1.0"
