"""The golden cases (tests/golden), replayed through the package: every output must equal the
stored blob byte for byte, every refusal must carry the stored status.

Ops that pass a null out-parameter test the C interface's own checks; Python always passes both
out-parameters, so those ops are left out here (golden_test.cpp replays them). A null input is
None in Python, which the package refuses with TypeError where the C interface says -1."""

import numpy as np
import pytest

import nolk_audio
from conftest import blob, golden_cases

CASES = golden_cases()


def _status(call):
    try:
        return 0, call()
    except nolk_audio.NolkAudioError as e:
        return e.status, None
    except TypeError:
        return "TypeError", None


def _decoded_stream(d):
    """The decoded-audio stream a DecodedAudio stands for."""
    head = np.array([d.sample_rate], ">u4").tobytes() + np.array([d.channels, d.bits_per_sample], ">u2").tobytes()
    head += np.array([d.frames, d.samples.size], ">u4").tobytes()
    return head + d.samples.astype("<i4").tobytes()


def _pcm_forms(pcm, channels):
    """The same PCM as bytes and, when it is whole frames, as 1-D and frames x channels int32."""
    forms = [("bytes", pcm, channels), ("bytearray", bytearray(pcm), channels)]
    if len(pcm) % 4 == 0 and 1 <= channels <= 65535 and (len(pcm) // 4) % channels == 0:
        a = np.frombuffer(pcm, "<i4")
        forms.append(("1-D", a, channels))
        forms.append(("2-D", a.reshape(-1, channels), None))
    return forms


def _replay(case, adds):
    slots = {}
    try:
        for op in case["ops"]:
            fn = op["fn"]
            if not op.get("out_ptr", True) or not op.get("out_len", True):
                continue
            if fn == "index_new":
                slots[op["slot"]] = nolk_audio.Index()
                continue
            if fn == "index_free":
                slots.pop(op["slot"]).close()
                continue
            data = blob(op["input"])[: op["len"]] if op.get("input") else None
            expect = op["expect_status"]
            if data is None and "input" in op:
                assert expect == -1
                expect = "TypeError"
            want = blob(op["expect_output"]) if "expect_output" in op else None
            channels = op.get("channels", 0)
            if fn == "decode_wav":
                status, got = _status(lambda: _decoded_stream(nolk_audio.decode_wav(data)))
                outputs = [("decode_wav", status, got)]
            elif fn == "signature_wav":
                status, got = _status(lambda: nolk_audio.signature_of_wav(data).to_bytes())
                outputs = [("signature_of_wav", status, got)]
            elif fn == "signature_pcm":
                outputs = []
                for form, samples, ch in _pcm_forms(data, channels):
                    status, got = _status(lambda: nolk_audio.signature(samples, ch).to_bytes())
                    outputs.append((form, status, got))
            elif fn == "voices_pcm":
                status, got = _status(lambda: nolk_audio.voices(op["seed"], op["count"]).astype("<i4").tobytes())
                outputs = [("voices", status, got)]
            elif fn == "index_add":
                index = slots[op["slot"]]
                if adds == "audio":
                    status, got = _status(lambda: index.add(data, channels))
                else:
                    def via_signature():
                        return index.add_signature(nolk_audio.signature(data, channels))

                    status, got = _status(via_signature)
                outputs = [("add", status, None)]
            elif fn == "match":
                index = slots[op["slot"]]
                status, got = _status(lambda: index.match_bytes(data, channels))
                outputs = [("match_bytes", status, got)]
                status, got = _status(lambda: index.match(data, channels).to_bytes())
                outputs.append(("match", status, got))
            else:
                pytest.fail(f"unknown op {fn}")
            for form, status, got in outputs:
                assert status == expect, f"{fn} ({form})"
                if want is not None and status == 0:
                    assert got == want, f"{fn} ({form}): bytes differ"
    finally:
        for index in slots.values():
            index.close()


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_replays(case):
    _replay(case, "audio")


BUILDER_CASES = [c for c in CASES if any(op["fn"] == "index_add" for op in c["ops"])]


@pytest.mark.parametrize("case", BUILDER_CASES, ids=[c["name"] for c in BUILDER_CASES])
def test_replays_with_stored_signatures(case):
    _replay(case, "signatures")
