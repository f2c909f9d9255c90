"""The package against the C interface called directly (conftest.Raw), on generated audio:
every form of input the package takes must give the library's bytes exactly."""

import ctypes
import struct
import threading

import numpy as np
import pytest

import nolk_audio
from conftest import on_four_threads
from nolk_audio import NolkAudioError

RATE = nolk_audio.SAMPLE_RATE


def stereo(seed, seconds):
    """Two different voices, frames x 2."""
    n = int(seconds * RATE)
    return np.stack([nolk_audio.voices(seed, n), nolk_audio.voices(seed + 1000, n)], axis=1)


def wav_bytes(samples, fmt_tag=1, bits=32, rate=RATE):
    """A canonical WAV file around frames x channels samples already encoded as `samples` bytes."""
    frames, channels = samples.shape
    data = samples.tobytes()
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


# ---- signatures ----


def test_voices_equal_the_library(raw):
    for seed, count in [(0, 0), (7, 1), (2**64 - 1, 5000), (12345, 3 * RATE)]:
        status, pcm = raw.voices(seed, count)
        assert status == 0
        assert nolk_audio.voices(seed, count).astype("<i4").tobytes() == pcm


@pytest.mark.parametrize("form", ["1-D", "2-D", "bytes", "bytearray", "memoryview", "big-endian", "strided", "fortran"])
def test_signature_of_every_input_form_equals_the_library(raw, form):
    audio = stereo(3, 4.0)  # frames x 2
    pcm = audio.astype("<i4").tobytes()
    status, want = raw.signature_pcm(pcm, 2)
    assert status == 0 and len(want) > 16
    samples, channels = {
        "1-D": (audio.reshape(-1), 2),
        "2-D": (audio, None),
        "bytes": (pcm, 2),
        "bytearray": (bytearray(pcm), 2),
        "memoryview": (memoryview(pcm), 2),
        "big-endian": (audio.astype(">i4"), None),
        "strided": (np.repeat(audio, 2, axis=0)[::2], None),
        "fortran": (np.asfortranarray(audio), None),
    }[form]
    assert nolk_audio.signature(samples, channels).to_bytes() == want


def test_signature_fields_read_the_stream(raw):
    audio = nolk_audio.voices(9, 5 * RATE)
    sig = nolk_audio.signature(audio)
    stream = sig.to_bytes()
    frames, count, mask = struct.unpack_from(">IIQ", stream)
    assert (sig.frame_count, sig.peak_count, sig.band_mask) == (frames, count, mask)
    assert sig.peaks.dtype == nolk_audio.PEAK_DTYPE
    for i in (0, count // 2, count - 1):
        assert (int(sig.peaks[i]["frame"]), int(sig.peaks[i]["band"])) == struct.unpack_from(">IH", stream, 16 + 6 * i)
    assert nolk_audio.Signature.from_bytes(stream) == sig
    assert nolk_audio.Signature.from_bytes(stream).to_bytes() == stream


def test_signature_of_wav_equals_the_library(raw):
    audio = stereo(4, 3.0)
    wav = wav_bytes(audio.astype("<i4"))
    status, want = raw.signature_wav(wav)
    assert status == 0
    assert nolk_audio.signature_of_wav(wav).to_bytes() == want
    assert nolk_audio.signature(audio).to_bytes() == want


@pytest.mark.parametrize("dtype,tag,bits", [("<i2", 1, 16), ("<i4", 1, 32), ("<f4", 3, 32), ("<f8", 3, 64)])
def test_decode_wav_equals_the_library(raw, dtype, tag, bits):
    rng = np.random.default_rng(bits)
    if tag == 3:
        audio = rng.uniform(-1.2, 1.2, (3000, 3)).astype(dtype)
    else:
        info = np.iinfo(np.dtype(dtype))
        audio = rng.integers(info.min, info.max, (3000, 3), endpoint=True).astype(dtype)
    wav = wav_bytes(audio, tag, bits)
    status, stream = raw.decode_wav(wav)
    assert status == 0
    d = nolk_audio.decode_wav(wav)
    assert (d.sample_rate, d.channels, d.bits_per_sample, d.format) == (RATE, 3, bits, "float" if tag == 3 else "pcm")
    assert d.samples.dtype == np.int32 and d.samples.shape == (3000, 3)
    assert struct.unpack_from(">IHHII", stream) == (RATE, 3, bits, 3000, 9000)
    assert d.samples.astype("<i4").tobytes() == stream[16:]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_from_float_converts_as_the_wav_decoder_does(dtype):
    specials = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1e-10, -1e-10, 2.0, -7.0, np.inf, -np.inf, np.nan,
                0.49999999 / 2**31, 0.5 / 2**31, -0.5 / 2**31, 1.5 / 2**31, 1 - 2**-24]
    x = np.concatenate([np.array(specials), np.random.default_rng(1).uniform(-1.1, 1.1, 2000)]).astype(dtype)
    wav = wav_bytes(x.reshape(-1, 1), 3, 32 if dtype == "float32" else 64)
    decoded = nolk_audio.decode_wav(wav).samples[:, 0]
    assert np.array_equal(nolk_audio.from_float(x), decoded)
    two_d = np.stack([x, x[::-1]], axis=1)
    assert nolk_audio.from_float(two_d).shape == two_d.shape
    assert nolk_audio.signature(nolk_audio.from_float(two_d)).to_bytes() == nolk_audio.signature_of_wav(
        wav_bytes(two_d, 3, 32 if dtype == "float32" else 64)).to_bytes()


def test_past_32_bit_sizes(raw):
    # 8193 frames of 65535 channels, 2^31 + 2^18 - 4 bytes of silence: calloc'd pages that the
    # library reads but nothing writes, so they cost no memory.
    samples = np.zeros((8193, 65535), dtype=np.int32)
    assert samples.nbytes > 2**31
    sig = nolk_audio.signature(samples)
    p, n = ctypes.c_void_p(), ctypes.c_size_t()
    status = raw.lib.nolk_audio_signature_pcm(ctypes.cast(samples.ctypes.data, ctypes.c_char_p), samples.nbytes, 65535,
                                             ctypes.byref(p), ctypes.byref(n))
    assert status == 0
    want = ctypes.string_at(p.value, n.value)
    raw.lib.nolk_audio_free(p.value, n.value)
    assert sig.to_bytes() == want
    assert sig.frame_count == (8193 - nolk_audio.FRAME_LENGTH) // nolk_audio.HOP + 1


# ---- matching ----


@pytest.fixture(scope="module")
def references():
    return [nolk_audio.voices(seed, 20 * RATE) for seed in range(6)]


def test_match_equals_the_library(raw, references):
    query = references[4][3 * RATE: 11 * RATE]
    status, want = raw.match([r.astype("<i4").tobytes() for r in references], query.astype("<i4").tobytes())
    assert status == 0
    with nolk_audio.Index() as index:
        assert [index.add(r) for r in references] == list(range(len(references)))
        assert len(index) == len(references)
        assert index.match_bytes(query) == want
        result = index.match(query)
    assert result.to_bytes() == want
    assert result.identified and result.best.id == 4
    assert result.best.offset == -(3 * RATE // nolk_audio.HOP) or abs(result.best.offset + 3 * RATE / nolk_audio.HOP) <= 1
    assert result.best.offset_seconds == result.best.offset * 2048 / 44100
    votes = [(-m.votes, m.id) for m in result]
    assert votes == sorted(votes)


def test_stored_signatures_build_the_same_index(references):
    query = references[2][5 * RATE: 15 * RATE]
    with nolk_audio.Index() as from_audio, nolk_audio.Index() as from_signatures:
        for r in references:
            from_audio.add(r)
            sig = nolk_audio.signature(r)
            from_signatures.add_signature(sig if r is references[0] else sig.to_bytes())
        assert from_signatures.match_bytes(query) == from_audio.match_bytes(query)
        stored_query = nolk_audio.signature(query)
        assert from_signatures.match_signature_bytes(stored_query) == from_audio.match_bytes(query)
        assert from_audio.match_signature_bytes(stored_query.to_bytes()) == from_audio.match_bytes(query)
        assert from_audio.match_signature(stored_query).best.id == from_audio.match(query).best.id


def test_threads_match_one_index_at_once(references):
    queries = [references[k][k * RATE: (k + 10) * RATE] for k in range(len(references))] * 4
    with nolk_audio.Index() as index:
        for r in references:
            index.add(r)
        serial = [index.match_bytes(q) for q in queries]
        got = on_four_threads(len(queries), lambda i: index.match_bytes(queries[i]))
    assert got == serial


def test_adds_and_close_wait_for_running_matches(references):
    index = nolk_audio.Index()
    index.add(references[0])
    errors = []

    def match_many():
        try:
            for _ in range(20):
                index.match(references[0][: 10 * RATE])
        except ValueError:
            pass  # closed under it: refused, never a crash
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=match_many) for _ in range(3)]
    for t in threads:
        t.start()
    for k in range(1, 4):
        index.add(references[k])
    index.close()
    for t in threads:
        t.join()
    assert errors == []
    assert index.closed


def test_a_closed_index_refuses_use(references):
    with nolk_audio.Index() as index:
        index.add(references[0])
    for call in (lambda: index.add(references[0]), lambda: index.match(references[0]),
                 lambda: index.add_signature(nolk_audio.signature(references[0])), lambda: index.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            call()
    index.close()  # a second close does nothing


def test_an_index_does_not_pickle():
    import pickle

    with nolk_audio.Index() as index, pytest.raises(TypeError):
        pickle.dumps(index)


# ---- refusals: every one an exception, never a crash ----

MONO = np.arange(5000, dtype=np.int32)

REFUSED = [
    # (what, call, exception, status)
    ("odd byte length", lambda: nolk_audio.signature(b"\x00" * 7), NolkAudioError, -1),
    ("channels 0", lambda: nolk_audio.signature(MONO, 0), NolkAudioError, -1),
    ("channels 65536", lambda: nolk_audio.signature(MONO, 65536), NolkAudioError, -1),
    ("channels 2^32", lambda: nolk_audio.signature(MONO, 2**32), NolkAudioError, -1),
    ("channels 2^32 + 1 (would wrap to 1)", lambda: nolk_audio.signature(MONO, 2**32 + 1), NolkAudioError, -1),
    ("channels -1", lambda: nolk_audio.signature(MONO, -1), NolkAudioError, -1),
    ("zero columns", lambda: nolk_audio.signature(np.zeros((10, 0), np.int32)), NolkAudioError, -1),
    ("ragged frames", lambda: nolk_audio.signature(MONO, 3), NolkAudioError, -2),
    ("ragged bytes", lambda: nolk_audio.signature(b"\x00" * 12, 2), NolkAudioError, -2),
    ("channels disagree with columns", lambda: nolk_audio.signature(MONO.reshape(-1, 2), 1), ValueError, None),
    ("3-D array", lambda: nolk_audio.signature(MONO.reshape(10, 25, 20)), ValueError, None),
    ("float samples", lambda: nolk_audio.signature(MONO.astype(np.float32)), TypeError, None),
    ("int16 samples", lambda: nolk_audio.signature(MONO.astype(np.int16)), TypeError, None),
    ("uint32 samples", lambda: nolk_audio.signature(MONO.astype(np.uint32)), TypeError, None),
    ("int64 samples", lambda: nolk_audio.signature(MONO.astype(np.int64)), TypeError, None),
    ("a list", lambda: nolk_audio.signature([1, 2, 3]), TypeError, None),
    ("None", lambda: nolk_audio.signature(None), TypeError, None),
    ("a string", lambda: nolk_audio.decode_wav("RIFF"), TypeError, None),
    ("float channels", lambda: nolk_audio.signature(MONO, 1.0), TypeError, None),
    ("empty WAV", lambda: nolk_audio.decode_wav(b""), NolkAudioError, -2),
    ("non-contiguous view", lambda: nolk_audio.decode_wav(memoryview(b"RIFF" * 10)[::2]), NolkAudioError, -2),
    ("garbage WAV", lambda: nolk_audio.signature_of_wav(b"\xff" * 100), NolkAudioError, -2),
    ("WAV claiming 4 GB", lambda: nolk_audio.decode_wav(
        b"RIFF\xff\xff\xff\xffWAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x10\xb1\x02\x00\x02\x00\x10\x00"
        b"data\xff\xff\xff\xff\x00\x00"), NolkAudioError, -2),
    ("voices seed -1", lambda: nolk_audio.voices(-1, 10), NolkAudioError, -1),
    ("voices seed 2^64", lambda: nolk_audio.voices(2**64, 10), NolkAudioError, -1),
    ("voices count -1", lambda: nolk_audio.voices(1, -1), NolkAudioError, -1),
    ("voices count 2^64", lambda: nolk_audio.voices(1, 2**64), NolkAudioError, -1),
    ("voices count 2^62 (bytes overflow)", lambda: nolk_audio.voices(1, 2**62), NolkAudioError, -1),
    ("voices count 2^60 (beyond memory)", lambda: nolk_audio.voices(1, 2**60), MemoryError, None),
    ("signature stream too short", lambda: nolk_audio.Signature.from_bytes(b"\x00" * 15), NolkAudioError, -2),
    ("signature stream length off", lambda: nolk_audio.Signature.from_bytes(
        struct.pack(">IIQ", 10, 2, 0) + b"\x00" * 6), NolkAudioError, -2),
    ("match stream length off", lambda: nolk_audio.Matches.from_bytes(b"\x00" * 13), NolkAudioError, -2),
]


@pytest.mark.parametrize("call,exception,status", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused(call, exception, status):
    with pytest.raises(exception) as e:
        call()
    if status is not None:
        assert e.value.status == status


STORED_REFUSED = [
    ("empty", b""),
    ("header only, a peak counted", struct.pack(">IIQ", 1, 1, 0)),
    ("band above 58", struct.pack(">IIQ", 2, 1, 1 << 59) + struct.pack(">IH", 0, 59)),
    ("frame not below the frame count", struct.pack(">IIQ", 1, 1, 1) + struct.pack(">IH", 1, 0)),
    ("peaks out of order", struct.pack(">IIQ", 3, 2, 1 << 2) + struct.pack(">IH", 1, 2) + struct.pack(">IH", 0, 3)),
    ("wrong band mask", struct.pack(">IIQ", 2, 1, 0) + struct.pack(">IH", 0, 5)),
    ("a peak too many bytes", struct.pack(">IIQ", 2, 1, 1 << 5) + struct.pack(">IH", 0, 5) + b"\x00"),
]


@pytest.mark.parametrize("stream", [s for _, s in STORED_REFUSED], ids=[n for n, _ in STORED_REFUSED])
def test_stored_signature_refused_without_taking_an_id(stream):
    with nolk_audio.Index() as index:
        with pytest.raises(NolkAudioError) as e:
            index.add_signature(stream)
        assert e.value.status == -2
        assert len(index) == 0
        with pytest.raises(NolkAudioError) as e:
            index.match_signature(stream)
        assert e.value.status == -2
        assert index.add_signature(nolk_audio.signature(nolk_audio.voices(1, 10000))) == 0


EMPTY = [
    ("empty 1-D", np.zeros(0, np.int32), None),
    ("empty 2-D", np.zeros((0, 2), np.int32), None),
    ("empty bytes", b"", 3),
    ("short of one frame", nolk_audio.voices(5, 4095), None),
]


@pytest.mark.parametrize("samples,channels", [e[1:] for e in EMPTY], ids=[e[0] for e in EMPTY])
def test_audio_without_frames(samples, channels):
    sig = nolk_audio.signature(samples, channels)
    assert (sig.frame_count, sig.peak_count) == (0, 0)
    with nolk_audio.Index() as index:
        assert index.add(samples, channels) == 0
        result = index.match(samples, channels)
    assert (result.query_frame_count, len(result), result.confidence, result.identified) == (0, 0, 0.0, False)
