"""timeline(): the segments `nolk-audio monitor --json` gives for the same audio, number for
number, on a long recording of catalogue references and foreign audio."""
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


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    tool = os.environ.get("NOLK_AUDIO_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    d = tmp_path_factory.mktemp("timeline")
    refs = [nolk_audio.voices(seed, 25 * RATE) for seed in (31, 32, 33)]
    # 16-bit files, so that the recording below holds exactly the samples the catalogue analysed.
    refs = [(r >> 16) << 16 for r in refs]
    for k, r in enumerate(refs):
        write_wav(d / f"ref{k}.wav", r)
    db = d / "cat.db"
    subprocess.run([tool, "catalogue", "add", str(db), *[str(d / f"ref{k}.wav") for k in range(3)]], check=True,
                   capture_output=True)
    foreign = (nolk_audio.voices(99, 12 * RATE) >> 16) << 16
    recording = np.concatenate([refs[0], foreign, refs[2][5 * RATE:], np.zeros(3 * RATE, np.int32), refs[1][:15 * RATE]])
    write_wav(d / "long.wav", recording)
    # The same with loud noise: windows on the edge of the verdict, where segments go on and
    # open by the continuation and candidate rules.
    rng = np.random.default_rng(5)
    noisy = recording.astype(np.int64) + rng.normal(0, 0.5 * float(np.std(recording)), len(recording)).astype(np.int64)
    noisy = ((np.clip(noisy, -2**31, 2**31 - 1) >> 16) << 16).astype(np.int32)
    write_wav(d / "noisy.wav", noisy)
    return tool, db, {"clean": (d / "long.wav", recording), "noisy": (d / "noisy.wav", noisy)}


@pytest.mark.parametrize("kind,window,hop,min_gap", [("clean", 10.0, 5.0, 5.0), ("clean", 6.0, 2.0, 1.0), ("clean", 4.0, 4.0, 0.0),
                                                     ("noisy", 10.0, 5.0, 5.0), ("noisy", 5.0, 2.5, 1.0)])
def test_timeline_gives_the_numbers_of_monitor(setup, kind, window, hop, min_gap):
    tool, db, inputs = setup
    path, recording = inputs[kind]
    out = subprocess.run([tool, "monitor", "--catalogue", str(db), "--json", "--window", str(window), "--hop", str(hop),
                          "--min-gap", str(min_gap), str(path)], check=True, capture_output=True).stdout
    expected = [json.loads(line) for line in out.decode().splitlines()][:-1]
    with nolk_audio.Catalogue(db) as cat:
        got = cat.timeline(recording, window=window, hop=hop, min_gap=min_gap)
        stereo = nolk_audio.timeline(cat, np.stack([recording, recording], axis=1), window=window, hop=hop, min_gap=min_gap)
    assert [s.to_json() for s in got] == expected
    assert stereo == got  # two equal channels average to the same samples
    known = [s.reference for s in got if s.reference is not None]
    if kind == "clean":
        assert [os.path.basename(n) for n in known] == ["ref0.wav", "ref2.wav", "ref1.wav"]
    else:
        assert known, "the noisy recording is still partly identified"


def test_bad_arguments(setup):
    _, db, inputs = setup
    recording = inputs["clean"][1]
    with nolk_audio.Catalogue(db) as cat:
        with pytest.raises(ValueError):
            cat.timeline(recording, window=5, hop=6)
        with pytest.raises(TypeError):
            cat.timeline(recording.astype(np.float32))
        assert cat.timeline(np.zeros(0, np.int32)) == []


@pytest.fixture(scope="module")
def plain():
    """An index of three named references (no tool needed) and a recording of two of them."""
    refs = [nolk_audio.voices(seed, 20 * RATE) for seed in (61, 62, 63)]
    index = nolk_audio.Index(names=["a", "b", "c"])
    for r in refs:
        index.add(r)
    recording = np.concatenate([refs[2][3 * RATE:], nolk_audio.voices(98, 9 * RATE), refs[0]])
    yield index, recording
    index.close()


@pytest.mark.parametrize("block_bytes", [4 * RATE * 3, 12345, 4 * 2048 * 7 + 2])
def test_fed_block_by_block_gives_the_segments_of_the_whole(plain, block_bytes):
    index, recording = plain
    whole = nolk_audio.timeline(index, recording, window=6.0, hop=3.0, min_gap=2.0)
    assert [s.reference for s in whole if s.reference] == ["c", "a"]
    data = recording.astype("<i4").tobytes()
    got, before_finish = [], 0
    with nolk_audio.Timeline(index, 1, window=6.0, hop=3.0, min_gap=2.0) as t:
        for at in range(0, len(data), block_bytes):  # blocks end inside samples
            got += t.feed(data[at:at + block_bytes])
        before_finish = len(got)
        got += t.finish()
    assert got == whole
    assert before_finish >= 2, "segments are given as soon as they are decided, before the end"


def test_a_stereo_timeline_takes_frames_by_channels(plain):
    index, recording = plain
    stereo = np.stack([recording, recording], axis=1)
    with nolk_audio.Timeline(index, 2, window=6.0, hop=3.0, min_gap=2.0) as t:
        got = t.feed(stereo[:RATE * 10]) + t.feed(stereo[RATE * 10:]) + t.finish()
        with pytest.raises(ValueError):
            t.feed(stereo[:10])  # finished
    assert got == nolk_audio.timeline(index, recording, window=6.0, hop=3.0, min_gap=2.0)


def test_a_timeline_refuses_a_changed_or_closed_index():
    refs = [nolk_audio.voices(seed, 8 * RATE) for seed in (71, 72)]
    index = nolk_audio.Index()
    index.add(refs[0])
    t = nolk_audio.Timeline(index, window=4.0, hop=2.0)
    known = t.feed(refs[0]) + t.finish()
    assert {s.reference for s in known} == {0}  # an index without names gives ids
    t.close()
    t = nolk_audio.Timeline(index, window=4.0, hop=2.0)
    index.add(refs[1])
    with pytest.raises(ValueError, match="took references"):
        t.feed(refs[0])
    index.close()
    with pytest.raises(ValueError, match="closed"):
        t.finish()
    t.close()
    with pytest.raises(ValueError, match="closed"):
        nolk_audio.Timeline(index)
