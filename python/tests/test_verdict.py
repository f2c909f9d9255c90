"""The verdict rule against the table the tool's and the Java tests read (tests/verdict.tsv)."""

import pytest

import nolk_audio
from conftest import VERDICT_TABLE

CONSTANT_NAMES = ("chance_fraction", "identified_at", "minimum_votes")


def _table():
    constants, cases = {}, []
    for line in VERDICT_TABLE.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        row = line.split("\t")
        if row[0] in CONSTANT_NAMES:
            constants[row[0]] = row[1]
        else:
            assert len(row) >= 5, line
            cases.append(row)
    return constants, cases


CONSTANTS, CASES = _table()


def _numbers(cell):
    return [] if cell == "-" else [int(v) for v in cell.split(",")]


def test_constants_equal_the_table():
    assert set(CONSTANTS) == set(CONSTANT_NAMES)
    assert nolk_audio.CHANCE_FRACTION == float(CONSTANTS["chance_fraction"])
    assert nolk_audio.IDENTIFIED_AT == float(CONSTANTS["identified_at"])
    assert nolk_audio.MINIMUM_VOTES == int(CONSTANTS["minimum_votes"])


@pytest.mark.parametrize("row", CASES, ids=[c[5] if len(c) > 5 else c[1] for c in CASES])
def test_case(row):
    peaks, votes, confidence, identified, accepted = row[:5]
    # Frames, offsets and total votes do not enter the verdict.
    records = [nolk_audio.Match(i, -7, v, 50 * v + 1000) for i, v in enumerate(_numbers(votes))]
    m = nolk_audio.Matches(1000, int(peaks), records)
    assert m.confidence == pytest.approx(float(confidence), rel=0, abs=1e-9)
    assert m.identified is (identified == "yes")
    assert [i for i, r in enumerate(records) if m.accepted(r)] == _numbers(accepted)
