"""A sharded index on Dask's distributed scheduler.

A catalogue too large for one machine is split into shards that live in the memory of Dask
workers. The client analyses a query once and sends its signature stream and the bins of its
peaks to every shard; each shard searches the queries of a group among its own references
through the library's engine (:mod:`nolk_audio.search`: a shard holding at least
``search_from()`` references with bins votes only the candidates its candidate index finds, and
its references without bins; a smaller one, or ``exhaustive=True``, votes all of them) and
returns their ranked lists as arrays (the match streams' headers, their records one after the
other, every record's local runner-up, and what each search did); the lists are merged by votes
descending, then global id ascending, with one sort per group, and judged as Index.match judges
them. Because a reference's record depends only on that reference and the query, and a search
gives each reference it votes exactly the record a full vote gives, every merged record is the
one a single :class:`~nolk_audio.Index` holding the whole catalogue gives it; when every shard
votes all its references the merged list is that index's, byte for byte.

Each shard is built once, on its worker, from its slice of a catalogue file (the worker reads
the rows itself) or from the signature streams sent to it; never from audio. A shard is the
result of an ordinary Dask task, so when its worker dies the scheduler runs that task again on
a surviving worker, and the queries waiting on it run there: a batch still answers exactly,
at the price of rebuilding the lost shards. Moving a shard between workers (rare: it reports
its size, so the scheduler keeps its queries where it lives) also rebuilds it from its slice
rather than shipping native memory.

    from distributed import Client
    from nolk_audio.distributed import ShardedIndex

    client = Client("tcp://scheduler:8786")
    with ShardedIndex.from_catalogue(client, "/shared/catalogue.db") as index:
        for result in index.match_batch(queries):     # int32 arrays as Index.match takes, or Signatures
            print(result.best.name if result.identified else "no match")

The catalogue path must name the same file on every worker (a shared file system).
"""

import itertools
import struct
import threading
import time
import uuid

import distributed
import numpy as np

from . import catalogue as _catalogue
from ._ffi import (FAILED, IDENTIFY_FIELDS, IDENTIFY_HEADER_FORMAT, MATCH_HEADER, MATCH_RECORD, MATCH_STREAM_DTYPE,
                   U32_MAX, NolkAudioError)
from ._ffi import records as _ffi_records
from .index import Index, Matches
from .search import SearchInfo
from .signatures import FineSignature, Signature, fine_signature

__all__ = ["ShardedIndex", "merge", "QUERIES_PER_TASK"]

# The match record with the byte order of this machine, for arithmetic on its fields.
_NATIVE_RECORD = MATCH_STREAM_DTYPE.newbyteorder("=")

#: Queries a batch sends to each shard in one task, unless told otherwise.
QUERIES_PER_TASK = 8


class Shard:
    """References in one worker's memory: an Index built from ``spec``.

    ``spec`` is ``("catalogue", path, first_id, last_id)`` (the catalogue rows with ids in that
    range, loaded as Catalogue loads them: with their bins when they have them, refused
    signatures skipped) or ``("signatures", first, streams)``, each a signature stream or a pair
    (signature stream, bins stream) that the library must accept. Pickling a shard pickles its
    spec, so wherever it is unpickled it is rebuilt from its slice.
    """

    def __init__(self, spec):
        self.spec = spec
        self.index = Index()
        if spec[0] == "catalogue":
            _, path, first, last = spec
            rows = list(_catalogue.rows(path, first, last))
            self.ids, self.names, self.skipped, _ = _catalogue.load(self.index, rows)
            self.nbytes = sum(len(r.signature) + len(r.bins or b"") for r in rows)
        elif spec[0] == "signatures":
            _, first, streams = spec
            for stream in streams:
                if isinstance(stream, tuple):
                    self.index.add_fine_signature(*stream)
                else:
                    self.index.add_signature(stream)
            self.ids, self.names, self.skipped = list(range(first, first + len(streams))), None, []
            self.nbytes = sum(sum(map(len, s)) if isinstance(s, tuple) else len(s) for s in streams)
        else:
            raise ValueError(f"unknown shard spec {spec[0]!r}")
        self.built_by = _worker_identity()

    def __reduce__(self):
        return (Shard, (self.spec,))

    def __sizeof__(self):
        # What the scheduler weighs before moving it and counts against the worker's memory:
        # the native index holds about 14 bytes per peak, a round allowance above the resident
        # sizes measured in docs/distributed.md ("Measured").
        return 14 * self.nbytes // 6 + object.__sizeof__(self)

    def describe(self):
        return {"ids": self.ids, "names": self.names, "skipped": self.skipped, "built_by": self.built_by,
                "references": len(self.index), "with_bins": self.index.fine_references, "nbytes": self.nbytes}


def _worker_identity():
    import os

    try:
        from distributed import get_worker

        return get_worker().address, os.getpid()
    except (ImportError, ValueError):
        return None, os.getpid()


def _describe(shard):
    return shard.describe()


def _match(shard, queries, exhaustive=False):
    """Every query of a group, (signature stream, bins stream or None), searched in one shard."""
    return _pack_identified([shard.index.search_signature_bytes(sig, bins, exhaustive=exhaustive)
                             for sig, bins in queries])


def _pack(streams):
    """Match streams as two arrays: the headers, one row (frames, peaks, count) per stream, and
    every stream's records one after the other. Two buffers travel between processes as they
    are, where a list of streams would be pickled item by item."""
    headers = np.frombuffer(b"".join(s[:MATCH_HEADER] for s in streams), dtype=">u4").reshape(-1, 3)
    records = np.frombuffer(b"".join(s[MATCH_HEADER:] for s in streams), dtype=MATCH_STREAM_DTYPE)
    return headers, records


def _pack_identified(searched):
    """The engine's identify streams of one try each, with what their searches did, packed as
    _pack packs the match streams of the same queries (their records are the same, in the same
    order), and two more arrays: every record's local runner-up, and one row per query
    (exhaustive, reason, voted, candidates, postings) of its search."""
    headers, records, runner_ups = [], [], []
    infos = np.array([tuple(int(v) for v in info) for _, info in searched], dtype=np.uint64).reshape(-1, 5)
    for s, _ in searched:
        (_, header_size, record_size, frames, peaks, _, _, _, _, _, count) = struct.unpack_from(IDENTIFY_HEADER_FORMAT, s)
        r = _ffi_records(s, IDENTIFY_FIELDS, header_size, record_size, count)
        m = np.empty(count, dtype=MATCH_STREAM_DTYPE)
        for f in ("id", "offset", "votes", "total_votes"):
            m[f] = r[f]
        headers.append((frames, peaks, count))
        records.append(m)
        runner_ups.append(r["runner_up"].astype(">u4"))
    return (np.array(headers, dtype=">u4").reshape(-1, 3), np.concatenate(records) if records else np.empty(0, MATCH_STREAM_DTYPE),
            np.concatenate(runner_ups) if runner_ups else np.empty(0, ">u4"), infos)


def merge(streams, global_ids):
    """One match stream from per-shard ones: shard ``k``'s local id ``i`` becomes
    ``global_ids[k][i]``; records ranked by votes descending, then global id ascending."""
    return _merge_packed([_pack([s]) for s in streams], global_ids)[0][0]


def _merge_packed(answers, global_ids):
    """The merged match stream of each query from every shard's packed answer to the same
    queries (``answers[k]`` is shard ``k``'s, as :func:`_pack` or :func:`_pack_identified` gives
    it), and each merged stream's runner-ups in its record order (None for answers without).

    One sort serves all the queries: the key is the query's position, then votes descending.
    When each shard's global ids ascend and every shard's lie above the previous shard's (as a
    sharded index numbers them), a stable sort of the records taken shard by shard leaves ties
    in global id order already, since each shard's list ranks its ties by local id; otherwise
    the global id is a third key."""
    headers = [a[0] for a in answers]
    first = headers[0]
    if any(len(h) != len(first) or not np.array_equal(h[:, :2], first[:, :2]) for h in headers[1:]):
        raise NolkAudioError(FAILED, "merge", "the shards saw different queries")
    counts = np.stack([h[:, 2].astype(np.int64) for h in headers])  # shards x queries
    records = np.concatenate([a[1] for a in answers]).astype(_NATIVE_RECORD)
    runner_ups = np.concatenate([a[2] for a in answers]) if all(len(a) >= 3 for a in answers) else None
    ids = [np.asarray(g, dtype=np.int64) for g in global_ids]
    local = records["id"].astype(np.int64)
    shard_of = np.repeat(np.arange(len(answers)), counts.sum(axis=1))
    offsets = np.cumsum([0] + [len(g) for g in ids[:-1]])
    records["id"] = np.concatenate(ids)[offsets[shard_of] + local] if records.size else local
    query = np.concatenate([np.repeat(np.arange(len(first), dtype=np.uint64), c) for c in counts])
    key = (query << np.uint64(32)) | (np.uint64(U32_MAX) - records["votes"].astype(np.uint64))
    held = [g for g in ids if g.size]
    ordered = all(np.all(np.diff(g) > 0) for g in held) and all(a[-1] < b[0] for a, b in zip(held, held[1:]))
    order = np.argsort(key, kind="stable") if ordered else np.lexsort((records["id"], key))
    body = records[order].astype(MATCH_STREAM_DTYPE).tobytes()
    ups = runner_ups[order].tolist() if runner_ups is not None else None
    totals = counts.sum(axis=0)
    merged_headers = first.copy()
    merged_headers[:, 2] = totals
    merged_headers = merged_headers.tobytes()
    ends = (np.cumsum(totals) * MATCH_RECORD).tolist()
    starts = [0] + ends[:-1]
    streams = [merged_headers[MATCH_HEADER * i:MATCH_HEADER * (i + 1)] + body[a:b] for i, (a, b) in enumerate(zip(starts, ends))]
    per_query = [None if ups is None else ups[a // MATCH_RECORD:b // MATCH_RECORD] for a, b in zip(starts, ends)]
    return streams, per_query


class _Group:
    """Some queries of a batch, sent to every shard as one task each; the shards' answers are
    fetched and merged once, by whichever of the queries' results is asked for first."""

    def __init__(self, owner, futures):
        self._owner = owner
        self._futures = futures
        self._merged = None
        self._lock = threading.Lock()

    def done(self):
        return self._merged is not None or all(f.done() for f in self._futures)

    def merged(self, timeout):
        with self._lock:
            if self._merged is None:
                client = self._owner._client
                distributed.wait(self._futures, timeout=timeout)
                answers = client.gather(self._futures)
                streams, runner_ups = _merge_packed(answers, self._owner._global_ids)
                searches = [[SearchInfo.of(*a[3][i].tolist()) for a in answers] for i in range(len(streams))]
                self._merged = streams, runner_ups, searches
                for f in self._futures:
                    f.release()
                self._futures = ()
            return self._merged


class PendingMatch:
    """A query sent to every shard; :meth:`result` waits for the merged :class:`Matches`."""

    def __init__(self, owner, group, position):
        self._owner = owner
        self._group = group
        self._position = position

    def done(self):
        return self._group.done()

    def result_bytes(self, timeout=None):
        """The merged match stream: the records the shards' searches voted, each as one Index
        holding the whole catalogue gives it; when every shard voted all its references
        (``exhaustive=True``, shards below ``search_from()`` references with bins, a query
        without bins) byte for byte what that Index gives (:meth:`Index.match_signature_bytes`)."""
        return self._group.merged(timeout)[0][self._position]

    def searches(self, timeout=None):
        """What each shard's search did for this query: one :class:`~nolk_audio.SearchInfo` per
        shard, in shard order."""
        return self._group.merged(timeout)[2][self._position]

    def result(self, timeout=None):
        """The merged :class:`Matches`, each record with its local runner-up and the verdict of
        :meth:`Index.match`."""
        streams, runner_ups, _ = self._group.merged(timeout)
        m = Matches.from_bytes(streams[self._position], self._owner.names)
        ups = runner_ups[self._position]
        if ups is not None:
            m = Matches(m.query_frame_count, m.query_peak_count, [r._replace(runner_up=u) for r, u in zip(m.matches, ups)])
        return m


class ShardedIndex:
    """An index whose shards live on Dask workers; build it with :meth:`from_catalogue` or
    :meth:`from_signatures`. Ids are global: the position of a reference in the whole
    catalogue, as one :class:`~nolk_audio.Index` (or :class:`~nolk_audio.Catalogue`) would
    number it. A context manager; closing releases the shards."""

    def __init__(self, client, specs, names_from_shards):
        self._client = client
        self._tag = uuid.uuid4().hex[:12]
        self._sent = itertools.count()
        workers = sorted(client.scheduler_info()["workers"])
        start = time.perf_counter()
        self._shards = []
        for k, spec in enumerate(specs):
            # A loose placement: shard k starts on worker k mod n, and may be rebuilt anywhere.
            where = [workers[k % len(workers)]] if workers else None
            self._shards.append(client.submit(Shard, spec, key=f"nolk-shard-{self._tag}-{k}", pure=False,
                                              workers=where, allow_other_workers=True))
        described = client.gather([client.submit(_describe, s, pure=False) for s in self._shards])
        #: Seconds it took to build every shard on its worker.
        self.placement_seconds = time.perf_counter() - start
        self._global_ids, self.names, self.ids, self.skipped = [], [] if names_from_shards else None, [], []
        for d in described:
            base = len(self.ids)
            self._global_ids.append(np.arange(base, base + d["references"], dtype=np.int64))
            self.ids.extend(d["ids"])
            self.skipped.extend(d["skipped"])
            if names_from_shards:
                self.names.extend(d["names"])
        self._closed = False

    @classmethod
    def from_catalogue(cls, client, path, shards=None):
        """Shards of the catalogue file at ``path`` (the tool's SQLite catalogue; the same path
        on every worker), ``shards`` of them (default: one per worker), each a contiguous range
        of catalogue ids that its worker reads itself. Index ids, names and skipped references
        come out as :class:`~nolk_audio.Catalogue` gives them."""
        ids = _catalogue.ids(path)
        n = _shard_count(client, shards, len(ids))
        bounds = np.linspace(0, len(ids), n + 1).astype(int)
        specs = [("catalogue", str(path), ids[bounds[k]], ids[bounds[k + 1] - 1]) for k in range(n)
                 if bounds[k + 1] > bounds[k]]
        return cls(client, specs, names_from_shards=True)

    @classmethod
    def from_signatures(cls, client, signatures, shards=None):
        """Shards of stored references sent to the workers: :class:`~nolk_audio.FineSignature`
        objects or (signature stream, bins stream) pairs, added with their bins, or
        :class:`~nolk_audio.Signature` objects or signature streams, added without (voted in full
        by every search); reference ``i`` is ``signatures[i]``. NolkAudioError -2 if the library
        refuses one. The streams travel in the shards' task specs, so a lost shard is rebuilt
        from them."""
        streams = [_reference_streams(s) for s in signatures]
        n = _shard_count(client, shards, len(streams))
        bounds = np.linspace(0, len(streams), n + 1).astype(int)
        specs = [("signatures", int(bounds[k]), streams[bounds[k]:bounds[k + 1]]) for k in range(n)
                 if bounds[k + 1] > bounds[k]]
        return cls(client, specs, names_from_shards=False)

    def _check(self):
        if self._closed:
            raise ValueError("the sharded index is closed")

    def submit_batch(self, queries, channels=None, queries_per_task=QUERIES_PER_TASK, exhaustive=False):
        """Sends every query to every shard and returns one :class:`PendingMatch` per query at
        once. A query is ``samples`` as for :meth:`Index.match`, or its
        :class:`~nolk_audio.FineSignature`, or its :class:`Signature` (without bins: every shard
        then votes all its references).

        The client analyses each query once; its signature stream and bins (about 3 KB for 10 s
        of audio) go to the shards in their tasks' arguments, and each shard searches them with
        :meth:`Index.search_signature_bytes`, which answers exactly as searching with the audio
        does (``exhaustive=True``: every reference voted).
        Every ``queries_per_task`` consecutive queries make one task per shard, sent as soon as
        they are analysed, so the shards start while the client analyses the rest. A task's
        arguments travel with it, so a lost worker loses no query. A query the library refuses
        raises here, and the tasks sent for the batch so far are cancelled."""
        self._check()
        queries_per_task = int(queries_per_task)
        if queries_per_task < 1:
            raise ValueError("at least one query per task")
        queries = list(queries)
        if not self._shards:
            return [_Empty(_signature_stream(q, channels), self.names) for q in queries]
        pending, sent = [], []
        try:
            for start in range(0, len(queries), queries_per_task):
                streams = [_signature_stream(q, channels) for q in queries[start:start + queries_per_task]]
                number = next(self._sent)
                futures = [self._client.submit(_match, shard, streams, bool(exhaustive), pure=False,
                                               key=f"nolk-match-{self._tag}-{number}-{k}")
                           for k, shard in enumerate(self._shards)]
                sent.extend(futures)
                group = _Group(self, futures)
                pending.extend(PendingMatch(self, group, i) for i in range(len(streams)))
        except BaseException:
            self._client.cancel(sent)
            raise
        return pending

    def submit(self, samples, channels=None, exhaustive=False):
        """Sends one query (``samples`` as for :meth:`Index.match`, or its
        :class:`~nolk_audio.FineSignature` or :class:`Signature`) to every shard."""
        return self.submit_batch([samples], channels, exhaustive=exhaustive)[0]

    def match(self, samples, channels=None, exhaustive=False):
        """The merged :class:`Matches` of one query."""
        return self.submit(samples, channels, exhaustive).result()

    def match_batch(self, queries, channels=None, queries_per_task=QUERIES_PER_TASK, exhaustive=False):
        """The merged :class:`Matches` of every query, in order; the shards work on all of them
        at once (see :meth:`submit_batch`)."""
        return [p.result() for p in self.submit_batch(queries, channels, queries_per_task, exhaustive)]

    def where(self):
        """Shard number -> the workers holding it now."""
        who = self._client.who_has(self._shards)
        return {k: sorted(who.get(s.key, ())) for k, s in enumerate(self._shards)}

    def describe(self):
        """What each shard reports: its catalogue ids, names, skipped rows and who built it."""
        return self._client.gather([self._client.submit(_describe, s, pure=False) for s in self._shards])

    def __len__(self):
        return len(self.ids)

    @property
    def shard_count(self):
        return len(self._shards)

    def close(self):
        if not self._closed:
            self._closed = True
            for s in self._shards:
                s.release()
            self._shards = []

    def __enter__(self):
        self._check()
        return self

    def __exit__(self, *exc):
        self.close()


class _Empty:
    """The answer of an index without references: the query's header and no records."""

    def __init__(self, query, names):
        with Index() as empty:
            self._stream = empty.match_signature_bytes(query[0])
        self._names = names

    def done(self):
        return True

    def result_bytes(self, timeout=None):
        return self._stream

    def searches(self, timeout=None):
        return []

    def result(self, timeout=None):
        return Matches.from_bytes(self._stream, self._names)


def _signature_stream(query, channels):
    """(signature stream, bins stream or None) of a query: audio is analysed here, once."""
    if isinstance(query, (Signature, FineSignature)):
        if channels is not None:
            raise ValueError("ShardedIndex.match: channels given for a query that is already a Signature")
        if isinstance(query, Signature):
            return query.to_bytes(), None
    else:
        query = fine_signature(query, channels)
    return query.signature.to_bytes(), query.bins


def _reference_streams(reference):
    """A reference as a shard spec holds it: (signature stream, bins stream), or the signature
    stream alone."""
    if isinstance(reference, FineSignature):
        return reference.signature.to_bytes(), reference.bins
    if isinstance(reference, tuple):
        sig, bins = reference
        return (sig.to_bytes() if isinstance(sig, Signature) else bytes(sig)), bytes(bins)
    return reference.to_bytes() if hasattr(reference, "to_bytes") else bytes(reference)


def _shard_count(client, shards, references):
    if shards is None:
        shards = max(1, len(client.scheduler_info()["workers"]))
    shards = int(shards)
    if shards < 1:
        raise ValueError("at least one shard")
    return max(1, min(shards, references)) if references else 0
