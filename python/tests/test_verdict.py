"""The verdict rule against the table the tool's and the Java tests read (tests/verdict.tsv)."""

import pytest

import nolk_audio
from conftest import VERDICT_TABLE


def _table():
    constants, cases = {}, []
    for line in VERDICT_TABLE.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        row = line.split("\t")
        if row[0] in ("identified_at", "minimum_votes"):
            constants[row[0]] = row[1]
        else:
            assert len(row) == 3, line
            cases.append(row)
    return constants, cases


CONSTANTS, CASES = _table()


def test_constants_equal_the_table():
    assert nolk_audio.IDENTIFIED_AT == float(CONSTANTS["identified_at"])
    assert nolk_audio.MINIMUM_VOTES == int(CONSTANTS["minimum_votes"])


@pytest.mark.parametrize("votes,confidence,identified", CASES, ids=[c[0] for c in CASES])
def test_case(votes, confidence, identified):
    records = [] if votes == "-" else [int(v) for v in votes.split(",")]
    m = nolk_audio.Matches(100, 100, [nolk_audio.Match(i, 0, v, v) for i, v in enumerate(records)])
    assert m.confidence == pytest.approx(float(confidence), rel=0, abs=1e-12)
    assert m.identified is (identified == "yes")
