"""The verdict rule, decided by the library (nolk_audio_engine.h) as for the command-line tool,
the server and the Java API (tests/verdict.tsv): a record is judged against chance alone, its
votes against Binomial(query peaks, CHANCE_FRACTION), and accepted at a confidence of
IDENTIFIED_AT (raised by log10 of the number of tries for a query tried at several speeds) with
MINIMUM_VOTES votes; or, for a record with its local runner-up M (the identify stream's), also
when its local score (votes - M) / sqrt(M + 1) reaches LOCAL_AT (raised to
sqrt(LOCAL_AT ** 2 + 2 ln(tries)) for several tries).
"""

from ._ffi import U32_MAX, lib

# The header's constants, for reading the rule; the library applies them.
CHANCE_FRACTION = 0.4
IDENTIFIED_AT = 4.0
MINIMUM_VOTES = 10
LOCAL_AT = 4.0


def _count(value):
    # The library counts votes and peaks in 32 bits; more votes than peaks count as one per peak.
    return min(max(int(value), 0), U32_MAX)


def confidence(votes, peaks):
    """-log10 of the chance that foreign audio gives ``votes`` votes to a query of ``peaks``
    peaks; 0 when ``peaks`` is 0 or the votes are at or below the chance mean."""
    return lib.nolk_audio_confidence(_count(peaks), _count(votes))


def identified_at(tries):
    """The threshold of a query tried ``tries`` times: IDENTIFIED_AT + log10(tries)."""
    return lib.nolk_audio_identified_at(max(int(tries), 0))


def local_score(votes, runner_up):
    """The margin of ``votes`` over the record's local runner-up, (votes - runner_up) /
    sqrt(runner_up + 1)."""
    return lib.nolk_audio_local_score(_count(votes), _count(runner_up))


def local_at(tries):
    """The local score at which a query tried ``tries`` times is accepted:
    sqrt(LOCAL_AT ** 2 + 2 ln(tries))."""
    return lib.nolk_audio_local_at(max(int(tries), 0))


def accepted(votes, peaks, tries=1, runner_up=None):
    """Whether a record of ``votes`` votes of a query of ``peaks`` peaks, tried ``tries`` times,
    identifies it: by its confidence, or, given its local ``runner_up`` (records of an identify
    stream), by its confidence or its local score. Without ``runner_up`` (records of a plain
    match stream) by its confidence alone."""
    if runner_up is None:
        return bool(lib.nolk_audio_accepted(_count(peaks), _count(votes), max(int(tries), 0)))
    return bool(lib.nolk_audio_accepted_local(_count(peaks), _count(votes), _count(runner_up), max(int(tries), 0)))
