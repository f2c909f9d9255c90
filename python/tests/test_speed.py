"""match_at_speeds(): the records, speeds and verdict `nolk-audio match --json --speed-tolerance`
gives for the same audio, on a query played 3 % fast."""
import json
import os
import subprocess
import wave

import numpy as np
import pytest

import nolk_audio

RATE = nolk_audio.SAMPLE_RATE


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
        w.writeframes((samples >> 16).astype("<i2").tobytes())


def read_wav16(path):
    """The samples of a 16-bit file as the tool hands them to the library (the WAV decoder's
    stream keeps the file's own scale)."""
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getframerate() == RATE and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int32)


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    tool = os.environ.get("NOLK_AUDIO_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    d = tmp_path_factory.mktemp("speed")
    for k, seed in enumerate((41, 42, 43)):
        write_wav(d / f"ref{k}.wav", nolk_audio.voices(seed, 20 * RATE))
    db = d / "cat.db"
    subprocess.run([tool, "catalogue", "add", str(db), *[str(d / f"ref{k}.wav") for k in range(3)]], check=True,
                   capture_output=True)
    subprocess.run(["sox", str(d / "ref1.wav"), str(d / "fast.wav"), "trim", "4", "8", "speed", "1.03"], check=True,
                   capture_output=True)
    return tool, db, d / "fast.wav"


@pytest.mark.parametrize("tolerance,found", [(3, True), (0.5, False), (0, False)])
def test_match_at_speeds_gives_the_numbers_of_match(setup, tolerance, found):
    tool, db, fast = setup
    out = subprocess.run([tool, "match", "--catalogue", str(db), "--json", "--top", "0", "--speed-tolerance", str(tolerance),
                          str(fast)], check=True, capture_output=True).stdout
    expected = json.loads(out)["queries"][0]
    samples = read_wav16(fast)
    with nolk_audio.Catalogue(db) as cat:
        got = cat.match_at_speeds(samples, tolerance)
        stereo = cat.match_at_speeds(np.stack([samples, samples], axis=1), tolerance)
    assert got.identified == (expected["verdict"] == "identified")
    assert got.identified == found
    if tolerance == 0:
        assert [m.votes for m in got] == [m["votes"] for m in expected["matches"]]
        return
    assert got.tries == expected["speeds_tried"]
    assert nolk_audio.identified_at(got.tries) == expected["identified_at"]
    assert got.speed == expected["speed"]
    if found:
        assert abs(got.speed - 1.03) <= 0.0101
    assert (got.query_frame_count, got.query_peak_count) == (expected["frames"], expected["peaks"])
    assert [(m.name, m.offset, m.votes, m.total_votes, m.speed, m.query_frame_count, m.query_peak_count, got.accepted(m))
            for m in got] == [(e["reference"], e["offset_frames"], e["votes"], e["total_votes"], e["speed"], e["frames"],
                               e["peaks"], e["accepted"]) for e in expected["matches"]]
    for m, e in zip(got, expected["matches"]):
        assert m.confidence == pytest.approx(e["confidence"], abs=1e-9)
    assert [(m.id, m.votes, m.speed) for m in stereo] == [(m.id, m.votes, m.speed) for m in got]


@pytest.mark.parametrize("tolerance,tries", [(0, 1), (0.5, 3), (3, 3), (5, 5), (10, 11)])
def test_tries_and_threshold_by_tolerance(tolerance, tries):
    ref = nolk_audio.voices(7, 12 * RATE)
    with nolk_audio.Index(names=["seven"]) as index:
        index.add(ref)
        got = index.match_at_speeds(ref[2 * RATE:8 * RATE], tolerance)
    assert got.tries == tries
    assert nolk_audio.identified_at(got.tries) == pytest.approx(nolk_audio.IDENTIFIED_AT + np.log10(tries), abs=1e-12)
    # The excerpt as it is: the record of factor 1 is the best, at its offset in the reference.
    assert (got.best.name, got.speed, got.best.offset_seconds) == ("seven", 1.0, pytest.approx(-2.0, abs=0.05))
    assert got.identified and (got.query_frame_count, got.query_peak_count) == (
        got.best.query_frame_count, got.best.query_peak_count)


def test_bad_tolerances_and_input():
    index = nolk_audio.Index()
    for bad in (-1, 10.5, "abc", float("nan"), None):
        with pytest.raises(ValueError, match="speed tolerance"):
            index.match_at_speeds(np.zeros(RATE, np.int32), bad)
    with pytest.raises(nolk_audio.NolkAudioError) as e:
        index.match_at_speeds(b"\x00" * 6, 3)  # not whole samples
    assert e.value.status == nolk_audio.BAD_ARGUMENT
    with pytest.raises(nolk_audio.NolkAudioError) as e:
        index.match_at_speeds(np.zeros(7, np.int32), 3, channels=2)  # not whole frames
    assert e.value.status == nolk_audio.FAILED
    index.close()
    with pytest.raises(ValueError, match="closed"):
        index.match_at_speeds(np.zeros(RATE, np.int32), 3)
