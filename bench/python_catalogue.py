"""Writes a synthetic catalogue for the Python benchmarks: N references of the voices, each
SECONDS long, their signatures computed on every core (the library drops the GIL).

    NOLK_AUDIO_LIBRARY=build/release/libnolk_audio.so \
      /usr/bin/python3 bench/python_catalogue.py OUT.db [N=1000] [SECONDS=180]
"""

import concurrent.futures
import os
import pathlib
import sys
import time

# The source tree's package unless one is installed; the tests' catalogue writer.
ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))

import nolk_audio  # noqa: E402
from catalogue_file import write_catalogue  # noqa: E402

RATE = nolk_audio.SAMPLE_RATE
SEED_BASE = 1_000_003  # reference k is voices(SEED_BASE + k)


def reference(k, seconds):
    return nolk_audio.signature(nolk_audio.voices(SEED_BASE + k, seconds * RATE)).to_bytes()


def main():
    out = pathlib.Path(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 180
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        streams = list(pool.map(lambda k: reference(k, seconds), range(n)))
    tmp = out.with_suffix(".partial")
    tmp.unlink(missing_ok=True)
    write_catalogue(tmp, [(k + 1, f"voices-{SEED_BASE + k}.wav", s) for k, s in enumerate(streams)])
    tmp.rename(out)
    peaks = sum((len(s) - 16) // 6 for s in streams)
    print(f"{n} references of {seconds} s, {peaks} peaks, written to {out} in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
