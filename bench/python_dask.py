"""Distributed matching on Dask: a batch of 10 s queries over a catalogue with one and with two
local worker processes (one thread each, one shard per worker), side by side in one run, the
time to place the shards, the per-vote cost on one core, and what they imply for a catalogue of
10^6 references.

    NOLK_AUDIO_LIBRARY=build/release/libnolk_audio.so \
      /usr/bin/python3 bench/python_dask.py CATALOGUE.db [QUERIES=16]

CATALOGUE.db comes from bench/python_catalogue.py (1,000 references of 180 s by default).
"""

import concurrent.futures
import logging
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT / "python"))  # the source tree's package unless one is installed

import distributed  # noqa: E402

import nolk_audio  # noqa: E402
from nolk_audio.distributed import ShardedIndex  # noqa: E402

RATE = nolk_audio.SAMPLE_RATE
SEED_BASE = 1_000_003  # as bench/python_catalogue.py


def rss_bytes():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def main():
    path = sys.argv[1]
    n_queries = int(sys.argv[2]) if len(sys.argv) > 2 else 16

    before = rss_bytes()
    t = time.perf_counter()
    cat = nolk_audio.Catalogue(path)
    load_s = time.perf_counter() - t
    index_bytes = rss_bytes() - before
    refs = len(cat)
    peaks = sum((len(r.signature) - 16) // 6 for r in nolk_audio.catalogue.rows(path))
    seconds = 180
    queries = []
    for k in range(n_queries):
        ref = (k * 61) % refs
        audio = nolk_audio.voices(SEED_BASE + ref, seconds * RATE)
        start = (k * 7) % (seconds - 10)
        queries.append(audio[start * RATE: (start + 10) * RATE])

    # One Index, one core: the reference answers and the per-vote cost.
    cat.match(queries[0])
    t = time.perf_counter()
    want = [cat.index.match_bytes(q) for q in queries]
    single_s = time.perf_counter() - t
    votes = sum(sum(m.total_votes for m in nolk_audio.Matches.from_bytes(w)) for w in want)
    # What a match costs besides voting (the query's own analysis), from an empty index.
    with nolk_audio.Index() as empty:
        t = time.perf_counter()
        for q in queries:
            empty.match_bytes(q)
        fixed_s = time.perf_counter() - t
    ns_per_vote = (single_s - fixed_s) / votes * 1e9
    # The same queries on two threads sharing the Index: the library runs without the GIL.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        t = time.perf_counter()
        threaded = list(pool.map(cat.index.match_bytes, queries))
        threads_s = time.perf_counter() - t
    assert threaded == want
    cat.close()

    rows = {}
    for workers in (1, 2):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0",
                                      worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(workers)
            index = ShardedIndex.from_catalogue(client, path, shards=workers)
            index.match(queries[0])  # warm
            times = []
            for _ in range(3):
                t = time.perf_counter()
                got = [p.result_bytes() for p in index.submit_batch(queries)]
                times.append(time.perf_counter() - t)
                assert got == want, "a merged answer differs from the single index"
            rows[workers] = (index.placement_seconds, statistics.median(times))
            index.close()

    print(f"catalogue: {refs} references of {seconds} s, {peaks} peaks ({peaks / refs:.0f} per reference), "
          f"loaded into one Index in {load_s:.2f} s, {index_bytes / 2**20:.0f} MB resident "
          f"({index_bytes / peaks:.1f} bytes per peak)")
    print(f"one Index, one core: {n_queries} queries of 10 s in {single_s:.2f} s "
          f"({single_s / n_queries * 1e3:.0f} ms each), {votes / n_queries:.3g} votes per query, "
          f"{fixed_s / n_queries * 1e3:.1f} ms of it the query's analysis, {ns_per_vote:.2f} ns per vote; "
          f"on two threads {threads_s:.2f} s ({single_s / threads_s:.2f}x)")
    for workers, (place, batch) in rows.items():
        print(f"{workers} worker(s): shards placed in {place:.2f} s; batch of {n_queries} in {batch:.2f} s "
              f"({batch / n_queries * 1e3:.0f} ms per query)")
    print(f"two workers against one: {rows[1][1] / rows[2][1]:.2f}x")

    per_ref_votes = votes / n_queries / refs
    big = 10**6
    core_s = big * per_ref_votes * ns_per_vote * 1e-9 + fixed_s / n_queries
    need = int(-(-core_s // 1))
    peaks_per_worker = big * peaks / refs / need
    print(f"10^6 references: {big * per_ref_votes:.3g} votes per 10 s query, {core_s:.1f} s on one core at "
          f"{ns_per_vote:.2f} ns per vote, so {need} single-core workers for a 1 s answer, each holding "
          f"{peaks_per_worker:.3g} peaks ({peaks_per_worker * index_bytes / peaks / 2**30:.2f} GB)")


if __name__ == "__main__":
    main()
