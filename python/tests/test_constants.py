"""The package's constants and version against the C header's definitions."""

import re

import numpy as np
import pytest

import nolk_audio
from conftest import SOURCE_DIR
from nolk_audio import _ffi

HEADER = (SOURCE_DIR / "include" / "nolk_audio.h").read_text() + (SOURCE_DIR / "include" / "nolk_audio_engine.h").read_text()


def define(name):
    m = re.search(rf"^#define {name} \(?(-?[\d.]+)\)?", HEADER, re.M)
    assert m, name
    return float(m.group(1)) if "." in m.group(1) else int(m.group(1))


@pytest.mark.parametrize("python,c", [
    ("SAMPLE_RATE", "NOLK_AUDIO_SAMPLE_RATE"), ("FRAME_LENGTH", "NOLK_AUDIO_FRAME_LENGTH"),
    ("HOP", "NOLK_AUDIO_HOP"), ("MAX_BAND", "NOLK_AUDIO_MAX_BAND"), ("BAD_ARGUMENT", "NOLK_AUDIO_BAD_ARGUMENT"),
    ("FAILED", "NOLK_AUDIO_FAILED"), ("CHANCE_FRACTION", "NOLK_AUDIO_CHANCE_FRACTION"),
    ("IDENTIFIED_AT", "NOLK_AUDIO_IDENTIFIED_AT"), ("MINIMUM_VOTES", "NOLK_AUDIO_MINIMUM_VOTES"),
])
def test_constant_equals_the_header(python, c):
    assert getattr(nolk_audio, python) == define(c)


@pytest.mark.parametrize("python,c", [
    ("DECODED_HEADER", "NOLK_AUDIO_DECODED_HEADER_SIZE"), ("SIGNATURE_HEADER", "NOLK_AUDIO_SIGNATURE_HEADER_SIZE"),
    ("PEAK", "NOLK_AUDIO_SIGNATURE_PEAK_SIZE"), ("MATCH_HEADER", "NOLK_AUDIO_MATCH_HEADER_SIZE"),
    ("MATCH_RECORD", "NOLK_AUDIO_MATCH_RECORD_SIZE"), ("IDENTIFY_HEADER", "NOLK_AUDIO_IDENTIFY_HEADER_SIZE"),
    ("IDENTIFY_RECORD", "NOLK_AUDIO_IDENTIFY_RECORD_SIZE"), ("SEGMENTS_HEADER", "NOLK_AUDIO_SEGMENTS_HEADER_SIZE"),
    ("SEGMENTS_RECORD", "NOLK_AUDIO_SEGMENTS_RECORD_SIZE"),
])
def test_stream_layout_equals_the_header(python, c):
    assert getattr(_ffi, python) == define(c)


def test_record_layouts_have_the_header_sizes():
    assert _ffi.MATCH_STREAM_DTYPE.itemsize == define("NOLK_AUDIO_MATCH_RECORD_SIZE")
    assert _ffi.PEAK_STREAM_DTYPE.itemsize == define("NOLK_AUDIO_SIGNATURE_PEAK_SIZE")
    assert nolk_audio.SECONDS_PER_FRAME == define("NOLK_AUDIO_HOP") / define("NOLK_AUDIO_SAMPLE_RATE")
    # The engine's stream records: the fields this package reads, within the record size.
    import struct
    assert struct.calcsize(_ffi.IDENTIFY_HEADER_FORMAT) == _ffi.IDENTIFY_HEADER
    assert struct.calcsize(_ffi.SEGMENTS_HEADER_FORMAT) == _ffi.SEGMENTS_HEADER
    for fields, size in ((_ffi.IDENTIFY_FIELDS, _ffi.IDENTIFY_RECORD), (_ffi.SEGMENT_FIELDS, _ffi.SEGMENTS_RECORD)):
        assert sum(np.dtype(f).itemsize for _, f in fields) == size


def test_version_is_the_headers():
    version = ".".join(str(define(f"NOLK_AUDIO_VERSION_{p}")) for p in ("MAJOR", "MINOR", "PATCH"))
    assert nolk_audio.__version__ == version
    pyproject = (SOURCE_DIR / "python" / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"', pyproject, re.M).group(1) == version
