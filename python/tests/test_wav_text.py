"""The decoder's reasons for refused WAV files, as the library words them: every refusal of a
golden or mutated WAV input carries a text, every text is the tool's wording, and a file that
decodes says its format."""

import struct

import pytest

import nolk_audio
from conftest import blob, golden_cases

WAV_OPS = [(c["name"], op) for c in golden_cases() for op in c["ops"] if op["fn"] == "decode_wav"]


@pytest.mark.parametrize("op", [op for _, op in WAV_OPS], ids=[n for n, _ in WAV_OPS])
def test_golden_inputs_are_refused_with_a_text_or_decoded(op):
    data = blob(op["input"])[: op["len"]]
    try:
        d = nolk_audio.decode_wav(data)
    except nolk_audio.NolkAudioError as e:
        assert e.status == op["expect_status"] == -2
        assert e.text in KNOWN_TEXTS, e.text
        return
    assert op["expect_status"] == 0
    assert d.format in ("pcm", "float") and (d.bits_per_sample != 64 or d.format == "float")


def fmt(tag=1, channels=1, rate=44100, bits=16, align=None):
    align = channels * bits // 8 if align is None else align
    payload = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    return b"fmt " + struct.pack("<I", len(payload)) + payload


def riff(*chunks, form=b"WAVE", magic=b"RIFF"):
    body = form + b"".join(chunks)
    return magic + struct.pack("<I", len(body)) + body


DATA = b"data" + struct.pack("<I", 4) + b"\x00\x01\x02\x03"

# (what, file, the tool's text)
TEXTS = [
    ("short", b"RIFF\x00\x00", "truncated: riff header"),
    ("RIFX", riff(fmt(), DATA, magic=b"RIFX"), "invalid magic: riff signature"),
    ("not WAVE", riff(fmt(), DATA, form=b"AVI "), "invalid magic: wave form type"),
    ("chunk past the end", riff(fmt(), b"data" + struct.pack("<I", 1000) + b"\x00" * 10), "truncated: riff chunk payload"),
    ("fmt of 14 bytes", riff(b"fmt " + struct.pack("<I", 14) + b"\x01\x00" * 7, DATA), "truncated: fmt chunk"),
    ("ADPCM", riff(fmt(tag=2), DATA), "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"),
    ("12-bit", riff(fmt(bits=12), DATA), "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"),
    ("16-bit float", riff(fmt(tag=3, bits=16), DATA), "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"),
    ("no channels", riff(fmt(channels=0), DATA), "bad value: zero channels"),
    ("rate 0", riff(fmt(rate=0), DATA), "bad value: zero sample rate"),
    ("block align", riff(fmt(align=3), DATA), "bad value: block_align differs from channels * bits_per_sample / 8"),
    ("no fmt", riff(DATA, b"LIST" + struct.pack("<I", 4) + b"abcd"), "bad value: missing fmt chunk"),
    ("no data", riff(fmt(), b"LIST" + struct.pack("<I", 4) + b"abcd"), "bad value: missing data chunk"),
]


KNOWN_TEXTS = {t[2] for t in TEXTS}


@pytest.mark.parametrize("data,text", [t[1:] for t in TEXTS], ids=[t[0] for t in TEXTS])
def test_refusals_carry_the_decoders_text(data, text):
    for call in (nolk_audio.decode_wav, nolk_audio.signature_of_wav):
        with pytest.raises(nolk_audio.NolkAudioError) as e:
            call(data)
        assert (e.value.status, e.value.text) == (-2, text)
        assert text in str(e.value)


def test_other_sample_rates_decode_but_have_no_signature():
    data = riff(fmt(rate=48000), DATA)
    assert nolk_audio.decode_wav(data).sample_rate == 48000
    with pytest.raises(nolk_audio.NolkAudioError) as e:
        nolk_audio.signature_of_wav(data)
    assert e.value.status == -2 and "48000 Hz" in e.value.text


def _mutations(seed, count):
    """Golden WAV inputs with bytes overwritten, cut short or extended, from a fixed seed."""
    import numpy as np

    rng = np.random.default_rng(seed)
    inputs = sorted({op["input"] for _, op in WAV_OPS})
    for _ in range(count):
        data = bytearray(blob(inputs[rng.integers(len(inputs))]))
        kind = rng.integers(3)
        if kind == 0 and data:
            for _ in range(rng.integers(1, 8)):
                data[rng.integers(min(len(data), 64))] = rng.integers(256)
        elif kind == 1:
            data = data[: rng.integers(len(data) + 1)]
        else:
            data += bytes(rng.integers(0, 256, rng.integers(1, 64), dtype=np.uint8))
        yield bytes(data)


@pytest.mark.parametrize("seed", range(4))
def test_mutated_files_are_answered_or_refused_never_crash(seed):
    for data in _mutations(seed, 150):
        try:
            d = nolk_audio.decode_wav(data)
        except nolk_audio.NolkAudioError as e:
            assert e.status == -2 and e.text in KNOWN_TEXTS, e.text
        else:
            assert d.channels > 0 and d.sample_rate > 0 and d.format in ("pcm", "float")
        try:
            sig = nolk_audio.signature_of_wav(data)
        except nolk_audio.NolkAudioError as e:
            assert e.status == -2 and e.text
        else:
            with nolk_audio.Index() as index:
                assert index.add_signature(sig) == 0
        with nolk_audio.Index() as index:  # the same bytes as a stored signature
            try:
                index.add_signature(data)
            except nolk_audio.NolkAudioError as e:
                assert e.status == -2 and len(index) == 0
