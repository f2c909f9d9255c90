"""Loading the shared object and declaring its eleven exports for ctypes.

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
import os
import pathlib

ENVIRONMENT_VARIABLE = "NOLK_AUDIO_LIBRARY"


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


def _declare(lib):
    u8p = ctypes.c_void_p  # addresses are passed as integers, never as Python objects
    outp = ctypes.POINTER(ctypes.c_void_p)
    lenp = ctypes.POINTER(ctypes.c_size_t)
    size = ctypes.c_size_t
    i32 = ctypes.c_int32
    u32 = ctypes.c_uint32
    table = {
        "nolk_audio_decode_wav": (i32, [u8p, size, outp, lenp]),
        "nolk_audio_free": (None, [u8p, size]),
        "nolk_audio_signature_pcm": (i32, [u8p, size, u32, outp, lenp]),
        "nolk_audio_signature_wav": (i32, [u8p, size, outp, lenp]),
        "nolk_audio_index_new": (ctypes.c_void_p, []),
        "nolk_audio_index_add": (i32, [ctypes.c_void_p, u8p, size, u32]),
        "nolk_audio_index_add_signature": (i32, [ctypes.c_void_p, u8p, size]),
        "nolk_audio_match": (i32, [ctypes.c_void_p, u8p, size, u32, outp, lenp]),
        "nolk_audio_match_signature": (i32, [ctypes.c_void_p, u8p, size, outp, lenp]),
        "nolk_audio_index_free": (None, [ctypes.c_void_p]),
        "nolk_audio_voices_pcm": (i32, [ctypes.c_uint64, size, outp, lenp]),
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
