"""The search through the candidate index from Python: fine signatures and their bins, references
added with them, and every match entry searching by default. The search must find excerpts as
the full vote finds them (the same best record, and every record it gives the full vote's
record for that reference), and must vote everything, answering exactly as
nolk_audio_identify, when asked to, below its size and for queries without bins."""

import struct

import numpy as np
import pytest

import nolk_audio
from conftest import many_reference, on_four_threads, search_records
from nolk_audio import NolkAudioError, SearchReason

RATE = nolk_audio.SAMPLE_RATE
FROM = nolk_audio.search_from()

# (reference, start and length in seconds) of excerpts: ids across the whole index, both ends.
EXCERPTS = [(0, 0.0, 2.0), (1, 0.5, 2.0), (517, 1.0, 2.0), (FROM - 1, 0.25, 2.5), (FROM, 0.0, 3.0),
            (FROM + 333, 0.7, 1.8), (2 * FROM + 63, 0.4, 2.2)]


def excerpt(k, start, seconds):
    return many_reference(k)[int(start * RATE): int((start + seconds) * RATE)]


def pairs(fines):
    return [(f.signature.to_bytes(), f.bins) for f in fines]


@pytest.fixture(scope="module")
def big(many_index):
    return many_index


def assert_a_subset_of_the_full_vote(searched, full):
    """Every record of the search is the full vote's record for its reference, in the full
    vote's order."""
    chosen = {r.id for r in searched}
    assert search_records(searched) == [r for r in search_records(full) if r[0] in chosen]
    assert (searched.query_frame_count, searched.query_peak_count) == (full.query_frame_count, full.query_peak_count)


# ---- fine signatures ----


def test_a_fine_signature_is_the_signature_and_the_bins_of_its_peaks(raw):
    audio = np.stack([nolk_audio.voices(31, 4 * RATE), nolk_audio.voices(32, 4 * RATE)], axis=1)
    pcm = audio.astype("<i4").tobytes()
    status, sig, bins = raw.fine_signature_pcm(pcm, 2)
    assert status == 0
    fine = nolk_audio.fine_signature(audio)
    assert (fine.signature.to_bytes(), fine.bins) == (sig, bins)
    assert fine.signature == nolk_audio.signature(audio)
    assert nolk_audio.fine_signature(pcm, 2) == fine
    # The bins stream: a count, then each peak's bin in the signature's order, in its band.
    (count,) = struct.unpack_from(">I", fine.bins)
    assert count == fine.signature.peak_count > 100
    b = fine.bin_array
    assert len(b) == count and b.dtype == np.uint16
    assert np.array_equal(b // 8, fine.signature.peaks["band"])
    assert b.min() >= 3 and b.max() <= 464
    assert nolk_audio.FineSignature.from_bytes(sig, bins) == fine

    from test_api import wav_bytes

    wav = wav_bytes(audio.astype("<i4"))
    assert nolk_audio.fine_signature_of_wav(wav) == fine


@pytest.mark.parametrize("call,status,text", [
    (lambda: nolk_audio.fine_signature(np.arange(5000, dtype=np.int32), 3), -2, None),
    (lambda: nolk_audio.fine_signature(b"\x00" * 7), -1, None),
    (lambda: nolk_audio.fine_signature_of_wav(b"\xff" * 100), -2, "invalid magic: riff signature"),
    (lambda: nolk_audio.fine_signature_of_wav(__import__("test_api").wav_bytes(
        np.zeros((5000, 1), "<i4"), rate=48000)), -2, "sample rate 48000 Hz"),
    (lambda: nolk_audio.FineSignature.from_bytes(struct.pack(">IIQ", 1, 0, 0), b"\x00\x00\x00"), -2, "header"),
    (lambda: nolk_audio.FineSignature.from_bytes(struct.pack(">IIQ", 1, 0, 0), struct.pack(">IH", 1, 5)), -2,
     "counting 1 peaks"),
], ids=["ragged-frames", "odd-bytes", "garbage-wav", "48-khz-wav", "short-bins", "bins-of-another-count"])
def test_fine_signature_refusals(call, status, text):
    with pytest.raises(NolkAudioError) as e:
        call()
    assert e.value.status == status
    if text is not None:
        assert text in str(e.value)


def _refused_bins():
    fine = nolk_audio.fine_signature(nolk_audio.voices(40, 3 * RATE))
    other = nolk_audio.fine_signature(nolk_audio.voices(41, 3 * RATE))
    sig, bins = fine.signature.to_bytes(), bytearray(fine.bins)
    wrong_band = bytearray(bins)
    wrong_band[4:6] = struct.pack(">H", struct.unpack_from(">H", bins, 4)[0] + 8)
    damaged_sig = bytearray(sig)
    damaged_sig[-1] = 200  # a band above 58
    return [
        ("another signature's bins", sig, other.bins),
        ("a bin outside its peak's band", sig, bytes(wrong_band)),
        ("one byte short", sig, bytes(bins[:-1])),
        ("a count off by one", sig, struct.pack(">I", fine.signature.peak_count + 1) + bytes(bins[4:])),
        ("a signature the library refuses", bytes(damaged_sig), bytes(bins)),
    ]


@pytest.mark.parametrize("sig,bins", [c[1:] for c in _refused_bins()], ids=[c[0] for c in _refused_bins()])
def test_bins_that_are_not_the_peaks_are_refused_without_taking_an_id(sig, bins):
    with nolk_audio.Index() as index:
        with pytest.raises(NolkAudioError) as e:
            index.add_fine_signature(sig, bins)
        assert e.value.status == -2
        assert (len(index), index.fine_references) == (0, 0)
        with pytest.raises(NolkAudioError) as e:
            index.match_signature(sig, bins)
        assert e.value.status == -2
        assert index.add_fine_signature(nolk_audio.fine_signature(nolk_audio.voices(1, RATE))) == 0
        assert (len(index), index.fine_references) == (1, 1)
        with pytest.raises(TypeError, match="no bins"):
            index.add_fine_signature(nolk_audio.signature(nolk_audio.voices(1, RATE)))


# ---- the search ----


@pytest.mark.parametrize("k,start,seconds", EXCERPTS)
def test_excerpts_are_found_as_by_the_full_vote(big, k, start, seconds):
    q = excerpt(k, start, seconds)
    searched = big.match(q)
    full = big.match(q, exhaustive=True)
    assert searched.search.exhaustive is False and searched.search.reason == SearchReason.CANDIDATES
    assert 0 < searched.search.candidates == searched.search.voted < len(big) // 2
    assert searched.search.postings > 0
    assert full.search == (True, SearchReason.REQUEST, len(big), 0, 0)
    best = searched.best
    assert (best.id, best.offset, best.votes) == (full.best.id, full.best.offset, full.best.votes)
    assert best.id == k and searched.identified and full.identified
    assert best.offset == -round(start * RATE / nolk_audio.HOP) or abs(best.offset + start * RATE / nolk_audio.HOP) <= 1
    assert_a_subset_of_the_full_vote(searched, full)


def test_exhaustive_is_the_identify_stream_byte_for_byte(raw, big, many_references):
    refs = pairs(many_references)
    for k, start, seconds in EXCERPTS[::3]:
        q = excerpt(k, start, seconds)
        status, want = raw.identify(refs, q.astype("<i4").tobytes())
        assert status == 0
        stream, info = big.search_bytes(q, exhaustive=True)
        assert stream == want and info.reason == SearchReason.REQUEST
        searched, info = big.search_bytes(q)
        assert searched != want and info.reason == SearchReason.CANDIDATES
        # At speeds too: every try voted in full.
        status, want = raw.identify(refs, q.astype("<i4").tobytes(), 4.0)
        assert big.search_bytes(q, tolerance=4.0, exhaustive=True)[0] == want


def test_at_speeds_the_search_finds_what_the_full_vote_finds(big):
    k = 900
    q = many_reference(k)[: int(2.5 * RATE)]
    fast = q[np.round(np.arange(0, len(q), 1.03)).astype(int).clip(0, len(q) - 1)]  # played 3 % fast
    searched = big.match_at_speeds(fast, 5.0)
    full = big.match_at_speeds(fast, 5.0, exhaustive=True)
    assert searched.search.reason == SearchReason.CANDIDATES and full.search.reason == SearchReason.REQUEST
    assert searched.best == full.best and searched.best.id == k
    # Each try votes its own candidates, so a reference chosen at some speeds only keeps its
    # best over those: never more votes than the full vote gives it.
    full_of = {m.id: m for m in full}
    assert all(m.votes <= full_of[m.id].votes for m in searched)


def test_a_stored_query_searches_as_its_audio(big):
    k, start, seconds = EXCERPTS[2]
    q = excerpt(k, start, seconds)
    fine = nolk_audio.fine_signature(q)
    from_audio, info = big.search_bytes(q)
    assert info.reason == SearchReason.CANDIDATES
    assert big.search_signature_bytes(fine) == (from_audio, info)
    assert big.search_signature_bytes(fine.signature.to_bytes(), fine.bins) == (from_audio, info)
    assert search_records(big.match_signature(fine)) == search_records(big.match(q))
    # Without its bins the query cannot use the candidate index: every reference is voted.
    plain = big.match_signature(fine.signature)
    assert plain.search == (True, SearchReason.QUERY, len(big), 0, 0)
    assert search_records(plain) == search_records(big.match(q, exhaustive=True))
    assert big.match_signature(fine, exhaustive=True).search.reason == SearchReason.REQUEST


def test_below_its_size_the_search_votes_in_full(raw, many_references):
    fines = many_references[:FROM - 1]
    plain = [nolk_audio.signature(many_reference(k)) for k in range(FROM - 1, FROM + 2)]
    q = excerpt(FROM, 0.5, 2.0)  # a reference added without bins
    with nolk_audio.Index() as index:
        for f in fines:
            index.add_fine_signature(f)
        for s in plain:  # references without bins do not count towards the size
            index.add_signature(s)
        assert (len(index), index.fine_references) == (FROM + 2, FROM - 1)
        stream, info = index.search_bytes(q)
        assert info == (True, SearchReason.SIZE, FROM + 2, 0, 0)
        status, want = raw.identify(pairs(fines) + [(s.to_bytes(), None) for s in plain], q.astype("<i4").tobytes())
        assert stream == want
        assert index.match(q).search.reason == SearchReason.SIZE

        # One more with bins: the next search lays out the candidate index and uses it; the
        # references without bins are still voted, so the one the excerpt is from is found.
        index.add_fine_signature(many_references[FROM + 5])
        searched = index.match(q)
        assert searched.search.reason == SearchReason.CANDIDATES
        assert searched.search.voted == searched.search.candidates + len(plain)
        assert searched.best.id == FROM and searched.identified
        assert_a_subset_of_the_full_vote(searched, index.match(q, exhaustive=True))


def test_references_added_from_audio_carry_their_bins(big, many_references):
    k = 1234
    with nolk_audio.Index() as index:
        for i, f in enumerate(many_references):
            if i == k:
                assert index.add(many_reference(k)) == k
            else:
                index.add_fine_signature(f)
        assert index.fine_references == len(index) == len(big)
        q = excerpt(k, 1.0, 1.5)
        stream, info = index.search_bytes(q)
        assert info.reason == SearchReason.CANDIDATES and info.voted == info.candidates
        assert (stream, info) == big.search_bytes(q)
        assert index.match(q).best.id == k


def test_threads_search_a_fresh_index_at_once(many_references):
    """The first searches after additions lay out the candidate index; several at once must
    agree with one thread's answers."""
    queries = [excerpt(k, start, seconds) for k, start, seconds in EXCERPTS] * 2
    fines = many_references[: FROM + 100]

    def fresh():
        index = nolk_audio.Index()
        for f in fines:
            index.add_fine_signature(f)
        return index

    with fresh() as one:
        serial = [one.search_bytes(q) for q in queries]
    for _ in range(3):
        with fresh() as index:
            assert on_four_threads(len(queries), lambda i: index.search_bytes(queries[i])) == serial


def test_search_info_on_the_results(big):
    q = excerpt(*EXCERPTS[0])
    m = big.match(q)
    assert isinstance(m.search, nolk_audio.SearchInfo)
    assert m.search._fields == ("exhaustive", "reason", "voted", "candidates", "postings")
    assert m.search.reason.name == "CANDIDATES"
    assert nolk_audio.Matches.from_bytes(m.to_bytes()).search is None
    assert big.match_at_speeds(q, 0).search == m.search


def test_a_timeline_searches_to_the_full_votes_segments(big):
    """The windows of a long recording are searched through the candidate index by default, and
    the segments are those every window's full vote gives: the same recordings at the same
    positions, their edges within a hop (a window that holds a few seconds of two recordings
    may name a candidate the index did not give)."""
    import numpy as np

    programme = np.concatenate([many_reference(5), nolk_audio.voices(99, 4 * RATE), many_reference(700),
                                many_reference(1500)])
    searched = nolk_audio.timeline(big, programme, window=2.0, hop=1.0, min_gap=1.0)
    full = nolk_audio.timeline(big, programme, window=2.0, hop=1.0, min_gap=1.0, exhaustive=True)
    # A recording and where in the programme its start falls.
    known = lambda segments: [(s.reference, round(s.start - s.position, 2)) for s in segments if s.reference is not None]
    assert known(searched) == known(full)
    assert len(searched) == len(full)
    for a, b in zip(searched, full):
        assert abs(a.start - b.start) <= 1.0 and abs(a.end - b.end) <= 1.0
    assert [r for r, _ in known(full)][:3] == [5, 700, 1500]


def test_duplicates_through_the_candidate_index_are_the_exhaustive_pairs(many_references):
    from nolk_audio.duplicates import duplicates

    # Files made of two references' passages, among the many that share nothing.
    sources = [(3, 900), (1500, 2000), (FROM + 7, 11)]
    made = [nolk_audio.fine_signature(np.concatenate([excerpt(x, 0.2, 2.6), excerpt(y, 0.4, 2.4)])) for x, y in sources]
    fines = list(many_references) + made
    names = [f"r{k}" for k in range(len(many_references))] + [f"m{x}" for x, _ in sources]
    sigs, bins = [f.signature.to_bytes() for f in fines], [f.bins for f in fines]
    bins[5] = None  # one stored without bins: matched in full by every search
    fast = duplicates(sigs, names, 1.5, bins=bins)
    full = duplicates(sigs, names, 1.5, bins=bins, exhaustive=True)
    assert duplicates(sigs, names, 1.5) == full
    exhaustive = [repr(p) for p in full["pairs"]]
    assert all(repr(p) in exhaustive for p in fast["pairs"])
    planted = [p for p in full["pairs"] if p["b"]["name"].startswith("m")]
    assert len(planted) >= 4
    assert all(p in fast["pairs"] for p in planted)
