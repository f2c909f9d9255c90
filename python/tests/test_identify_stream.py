"""The identify stream's records as the package reads them: every field at its place in a record
of version 2 (the local runner-up last), records stepped by the stream's own record size, and a
stream of another version refused."""
import struct

import pytest

import nolk_audio
from nolk_audio._ffi import IDENTIFY_HEADER_FORMAT
from nolk_audio.speed import SpeedMatches


def stream(records, version=2, record_size=52, extra=b""):
    head = struct.pack(IDENTIFY_HEADER_FORMAT, version, 56, record_size, 215, 600, 3, 4.5, 3.0, 9.5, 1, len(records))
    body = b""
    for r in records:
        rec = struct.pack(">IIqIIIIddI", *r)
        body += rec + extra + b"\0" * (record_size - len(rec) - len(extra))
    return head + body


# id, votes, offset, total votes, frames, peaks, accepted, confidence, speed, runner-up
RECORDS = [(7, 180, -1234, 900, 220, 610, 1, 9.5, 0.98, 41), (2, 30, 55, 700, 215, 600, 0, 0.5, 1.0, 29)]


@pytest.mark.parametrize("record_size", [52, 60])
def test_every_field_of_every_record(record_size):
    got = SpeedMatches.from_identify_bytes(stream(RECORDS, record_size=record_size), names={7: "a", 2: "b"})
    assert (got.query_frame_count, got.query_peak_count, got.tries) == (215, 600, 3)
    assert [(m.id, m.votes, m.offset, m.total_votes, m.query_frame_count, m.query_peak_count, m.confidence, m.speed,
             m.runner_up, m.name) for m in got] == [
        (7, 180, -1234, 900, 220, 610, 9.5, 0.98, 41, "a"), (2, 30, 55, 700, 215, 600, 0.5, 1.0, 29, "b")]


def test_other_versions_and_short_records_are_refused():
    for bad in (stream(RECORDS, version=1), stream(RECORDS, record_size=48), stream(RECORDS)[:-1]):
        with pytest.raises(nolk_audio.NolkAudioError):
            SpeedMatches.from_identify_bytes(bad)
