"""The verdict rule, the same as the command-line tool's and the Java API's (tests/verdict.tsv):
a record is judged against chance alone, its votes against Binomial(query peaks,
CHANCE_FRACTION), and accepted at a confidence of IDENTIFIED_AT (raised by log10 of the number
of tries for a query tried at several speeds) with MINIMUM_VOTES votes.
"""

import math

CHANCE_FRACTION = 0.4
IDENTIFIED_AT = 4.0
MINIMUM_VOTES = 10


def confidence(votes, peaks):
    """-log10 of the chance that foreign audio gives ``votes`` votes to a query of ``peaks``
    peaks: each peak votes at most once at a best offset, so chance gives at most Binomial(P,
    CHANCE_FRACTION) votes. 0 when P is 0 or the votes are at or below the chance mean. The
    same steps as the tool's, so the same value to the last bits that matter."""
    votes = min(votes, peaks)
    n, v, p = float(peaks), float(votes), CHANCE_FRACTION
    if peaks == 0 or v <= n * p:
        return 0.0
    ln_choose = 0.0
    for i in range(1, votes + 1):
        ln_choose += math.log(float(peaks - votes + i)) - math.log(float(i))
    total, term = 1.0, 1.0
    odds = p / (1.0 - p)
    k = votes
    while k < peaks and term > 1e-17 * total:
        term *= float(peaks - k) / float(k + 1) * odds
        total += term
        k += 1
    ln_tail = ln_choose + v * math.log(p) + (n - v) * math.log(1.0 - p) + math.log(total)
    return -ln_tail / math.log(10.0)


def identified_at(tries):
    """The threshold of a query tried ``tries`` times: IDENTIFIED_AT + log10(tries)."""
    return IDENTIFIED_AT if tries <= 1 else IDENTIFIED_AT + math.log10(tries)


def accepted(votes, record_confidence, tries=1):
    """Whether a record of ``votes`` votes at ``record_confidence`` identifies its query."""
    return votes >= MINIMUM_VOTES and record_confidence >= identified_at(tries)
