"""Distributed matching on Dask: a batch of 10 s queries over a catalogue with one and with two
local worker processes (one thread each, one shard per worker), side by side in one run, the
time to place the shards, the per-vote cost on one core, and what they imply for a catalogue of
10^6 references.

    NOLK_AUDIO_LIBRARY=build/release/libnolk_audio.so \
      /usr/bin/python3 bench/python_dask.py CATALOGUE.db [QUERIES=16] [ROUNDS=5] [QUERIES_PER_TASK] [--dask-defaults]

QUERIES_PER_TASK defaults to the sharded index's own (nolk_audio.distributed.QUERIES_PER_TASK).

Both clusters run with the quiet settings of QUIET (as docs/distributed.md recommends for workers that
only match): Dask's periodic housekeeping, left at its defaults, takes about 14 % of a core in
an idle cluster of two workers, on the cores the workers match on. --dask-defaults leaves Dask's
configuration as it is, for comparison.

CATALOGUE.db comes from bench/python_catalogue.py (1,000 references of 180 s by default).
"""

import concurrent.futures
import contextlib
import logging
import pathlib
import resource
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT / "python"))  # the source tree's package unless one is installed

import dask  # noqa: E402
import distributed  # noqa: E402

import nolk_audio  # noqa: E402
import nolk_audio.distributed  # noqa: E402
from nolk_audio.distributed import ShardedIndex  # noqa: E402

RATE = nolk_audio.SAMPLE_RATE
SEED_BASE = 1_000_003  # as bench/python_catalogue.py

# Dask's housekeeping, less often: the workers' statistical profiler (a stack sample every
# 10 ms), the event-loop watchdog (every 20 ms), the system monitor (every 0.5 s) and the
# nannies' memory check (every 0.1 s). Nothing here changes what a task does or where it runs.
QUIET = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "5s",
    "distributed.worker.memory.monitor-interval": "1s",
}


def rss_bytes():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cluster(workers):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                    silence_logs=logging.ERROR)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    defaults = "--dask-defaults" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--dask-defaults"]
    path = args[0]
    n_queries = int(args[1]) if len(args) > 1 else 16
    rounds = int(args[2]) if len(args) > 2 else 5
    per_task = {"queries_per_task": int(args[3])} if len(args) > 3 else {}
    print("Dask configuration: " + ("Dask's defaults" if defaults else
                                    ", ".join(f"{k} = {v}" for k, v in QUIET.items())), flush=True)

    before = rss_bytes()
    load_s, cat = timed(lambda: nolk_audio.Catalogue(path))
    index_bytes = rss_bytes() - before
    refs = len(cat)
    peaks = sum((len(r.signature) - 16) // 6 for r in nolk_audio.catalogue.rows(path))
    seconds = 180
    queries = []
    for k in range(n_queries):
        ref = (k * 61) % refs
        audio = nolk_audio.voices(SEED_BASE + ref, seconds * RATE)
        start = (k * 7) % (seconds - 10)
        queries.append(audio[start * RATE: (start + 10) * RATE].copy())  # not a view of all 180 s
    signatures = [nolk_audio.signature(q) for q in queries]  # queries analysed beforehand
    want = [cat.index.match_bytes(q) for q in queries]
    votes = sum(sum(m.total_votes for m in nolk_audio.Matches.from_bytes(w)) for w in want)
    empty = nolk_audio.Index()

    # Both clusters stay up; every round times each way once, so the ratios of a round are
    # taken under the same load (this machine is shared).
    settings = contextlib.nullcontext() if defaults else dask.config.set(QUIET)
    with settings, cluster(1) as c1, distributed.Client(c1) as client1, cluster(2) as c2, \
            distributed.Client(c2) as client2:
        client1.wait_for_workers(1)
        client2.wait_for_workers(2)
        one = ShardedIndex.from_catalogue(client1, path, shards=1)
        two = ShardedIndex.from_catalogue(client2, path, shards=2)
        one.match(queries[0]), two.match(queries[0])  # warm
        pool = concurrent.futures.ThreadPoolExecutor(2)
        ways = {
            "Index, 1 thread": lambda: [cat.index.match_bytes(q) for q in queries],
            "Index, 2 threads": lambda: list(pool.map(cat.index.match_bytes, queries)),
            "Dask, 1 worker": lambda: [p.result_bytes() for p in one.submit_batch(queries, **per_task)],
            "Dask, 2 workers": lambda: [p.result_bytes() for p in two.submit_batch(queries, **per_task)],
            "query analysis alone": lambda: [empty.match_bytes(q) for q in queries],
            # The part that the workers share: the same batches given as Signatures.
            "Index, 1 thread, sigs": lambda: [cat.index.match_signature_bytes(s) for s in signatures],
            "Index, 2 threads, sigs": lambda: list(pool.map(cat.index.match_signature_bytes, signatures)),
            "Dask, 1 worker, sigs": lambda: [p.result_bytes() for p in one.submit_batch(signatures, **per_task)],
            "Dask, 2 workers, sigs": lambda: [p.result_bytes() for p in two.submit_batch(signatures, **per_task)],
        }
        clients = {"Dask, 1 worker": client1, "Dask, 2 workers": client2,
                   "Dask, 1 worker, sigs": client1, "Dask, 2 workers, sigs": client2}
        times = {name: [] for name in ways}
        cpu = {name: [0.0, 0.0] for name in clients}  # CPU seconds: this process (client, scheduler), workers
        for _ in range(rounds):
            for name, fn in ways.items():
                c = clients.get(name)
                before = (cpu_seconds(), sum(c.run(cpu_seconds).values())) if c else None
                t, got = timed(fn)
                times[name].append(t)
                if c:
                    cpu[name][0] += cpu_seconds() - before[0]
                    cpu[name][1] += sum(c.run(cpu_seconds).values()) - before[1]
                if name != "query analysis alone":
                    assert got == want, f"{name}: an answer differs from the single index"
        placement = (one.placement_seconds, two.placement_seconds)
        pool.shutdown()
    cat.close()
    empty.close()

    med = {name: statistics.median(t) for name, t in times.items()}
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))  # noqa: E731
    fixed_s = med["query analysis alone"] / n_queries
    ns_per_vote = (med["Index, 1 thread"] / n_queries - fixed_s) / (votes / n_queries) * 1e9

    print(f"catalogue: {refs} references of {seconds} s, {peaks} peaks ({peaks / refs:.0f} per reference), "
          f"loaded into one Index in {load_s:.2f} s, {index_bytes / 2**20:.0f} MB resident "
          f"({index_bytes / peaks:.1f} bytes per peak)")
    print(f"shards placed in {placement[0]:.2f} s (1 worker, 1 shard) and {placement[1]:.2f} s (2 workers, 2 shards)")
    print(f"batches of {n_queries} queries of 10 s, {votes / n_queries:.3g} votes each, "
          f"{per_task.get('queries_per_task', nolk_audio.distributed.QUERIES_PER_TASK)} queries per task; "
          f"median of {rounds} rounds:")
    for name, t in med.items():
        print(f"  {name:24s} {t:6.2f} s  ({t / n_queries * 1e3:5.0f} ms per query)")
    print(f"two workers against one: {ratio('Dask, 1 worker', 'Dask, 2 workers'):.2f}x; "
          f"two threads against one on one Index: {ratio('Index, 1 thread', 'Index, 2 threads'):.2f}x "
          f"(per-round ratios, median)")
    for name, (here, workers) in cpu.items():
        print(f"{name}: CPU per query {here / rounds / n_queries * 1e3:.2f} ms in the client's process (the "
              f"client's analysis, merging, its scheduler and nannies), {workers / rounds / n_queries * 1e3:.2f} ms "
              f"in the workers")
    print(f"queries given as Signatures: two workers against one: "
          f"{ratio('Dask, 1 worker, sigs', 'Dask, 2 workers, sigs'):.2f}x; two threads against one on one Index: "
          f"{ratio('Index, 1 thread, sigs', 'Index, 2 threads, sigs'):.2f}x")
    per_ref_us = (med["Index, 1 thread"] / n_queries - fixed_s) / refs * 1e6
    print(f"per vote: {ns_per_vote:.2f} ns ({per_ref_us:.0f} us per reference and query), after "
          f"{fixed_s * 1e3:.1f} ms of the query's own analysis")

    per_ref_votes = votes / n_queries / refs
    big = 10**6
    core_s = big * per_ref_votes * ns_per_vote * 1e-9 + fixed_s
    need = int(-(-core_s // 1))
    peaks_per_worker = big * peaks / refs / need
    print(f"10^6 references: {big * per_ref_votes:.3g} votes per 10 s query, {core_s:.1f} s on one core, so {need} "
          f"single-core workers for a 1 s answer, each holding {peaks_per_worker:.3g} peaks "
          f"({peaks_per_worker * index_bytes / peaks / 2**30:.2f} GB at {index_bytes / peaks:.1f} bytes per peak)")


if __name__ == "__main__":
    main()
