"""The verdict rule against the table the tool's and the Java tests read (tests/verdict.tsv)."""

import pytest

import nolk_audio
from conftest import VERDICT_TABLE

CONSTANT_NAMES = ("chance_fraction", "identified_at", "minimum_votes", "local_at")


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
    assert nolk_audio.LOCAL_AT == float(CONSTANTS["local_at"]) == nolk_audio.local_at(1)


@pytest.mark.parametrize("row", CASES, ids=[c[5] if len(c) > 5 else c[1] for c in CASES])
def test_case(row):
    peaks, votes, confidence, identified, accepted = row[:5]
    # Frames, offsets and total votes do not enter the verdict. Records written v/M carry their
    # local runner-up, as an identify stream's do; the others are a plain match stream's.
    cells = [] if votes == "-" else [c.split("/") for c in votes.split(",")]
    if any(len(c) == 2 for c in cells):
        p = int(peaks)
        records = [nolk_audio.SpeedMatch(i, -7, int(c[0]), 50 * int(c[0]) + 1000, None, 1.0, 1000, p,
                                         nolk_audio.verdict.confidence(int(c[0]), p), int(c[1]))
                   for i, c in enumerate(cells)]
        m = nolk_audio.SpeedMatches(1000, p, 1, records)
    else:
        records = [nolk_audio.Match(i, -7, int(c[0]), 50 * int(c[0]) + 1000) for i, c in enumerate(cells)]
        m = nolk_audio.Matches(1000, int(peaks), records)
    assert m.confidence == pytest.approx(float(confidence), rel=0, abs=1e-9)
    assert m.identified is (identified == "yes")
    assert [i for i, r in enumerate(records) if m.accepted(r)] == _numbers(accepted)
