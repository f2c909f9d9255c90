"""The sharded index on a real Dask cluster: a LocalCluster of two worker processes on
loopback. Every merged answer must equal, byte for byte, what one Index holding the whole
catalogue gives; a worker killed in the middle of a batch must not change a single answer."""

import logging
import os
import signal
import time

import numpy as np
import pytest

import nolk_audio
from catalogue_file import write_catalogue
from conftest import search_records

distributed = pytest.importorskip("distributed")
from nolk_audio import _ffi  # noqa: E402
from nolk_audio.distributed import ShardedIndex, merge  # noqa: E402

RATE = nolk_audio.SAMPLE_RATE
WAIT = 120  # seconds any one answer may take before the test fails instead of hanging

REFERENCES = [nolk_audio.voices(500 + k, 15 * RATE) for k in range(9)]
SIGNATURES = [nolk_audio.signature(r) for r in REFERENCES]
# Excerpts of references at different offsets, and audio from nowhere (near ties, many records).
QUERIES = [REFERENCES[k][(k % 4) * RATE: (k % 4 + 8) * RATE] for k in range(len(REFERENCES))] + [
    nolk_audio.voices(9000 + k, 8 * RATE) for k in range(4)] + [np.zeros(0, np.int32)]


def start_cluster():
    # Every server on loopback: the scheduler and worker comms, and their HTTP endpoints too
    # (without an address they listen on every interface, dashboard or not).
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                    silence_logs=logging.ERROR)


@pytest.fixture(scope="module")
def client():
    with start_cluster() as cluster, distributed.Client(cluster) as c:
        c.wait_for_workers(2, timeout=WAIT)
        yield c


@pytest.fixture(scope="module")
def catalogue_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("catalogue") / "refs.db"
    damaged = bytearray(SIGNATURES[3].to_bytes())
    damaged[8:16] = b"\xff" * 8  # a band mask the peaks do not give
    entries = [(10 + 3 * k, f"ref-{k}.wav", bytes(damaged) if k == 3 else s.to_bytes()) for k, s in enumerate(SIGNATURES)]
    write_catalogue(path, entries)
    return path


@pytest.fixture(scope="module")
def whole(catalogue_path):
    with nolk_audio.Catalogue(catalogue_path) as c:
        yield c, [c.index.match_bytes(q) for q in QUERIES]


def test_the_cluster_listens_on_loopback_only(client):
    psutil = pytest.importorskip("psutil")
    pids = {os.getpid(), *client.run(os.getpid).values()}
    pids |= {p.pid for pid in list(pids) for p in psutil.Process(pid).children(recursive=True)}
    listening = [c.laddr for pid in pids for c in psutil.Process(pid).connections(kind="inet")
                 if c.status == psutil.CONN_LISTEN]
    assert len(listening) >= 4  # the scheduler and two workers at least
    assert {addr.ip for addr in listening} == {"127.0.0.1"}, listening


@pytest.mark.parametrize("shards", [1, 2, 3, 8])
def test_catalogue_shards_merge_to_the_whole_index(client, catalogue_path, whole, shards):
    c, want = whole
    with ShardedIndex.from_catalogue(client, catalogue_path, shards=shards) as index:
        assert index.shard_count == shards
        assert (index.ids, index.names, index.skipped) == (c.ids, c.names, c.skipped)
        assert [p.result_bytes(WAIT) for p in [index.submit(q) for q in QUERIES]] == want
        results = index.match_batch(QUERIES[:3])
        assert [r.best.name for r in results] == [c.names[c.ids.index(10 + 3 * k)] for k in range(3)]
        # Each record's runner-up and the verdict, as the whole index's engine gives them.
        for r, q in zip(results, QUERIES[:3]):
            one = c.match(q)
            assert [(m.id, m.votes, m.runner_up) for m in r] == [(m.id, m.votes, m.runner_up) for m in one]
            assert r.identified == one.identified and all(m.runner_up is not None for m in r)


def test_signature_shards_merge_to_the_whole_index(client):
    with nolk_audio.Index() as one:
        for s in SIGNATURES:
            one.add_signature(s)
        want = [one.match_bytes(q) for q in QUERIES]
    with ShardedIndex.from_signatures(client, SIGNATURES, shards=2) as index:
        # Each shard was built on its own worker, from the streams sent to it.
        where = index.where()
        assert len({w[0] for w in where.values()}) == 2
        assert [d["references"] for d in index.describe()] == [4, 5]
        assert len(index) == len(SIGNATURES)
        got = [index.match(q).to_bytes() for q in QUERIES]
        assert got == want


def _forbid_audio_matching():
    # On a worker: a shard that analysed a query's audio itself, instead of matching the
    # signature the client sent, fails the task.
    def refuse(*args, **kwargs):
        raise AssertionError("a shard matched the query's audio")

    nolk_audio.Index._match_bytes_allowed = nolk_audio.Index.match_bytes
    nolk_audio.Index.match_bytes = refuse


def _allow_audio_matching():
    nolk_audio.Index.match_bytes = nolk_audio.Index._match_bytes_allowed
    del nolk_audio.Index._match_bytes_allowed


STEREO = np.stack([QUERIES[1], QUERIES[1][::-1]], axis=1)


@pytest.mark.parametrize("query, channels, audio", [
    (QUERIES[2], None, QUERIES[2]),
    (QUERIES[2].tobytes(), None, QUERIES[2]),
    (nolk_audio.signature(QUERIES[2]), None, QUERIES[2]),
    (nolk_audio.signature(QUERIES[-1]), None, QUERIES[-1]),
    (STEREO, None, STEREO),
    (STEREO.reshape(-1), 2, STEREO),
    (STEREO.tobytes(), 2, STEREO),
    (nolk_audio.signature(STEREO), None, STEREO),
], ids=["array", "pcm-bytes", "signature", "empty-signature", "frames-by-channels", "interleaved",
        "interleaved-bytes", "stereo-signature"])
def test_the_shards_match_the_signature_the_client_computed(client, catalogue_path, whole, query, channels, audio):
    c, _ = whole
    want = c.index.match_bytes(audio)
    client.run(_forbid_audio_matching)
    try:
        with ShardedIndex.from_catalogue(client, catalogue_path, shards=3) as index:
            assert index.match(query, channels).to_bytes() == want
            assert [p.result_bytes(WAIT) for p in index.submit_batch([query, query], channels)] == [want, want]
    finally:
        client.run(_allow_audio_matching)


@pytest.mark.parametrize("queries_per_task", [1, 3, 4, len(QUERIES), 100])
def test_a_batch_in_groups_of_any_size_merges_to_the_whole_index(client, catalogue_path, whole, queries_per_task):
    c, want = whole
    with ShardedIndex.from_catalogue(client, catalogue_path, shards=2) as index:
        pending = index.submit_batch(QUERIES, queries_per_task=queries_per_task)
        # Asked for last to first: a group's answers are fetched once, for whichever query asks.
        got = [p.result_bytes(WAIT) for p in reversed(pending)][::-1]
        assert got == want
        assert all(p.done() for p in pending)
        assert [r.to_bytes() for r in index.match_batch(QUERIES, queries_per_task=queries_per_task)] == want


def test_a_group_needs_a_query(client):
    with ShardedIndex.from_signatures(client, SIGNATURES[:2]) as index:
        with pytest.raises(ValueError, match="at least one query"):
            index.submit_batch(QUERIES[:2], queries_per_task=0)


@pytest.mark.parametrize("query, channels, error", [
    (nolk_audio.signature(QUERIES[0]), 1, ValueError),     # a signature has no channels to give
    (QUERIES[0][:-1].tobytes(), 2, nolk_audio.NolkAudioError),  # not whole frames
    (QUERIES[0].astype(np.float32), None, TypeError),
], ids=["signature-with-channels", "partial-frame", "float-samples"])
def test_a_refused_query_fails_its_batch_and_leaves_no_task(client, query, channels, error):
    with ShardedIndex.from_signatures(client, SIGNATURES[:2]) as index:
        with pytest.raises(error):
            index.submit_batch([QUERIES[0]] * 9 + [query], channels)
        assert not [key for key in client.futures if key.startswith("nolk-match-")]


def test_a_refused_stream_fails_the_placement(client):
    bad = bytearray(SIGNATURES[0].to_bytes())
    bad[-1] = 99
    with pytest.raises(nolk_audio.NolkAudioError) as e:
        ShardedIndex.from_signatures(client, SIGNATURES[1:] + [bytes(bad)], shards=2)
    assert e.value.status == -2


def _stream(records, frames=7, peaks=9):
    body = np.array(records, dtype=_ffi.MATCH_STREAM_DTYPE).tobytes()
    return np.array([frames, peaks, len(records)], ">u4").tobytes() + body


TIE_A = [(0, 1, 5, 9), (1, 2, 3, 9)]
TIE_B = [(0, 3, 5, 9), (1, 4, 4, 9)]


@pytest.mark.parametrize("shards, global_ids, want", [
    # Interleaved ids: ties on votes interleave by global id.
    ([TIE_A, TIE_B], [[2, 10], [1, 4]], [(1, 3, 5), (2, 1, 5), (4, 4, 4), (10, 2, 3)]),
    # Ascending ranges, one per shard in order (how a sharded index numbers them).
    ([TIE_A, TIE_B], [[0, 1], [2, 3]], [(0, 1, 5), (2, 3, 5), (3, 4, 4), (1, 2, 3)]),
    # The same ranges with the shards the other way round: the later shard's tie comes first.
    ([TIE_A, TIE_B], [[2, 3], [0, 1]], [(0, 3, 5), (2, 1, 5), (1, 4, 4), (3, 2, 3)]),
    # A shard without references between two that tie.
    ([TIE_A, [], TIE_B], [[0, 1], [], [2, 3]], [(0, 1, 5), (2, 3, 5), (3, 4, 4), (1, 2, 3)]),
    ([[], []], [[], []], []),
], ids=["interleaved", "ascending-ranges", "ranges-reversed", "empty-shard", "no-records"])
def test_ties_break_by_global_id(shards, global_ids, want):
    merged = nolk_audio.Matches.from_bytes(merge([_stream(r) for r in shards], global_ids))
    assert [(m.id, m.offset, m.votes) for m in merged] == want
    assert all(m.total_votes == 9 for m in merged)
    assert (merged.query_frame_count, merged.query_peak_count) == (7, 9)


def test_answers_to_different_queries_do_not_merge():
    with pytest.raises(nolk_audio.NolkAudioError, match="different queries"):
        merge([_stream(TIE_A), _stream(TIE_B, peaks=8)], [[0, 1], [2, 3]])


def test_an_empty_catalogue(client, tmp_path):
    path = tmp_path / "empty.db"
    write_catalogue(path, [])
    with ShardedIndex.from_catalogue(client, path) as index:
        assert index.shard_count == 0
        with nolk_audio.Index() as empty:
            assert index.match(QUERIES[0]).to_bytes() == empty.match_bytes(QUERIES[0])


def test_a_closed_sharded_index_refuses_use(client):
    index = ShardedIndex.from_signatures(client, SIGNATURES[:2])
    index.close()
    with pytest.raises(ValueError, match="closed"):
        index.match(QUERIES[0])
    index.close()


def test_a_worker_killed_mid_batch_changes_no_answer(catalogue_path, whole):
    c, want = whole
    batch = QUERIES * 6
    expected = want * 6
    with start_cluster() as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=WAIT)
        with ShardedIndex.from_catalogue(client, catalogue_path, shards=4) as index:
            victim = index.where()[0][0]
            victim_pid = client.run(os.getpid, workers=[victim])[victim]
            assert any(d["built_by"] == (victim, victim_pid) for d in index.describe())
            pending = index.submit_batch(batch)
            deadline = time.monotonic() + WAIT
            while sum(p.done() for p in pending) < 3 and time.monotonic() < deadline:
                time.sleep(0.005)
            os.kill(victim_pid, signal.SIGKILL)
            done_at_kill = sum(p.done() for p in pending)
            assert done_at_kill < len(batch), "the batch ended before the kill; make it longer"
            got = [p.result_bytes(WAIT) for p in pending]
            assert got == expected
            # The shards the dead worker held were built again by a live process.
            alive = client.run(os.getpid)
            builders = [tuple(d["built_by"]) for d in index.describe()]
            assert all(pid != victim_pid for _, pid in builders)
            assert all(alive.get(addr) == pid for addr, pid in builders)


# ---- shards searching through their candidate indexes ----

SEARCH_EXCERPTS = [(0, 0.0, 2.0), (700, 0.5, 2.0), (1100, 1.0, 1.8), (2000, 0.25, 2.5)]


@pytest.fixture(scope="module")
def fine_whole(many_index):
    return many_index


@pytest.mark.parametrize("source", ["signatures", "catalogue"])
def test_sharded_search_finds_what_the_full_vote_finds(client, many_references, fine_whole, tmp_path, source):
    from conftest import many_reference

    from_ = nolk_audio.search_from()
    queries = [many_reference(k)[int(a * RATE): int((a + s) * RATE)] for k, a, s in SEARCH_EXCERPTS]
    if source == "catalogue":
        path = tmp_path / "fine.db"
        write_catalogue(path, [(1 + k, f"r{k}", f.signature.to_bytes(), f.bins) for k, f in enumerate(many_references)],
                        version=2)
        make = lambda shards: ShardedIndex.from_catalogue(client, path, shards=shards)  # noqa: E731
    else:
        make = lambda shards: ShardedIndex.from_signatures(client, many_references, shards=shards)  # noqa: E731
    with make(2) as index:
        assert all(d["with_bins"] == d["references"] >= from_ for d in index.describe())
        pending = index.submit_batch(queries, queries_per_task=3)
        for p, q, (k, _, _) in zip(pending, queries, SEARCH_EXCERPTS):
            result = p.result(WAIT)
            # Each shard searched its own candidate index.
            assert [s.reason for s in p.searches(WAIT)] == [nolk_audio.SearchReason.CANDIDATES] * 2
            assert all(0 < s.candidates == s.voted < from_ for s in p.searches(WAIT))
            full = fine_whole.match(q, exhaustive=True)
            assert search_records(result)[0][:3] == search_records(full)[0][:3] and result.best.id == k and result.identified
            chosen = {r.id for r in result}
            assert search_records(result) == [r for r in search_records(full) if r[0] in chosen]
            assert result.best.name == (f"r{k}" if source == "catalogue" else None)
        # Asked to vote everything, the shards give the whole index's match stream byte for byte.
        every = index.submit_batch(queries, exhaustive=True)
        assert [p.result_bytes(WAIT) for p in every] == [fine_whole.match_bytes(q) for q in queries]
        assert all(s.reason == nolk_audio.SearchReason.REQUEST for p in every for s in p.searches(WAIT))
    # Each shard decides by its own size: three shards of the same references are each too small.
    with make(3) as index:
        pending = index.submit_batch(queries)
        assert [p.result_bytes(WAIT) for p in pending] == [fine_whole.match_bytes(q) for q in queries]
        assert all(s.reason == nolk_audio.SearchReason.SIZE for p in pending for s in p.searches(WAIT))
