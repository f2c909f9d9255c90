"""Loading the shared object, declaring its exports for ctypes, and what every call across the
C interface shares: the status codes and :class:`NolkAudioError`, the stream layouts, and the
marshalling of inputs (bytes-like objects and int32 samples) and outputs (library buffers).

Search order (the first that loads wins):

1. the path in the environment variable ``NOLK_AUDIO_LIBRARY`` (when it is set, nothing else
   is tried, so a wrong path is an error rather than a silent fallback);
2. ``libnolk_audio.so*`` next to this module (a copy installed with the package);
3. ``ctypes.util.find_library("nolk_audio")``, then ``libnolk_audio.so.0`` through the dynamic
   loader's own search (``LD_LIBRARY_PATH``, ``ld.so.cache``).

ctypes drops the GIL for the duration of every foreign call, so calls on separate threads run
in parallel.
"""

import ctypes
import ctypes.util
import operator
import os
import pathlib

import numpy as np

ENVIRONMENT_VARIABLE = "NOLK_AUDIO_LIBRARY"

BAD_ARGUMENT = -1
FAILED = -2

# Stream layouts (include/nolk_audio.h): header sizes, record sizes, big-endian fields.
DECODED_HEADER = 16
SIGNATURE_HEADER = 16
PEAK = 6
MATCH_HEADER = 12
MATCH_RECORD = 20
BINS_HEADER = 4
BIN = 2

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1

PEAK_STREAM_DTYPE = np.dtype([("frame", ">u4"), ("band", ">u2")])
MATCH_STREAM_DTYPE = np.dtype([("id", ">u4"), ("offset", ">i8"), ("votes", ">u4"), ("total_votes", ">u4")])

# The engine's streams (include/nolk_audio_engine.h): the sizes of the versions read here; a
# reader steps by the sizes a stream gives, as later versions may append fields.
IDENTIFY_VERSION = 2
IDENTIFY_HEADER = 56
IDENTIFY_RECORD = 52
SEGMENTS_HEADER = 40
SEGMENTS_RECORD = 48
IDENTIFY_HEADER_FORMAT = ">IIIIIIdddII"
SEGMENTS_HEADER_FORMAT = ">IIIiQQII"
IDENTIFY_FIELDS = [("id", ">u4"), ("votes", ">u4"), ("offset", ">i8"), ("total_votes", ">u4"), ("frames", ">u4"),
                   ("peaks", ">u4"), ("accepted", ">u4"), ("confidence", ">f8"), ("speed", ">f8"),
                   ("runner_up", ">u4")]
SEGMENT_FIELDS = [("known", ">u4"), ("id", ">u4"), ("start", ">u8"), ("end", ">u8"), ("anchor", ">i8"),
                  ("confidence", ">f8"), ("windows", ">u8")]


def records(stream, fields, header_size, record_size, count):
    """The ``count`` records after a header of ``header_size`` bytes, ``record_size`` bytes apart,
    as a structured array of ``fields`` (the leading fields of each record)."""
    names = [n for n, _ in fields]
    formats = [f for _, f in fields]
    offsets = list(np.cumsum([0] + [np.dtype(f).itemsize for f in formats[:-1]]))
    dtype = np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": record_size})
    return np.frombuffer(stream, dtype=dtype, count=count, offset=header_size)


def candidates():
    """The paths or names tried, in order."""
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    here = pathlib.Path(__file__).resolve().parent
    found = [str(p) for p in sorted(here.glob("libnolk_audio.so*"))]
    by_name = ctypes.util.find_library("nolk_audio")
    if by_name:
        found.append(by_name)
    found.append("libnolk_audio.so.0")
    return found


#: nolk_audio_search's flag: vote every reference in full, as nolk_audio_identify does.
SEARCH_EXHAUSTIVE = 1


class SearchInfo(ctypes.Structure):
    """NolkAudioSearchInfo (include/nolk_audio_engine.h): what one search did."""

    _fields_ = [("exhaustive", ctypes.c_uint32), ("reason", ctypes.c_uint32), ("voted", ctypes.c_uint32),
                ("candidates", ctypes.c_uint32), ("postings", ctypes.c_uint64)]


def _declare(lib):
    u8p = ctypes.c_void_p  # addresses are passed as integers, never as Python objects
    outp = ctypes.POINTER(ctypes.c_void_p)
    lenp = ctypes.POINTER(ctypes.c_size_t)
    size = ctypes.c_size_t
    i32 = ctypes.c_int32
    u32 = ctypes.c_uint32
    handlep = ctypes.POINTER(ctypes.c_void_p)
    table = {
        "nolk_audio_decode_wav": (i32, [u8p, size, outp, lenp]),
        "nolk_audio_free": (None, [u8p, size]),
        "nolk_audio_signature_pcm": (i32, [u8p, size, u32, outp, lenp]),
        "nolk_audio_signature_wav": (i32, [u8p, size, outp, lenp]),
        "nolk_audio_fine_signature_pcm": (i32, [u8p, size, u32, outp, lenp, outp, lenp]),
        "nolk_audio_fine_signature_wav": (i32, [u8p, size, outp, lenp, outp, lenp]),
        "nolk_audio_index_new": (ctypes.c_void_p, []),
        "nolk_audio_index_add": (i32, [ctypes.c_void_p, u8p, size, u32]),
        "nolk_audio_index_add_signature": (i32, [ctypes.c_void_p, u8p, size]),
        "nolk_audio_index_add_fine_signature": (i32, [ctypes.c_void_p, u8p, size, u8p, size]),
        "nolk_audio_match": (i32, [ctypes.c_void_p, u8p, size, u32, outp, lenp]),
        "nolk_audio_match_signature": (i32, [ctypes.c_void_p, u8p, size, outp, lenp]),
        "nolk_audio_index_free": (None, [ctypes.c_void_p]),
        "nolk_audio_voices_pcm": (i32, [ctypes.c_uint64, size, outp, lenp]),
        # the engine (nolk_audio_engine.h)
        "nolk_audio_confidence": (ctypes.c_double, [u32, u32]),
        "nolk_audio_identified_at": (ctypes.c_double, [size]),
        "nolk_audio_accepted": (ctypes.c_int, [u32, u32, size]),
        "nolk_audio_local_score": (ctypes.c_double, [u32, u32]),
        "nolk_audio_local_at": (ctypes.c_double, [size]),
        "nolk_audio_accepted_local": (ctypes.c_int, [u32, u32, u32, size]),
        "nolk_audio_query_pcm": (i32, [u8p, size, u32, ctypes.c_double, handlep]),
        "nolk_audio_query_signature": (i32, [u8p, size, handlep]),
        "nolk_audio_query_fine_signature": (i32, [u8p, size, u8p, size, handlep]),
        "nolk_audio_query_free": (None, [ctypes.c_void_p]),
        "nolk_audio_identify": (i32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, size, outp, lenp]),
        "nolk_audio_search": (i32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, size, u32,
                                    ctypes.POINTER(SearchInfo), outp, lenp]),
        "nolk_audio_search_from": (size, []),
        "nolk_audio_identify_merge": (i32, [ctypes.c_void_p, ctypes.c_void_p, size, outp, lenp]),
        "nolk_audio_timeline_new": (i32, [ctypes.c_void_p, u32, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64,
                                          handlep]),
        "nolk_audio_timeline_search": (i32, [ctypes.c_void_p, u32]),
        "nolk_audio_timeline_feed": (i32, [ctypes.c_void_p, u8p, size, outp, lenp]),
        "nolk_audio_timeline_finish": (i32, [ctypes.c_void_p, outp, lenp]),
        "nolk_audio_timeline_free": (None, [ctypes.c_void_p]),
        "nolk_audio_wav_refusal": (ctypes.c_char_p, [u8p, size]),
        "nolk_audio_collection_new": (ctypes.c_void_p, []),
        "nolk_audio_collection_add_signature": (i32, [ctypes.c_void_p, u8p, size]),
        "nolk_audio_collection_add_fine_signature": (i32, [ctypes.c_void_p, u8p, size, u8p, size]),
        "nolk_audio_collection_free": (None, [ctypes.c_void_p]),
        "nolk_audio_duplicates_of": (i32, [ctypes.c_void_p, u32, u32, u32, ctypes.c_uint64, ctypes.c_double, outp, lenp]),
        "nolk_audio_duplicates_search": (i32, [ctypes.c_void_p, u32, u32, u32, ctypes.c_uint64, ctypes.c_double, u32,
                                               ctypes.POINTER(SearchInfo), outp, lenp]),
        "nolk_audio_duplicates_merge": (i32, [ctypes.c_void_p, ctypes.c_void_p, size, outp, lenp]),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def load():
    """The shared object, its exports declared; OSError naming every candidate when none loads."""
    errors = []
    for candidate in candidates():
        try:
            return _declare(ctypes.CDLL(candidate)), candidate
        except (OSError, AttributeError) as e:
            errors.append(f"{candidate}: {e}")
    raise OSError(
        "cannot load the nolk_audio shared object (set "
        + ENVIRONMENT_VARIABLE
        + " to the path of libnolk_audio.so): "
        + "; ".join(errors)
    )


lib, path = load()

# The exports refuse a null input pointer even for 0 bytes: empty input points here.
_EMPTY = ctypes.create_string_buffer(1)
EMPTY_ADDRESS = ctypes.addressof(_EMPTY)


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


def check(status, operation, text=None):
    """Raises NolkAudioError for a status other than 0; ``text`` may be a callable, asked only then."""
    if status != 0:
        raise NolkAudioError(status, operation, text() if callable(text) else text)


# ---- input ----


def u32(value, what, operation):
    value = operator.index(value)
    if not 0 <= value <= U32_MAX:
        raise NolkAudioError(BAD_ARGUMENT, operation, f"{what} {value} does not fit in 32 bits")
    return value


def buffer(data, operation):
    """(keep-alive object, address, byte length) of a bytes-like object, without copying it."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{operation}: expected a bytes-like object, not {type(data).__name__}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B") if view.ndim != 1 or view.format != "B" else view
    if view.nbytes == 0:
        return None, EMPTY_ADDRESS, 0
    array = np.frombuffer(view, dtype=np.uint8)
    return array, array.ctypes.data, array.nbytes


def pcm(samples, channels, operation):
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
        ch = u32(ch, "channel count", operation)
        array = np.ascontiguousarray(samples, dtype="<i4")
        if array.nbytes == 0:
            return None, EMPTY_ADDRESS, 0, ch
        return array, array.ctypes.data, array.nbytes, ch
    ch = u32(1 if channels is None else channels, "channel count", operation)
    keep, address, length = buffer(samples, operation)
    return keep, address, length, ch


# ---- output ----


class Out:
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
            lib.nolk_audio_free(self.ptr.value, self.len.value)

    def free(self):
        lib.nolk_audio_free(self.ptr.value, self.len.value)
