"""Shared fixtures: the source tree's test data, and the C interface called directly.

``raw`` opens the same shared object with its own ctypes declarations and passes bytes, so the
package's marshalling (numpy arrays, shapes, dtypes, stream parsing) is checked against calls
that do none of it.
"""

import ctypes
import json
import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("NOLK_AUDIO_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
GOLDEN_DIR = SOURCE_DIR / "tests" / "golden"
VERDICT_TABLE = SOURCE_DIR / "tests" / "verdict.tsv"


class Raw:
    """The exports, called with plain bytes; each returns (status, output bytes or None)."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        vp, sz = ctypes.c_void_p, ctypes.c_size_t
        outs = [ctypes.POINTER(vp), ctypes.POINTER(sz)]
        for name, args in {
            "nolk_audio_decode_wav": [ctypes.c_char_p, sz] + outs,
            "nolk_audio_signature_pcm": [ctypes.c_char_p, sz, ctypes.c_uint32] + outs,
            "nolk_audio_signature_wav": [ctypes.c_char_p, sz] + outs,
            "nolk_audio_voices_pcm": [ctypes.c_uint64, sz] + outs,
            "nolk_audio_match": [vp, ctypes.c_char_p, sz, ctypes.c_uint32] + outs,
            "nolk_audio_index_add": [vp, ctypes.c_char_p, sz, ctypes.c_uint32],
            "nolk_audio_fine_signature_pcm": [ctypes.c_char_p, sz, ctypes.c_uint32] + outs + outs,
            "nolk_audio_index_add_signature": [vp, ctypes.c_char_p, sz],
            "nolk_audio_index_add_fine_signature": [vp, ctypes.c_char_p, sz, ctypes.c_char_p, sz],
            "nolk_audio_query_pcm": [ctypes.c_char_p, sz, ctypes.c_uint32, ctypes.c_double, ctypes.POINTER(vp)],
            "nolk_audio_query_free": [vp],
            "nolk_audio_identify": [vp, vp, vp, sz] + outs,
            "nolk_audio_index_free": [vp],
            "nolk_audio_free": [vp, sz],
        }.items():
            getattr(self.lib, name).argtypes = args
            getattr(self.lib, name).restype = ctypes.c_int32 if name not in ("nolk_audio_index_free", "nolk_audio_free",
                                                                             "nolk_audio_query_free") else None
        self.lib.nolk_audio_index_new.restype = vp
        self.lib.nolk_audio_index_new.argtypes = []

    def _out(self, fn, *args):
        p, n = ctypes.c_void_p(), ctypes.c_size_t()
        status = fn(*args, ctypes.byref(p), ctypes.byref(n))
        if status != 0:
            return status, None
        data = ctypes.string_at(p.value, n.value) if n.value else b""
        self.lib.nolk_audio_free(p.value, n.value)
        return status, data

    def decode_wav(self, data):
        return self._out(self.lib.nolk_audio_decode_wav, data, len(data))

    def signature_pcm(self, pcm, channels):
        return self._out(self.lib.nolk_audio_signature_pcm, pcm, len(pcm), channels)

    def signature_wav(self, data):
        return self._out(self.lib.nolk_audio_signature_wav, data, len(data))

    def voices(self, seed, count):
        return self._out(self.lib.nolk_audio_voices_pcm, seed, count)

    def fine_signature_pcm(self, pcm, channels):
        """(status, signature stream, bins stream)."""
        sp, sn, bp, bn = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_void_p(), ctypes.c_size_t()
        status = self.lib.nolk_audio_fine_signature_pcm(pcm, len(pcm), channels, ctypes.byref(sp), ctypes.byref(sn),
                                                        ctypes.byref(bp), ctypes.byref(bn))
        if status != 0:
            return status, None, None
        sig, bins = ctypes.string_at(sp.value, sn.value), ctypes.string_at(bp.value, bn.value)
        self.lib.nolk_audio_free(sp.value, sn.value)
        self.lib.nolk_audio_free(bp.value, bn.value)
        return status, sig, bins

    def identify(self, refs, query, tolerance=0.0):
        """The identify stream of ``query`` (mono PCM bytes) against an index of ``refs``, each
        (signature stream, bins stream or None), built here and voted in full."""
        h = self.lib.nolk_audio_index_new()
        q = ctypes.c_void_p()
        try:
            for sig, bins in refs:
                if bins is None:
                    assert self.lib.nolk_audio_index_add_signature(h, sig, len(sig)) == 0
                else:
                    assert self.lib.nolk_audio_index_add_fine_signature(h, sig, len(sig), bins, len(bins)) == 0
            assert self.lib.nolk_audio_query_pcm(query, len(query), 1, tolerance, ctypes.byref(q)) == 0
            return self._out(self.lib.nolk_audio_identify, q, h, None, 0)
        finally:
            self.lib.nolk_audio_query_free(q)
            self.lib.nolk_audio_index_free(h)

    def match(self, refs, query, channels=1):
        """Builds an index of ``refs`` (PCM bytes, mono), matches ``query``, frees the index."""
        h = self.lib.nolk_audio_index_new()
        try:
            for r in refs:
                assert self.lib.nolk_audio_index_add(h, r, len(r), 1) == 0
            return self._out(self.lib.nolk_audio_match, h, query, len(query), channels)
        finally:
            self.lib.nolk_audio_index_free(h)


@pytest.fixture(scope="session")
def raw():
    import nolk_audio

    return Raw(nolk_audio.library_path)


def golden_cases():
    return json.loads((GOLDEN_DIR / "cases.json").read_text())


def blob(name):
    return (GOLDEN_DIR / "blobs" / name).read_bytes()


# ---- many short references with their bins, for the search through the candidate index ----

#: Seconds of each of the many references.
MANY_SECONDS = 3
MANY_FIRST_SEED = 70000


def many_reference(k):
    """Reference ``k`` of the many: ``MANY_SECONDS`` of the synthetic signal of its own seed."""
    import nolk_audio

    return nolk_audio.voices(MANY_FIRST_SEED + k, MANY_SECONDS * nolk_audio.SAMPLE_RATE)


@pytest.fixture(scope="session")
def many_references():
    """Fine signatures of enough references that an index of them, or each of two shards of
    them, searches through its candidate index: twice nolk_audio.search_from() and a few more.
    Computed on four threads (every call drops the GIL)."""
    from concurrent.futures import ThreadPoolExecutor

    import nolk_audio

    count = 2 * nolk_audio.search_from() + 64
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda k: nolk_audio.fine_signature(many_reference(k)), range(count)))


@pytest.fixture(scope="session")
def many_index(many_references):
    """An index of all the many references, added with their bins: it searches through its
    candidate index."""
    import nolk_audio

    with nolk_audio.Index() as index:
        for f in many_references:
            index.add_fine_signature(f)
        yield index


def search_records(matches):
    """(id, offset, votes, total votes, runner-up) of each record, in order: what a search must
    give for a reference as the full vote gives it."""
    return [(r.id, r.offset, r.votes, r.total_votes, r.runner_up) for r in matches]


def on_four_threads(count, call):
    """[call(i) for i in range(count)], computed on four threads started at once (thread t takes
    t, t + 4, ...)."""
    import threading

    got = [None] * count
    start = threading.Barrier(4)

    def work(t):
        start.wait()
        for i in range(t, count, 4):
            got[i] = call(i)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got
