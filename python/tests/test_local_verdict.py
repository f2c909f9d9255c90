"""The verdict on local evidence through the package: a noisy excerpt that chance alone could
not be told from by its votes, but that stands far above the offsets beside it, is identified by
Catalogue.match exactly as by `nolk-audio match --json`; a plain match stream's records, which
carry no runner-up, are judged by their confidence alone."""
import json
import os
import subprocess
import wave

import numpy as np
import pytest

import nolk_audio

RATE = nolk_audio.SAMPLE_RATE


def write_wav16(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    tool = os.environ.get("NOLK_AUDIO_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    d = tmp_path_factory.mktemp("local")
    refs = [(nolk_audio.voices(seed, 20 * RATE) >> 16).astype(np.int32) for seed in (1, 2, 3, 4, 5)]
    for k, r in enumerate(refs):
        write_wav16(d / f"ref{k}.wav", r)
    db = d / "cat.db"
    subprocess.run([tool, "catalogue", "add", str(db), *[str(d / f"ref{k}.wav") for k in range(5)]], check=True,
                   capture_output=True)
    # 8 s of the second reference under white noise at 6 dB SNR: the noise's own peaks crowd
    # the query, so its votes are no more than chance gives so many peaks.
    x = refs[1][5 * RATE:13 * RATE].astype(np.float64)
    rng = np.random.default_rng(3)
    q = np.clip(np.round(x + rng.normal(0, np.sqrt(np.mean(x ** 2)) / 10 ** (6 / 20), len(x))), -32768, 32767)
    write_wav16(d / "noisy.wav", q.astype(np.int32))
    return tool, db, d / "noisy.wav", q.astype(np.int32)


def test_a_noisy_excerpt_is_identified_by_its_local_score_as_the_tool_says(noisy):
    tool, db, path, samples = noisy
    out = subprocess.run([tool, "match", "--catalogue", str(db), "--json", "--top", "0", str(path)], check=True,
                         capture_output=True).stdout
    expected = json.loads(out)["queries"][0]
    with nolk_audio.Catalogue(db) as cat:
        got = cat.match(samples)
        plain = nolk_audio.Matches.from_bytes(cat.index.match_bytes(samples), cat.names)
    best = got.best
    assert best.name.endswith("ref1.wav")
    assert got.confidence < nolk_audio.IDENTIFIED_AT <= nolk_audio.local_score(best.votes, best.runner_up)
    assert got.identified and expected["verdict"] == "identified"
    assert expected["local_score"] == pytest.approx(nolk_audio.local_score(best.votes, best.runner_up), abs=1e-12)
    assert [(m.name, m.offset, m.votes, m.runner_up, got.accepted(m)) for m in got] == [
        (e["reference"], e["offset_frames"], e["votes"], e["runner_up"], e["accepted"]) for e in expected["matches"]]
    # The same records from the plain match stream, without their runner-ups: confidence alone.
    assert plain == got and plain.best.runner_up is None and not plain.identified
