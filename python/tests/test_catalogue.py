"""Catalogue: the tool's SQLite catalogue read with sqlite3, loaded into an Index.

The files are written here with the tool's schema (version 1: settings and refs), signatures
from the library, and ids with gaps as deletions leave them."""

import json
import pathlib
import sqlite3

import numpy as np
import pytest

import nolk_audio
from catalogue_file import write_catalogue
from nolk_audio import catalogue as cat

RATE = nolk_audio.SAMPLE_RATE

REFERENCES = [nolk_audio.voices(seed, 20 * RATE) for seed in range(5)]
# Catalogue ids with gaps, inserted out of order; names with quotes and SQL in them.
NAMED = [(17, "o'brien \"live\".wav"), (3, "a.wav"), (9, "x'); DROP TABLE refs; --.wav"), (40, "ünïcode.wav"),
         (41, "last.wav")]


@pytest.fixture()
def catalogue_file(tmp_path):
    path = tmp_path / "music catalogue?.db"  # characters a URI must escape
    write_catalogue(path, [(rid, name, nolk_audio.signature(REFERENCES[k]).to_bytes())
                           for k, (rid, name) in enumerate(NAMED)])
    return path


def test_loads_in_id_order_and_matches_as_one_index(catalogue_file):
    before = catalogue_file.read_bytes()
    order = sorted(range(len(NAMED)), key=lambda k: NAMED[k][0])
    with nolk_audio.Catalogue(catalogue_file) as c, nolk_audio.Index() as whole:
        assert c.ids == sorted(rid for rid, _ in NAMED)
        assert c.names == [NAMED[k][1] for k in order]
        assert c.skipped == []
        for k in order:
            whole.add(REFERENCES[k])
        for k in range(len(REFERENCES)):
            query = REFERENCES[k][4 * RATE: 14 * RATE]
            result = c.match(query)
            assert result.to_bytes() == whole.match_bytes(query)
            assert result.identified and result.best.name == NAMED[k][1]
            assert c.ids[result.best.id] == NAMED[k][0]
    assert catalogue_file.read_bytes() == before


def test_a_stored_signature_the_library_refuses_is_skipped(tmp_path):
    path = tmp_path / "c.db"
    good = [nolk_audio.signature(r).to_bytes() for r in REFERENCES[:3]]
    damaged = bytearray(good[1])
    damaged[-1] = 200  # a band above 58
    write_catalogue(path, [(1, "a", good[0]), (2, "b", bytes(damaged)), (3, "c", good[2]), (4, "d", b"")])
    with nolk_audio.Catalogue(path) as c:
        assert (c.ids, c.names) == ([1, 3], ["a", "c"])
        assert c.skipped == [cat.Skipped(2, "b", -2), cat.Skipped(4, "d", -2)]
        best = c.match(REFERENCES[2][: 10 * RATE]).best
        assert (best.id, best.offset, best.name) == (1, 0, "c")


def test_read_where_the_folder_cannot_be_written(catalogue_file):
    """As a user who may not write the catalogue's folder (no -shm can be made beside a WAL
    file), the catalogue is read and matched; one with commits in its -wal is refused plainly."""
    import os
    import shutil
    import subprocess
    import sys
    import tempfile

    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c"]
    code = ("import json, sys, nolk_audio\n"
            "try:\n"
            "    with nolk_audio.Catalogue(sys.argv[1]) as c:\n"
            "        q = nolk_audio.voices(0, 20 * nolk_audio.SAMPLE_RATE)[4 * nolk_audio.SAMPLE_RATE: 14 * nolk_audio.SAMPLE_RATE]\n"
            "        print(json.dumps({'names': c.names, 'best': c.match(q).best.name}))\n"
            "except nolk_audio.catalogue.CatalogueError as e:\n"
            "    print(json.dumps({'error': str(e)}))\n")
    with tempfile.TemporaryDirectory(dir="/tmp") as d:
        os.chmod(d, 0o755)
        path = pathlib.Path(d) / "ro.db"
        shutil.copy(catalogue_file, path)
        db = sqlite3.connect(path)
        assert db.execute("PRAGMA journal_mode = WAL").fetchone()[0] == "wal"
        db.close()
        os.chmod(path, 0o644)
        got = json.loads(subprocess.run(nobody + [code, str(path)], check=True, capture_output=True, text=True,
                                        cwd=d).stdout)
        assert got == {"names": [name for _, name in sorted(NAMED)], "best": NAMED[0][1]}
        assert sorted(os.listdir(d)) == ["ro.db"]

        # A -wal with commits in it, copied while its writer is still open: not read without them.
        live = pathlib.Path(d) / "live.db"
        shutil.copy(catalogue_file, live)
        db = sqlite3.connect(live)
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("DELETE FROM refs WHERE id = 41")
        db.commit()
        ro = pathlib.Path(d) / "ro2"
        ro.mkdir()
        shutil.copy(live, ro / "c.db")
        shutil.copy(pathlib.Path(d) / "live.db-wal", ro / "c.db-wal")
        db.close()
        assert (ro / "c.db-wal").stat().st_size > 0
        os.chmod(ro, 0o755)
        got = json.loads(subprocess.run(nobody + [code, str(ro / "c.db")], check=True, capture_output=True, text=True,
                                        cwd=d).stdout)
        assert "cannot read the catalogue's journal" in got["error"]


def test_opened_read_only(catalogue_file):
    db = cat.connect(catalogue_file)
    with pytest.raises(sqlite3.OperationalError, match="readonly"):
        db.execute("DELETE FROM refs")
    db.close()


def _sqlite_with(path, sql):
    db = sqlite3.connect(path)
    db.executescript(sql)
    db.commit()
    db.close()


NOT_CATALOGUES = [
    ("missing", lambda p: None, "no such catalogue"),
    ("text file", lambda p: p.write_text("hello, this is not a database at all " * 100), "not a catalogue"),
    ("empty SQLite file", lambda p: _sqlite_with(p, "CREATE TABLE t(x);"), "not a catalogue"),
    ("newer schema", lambda p: write_catalogue(p, [], version=3), "newer than this package reads"),
    ("other signature format", lambda p: write_catalogue(p, [], signature_format="something else"),
     "another signature format"),
    ("no signature format", lambda p: write_catalogue(p, [], signature_format=None), "another signature format"),
]


@pytest.mark.parametrize("make,text", [n[1:] for n in NOT_CATALOGUES], ids=[n[0] for n in NOT_CATALOGUES])
def test_not_a_catalogue(tmp_path, make, text):
    path = tmp_path / "x.db"
    make(path)
    with pytest.raises(cat.CatalogueError, match=text):
        nolk_audio.Catalogue(path)


def test_an_empty_catalogue_matches_nothing(tmp_path):
    path = tmp_path / "empty.db"
    write_catalogue(path, [])
    with nolk_audio.Catalogue(path) as c:
        assert len(c) == 0
        assert len(c.match(REFERENCES[0][: 5 * RATE])) == 0


def test_rows_between_ids(catalogue_file):
    assert [r.id for r in cat.rows(catalogue_file, 4, 40)] == [9, 17, 40]
    assert [r.id for r in cat.rows(catalogue_file)] == [3, 9, 17, 40, 41]
    assert cat.ids(catalogue_file) == [3, 9, 17, 40, 41]
    assert np.all([isinstance(r.signature, bytes) for r in cat.rows(catalogue_file)])


def test_a_catalogue_the_tool_wrote(tmp_path):
    """The tool's own file, not one written here: same names, same ranking as `match --catalogue`."""
    import json
    import os
    import subprocess
    import wave

    tool = os.environ.get("NOLK_AUDIO_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    refs = tmp_path / "refs"
    refs.mkdir()
    for k, samples in enumerate(REFERENCES[:3]):
        with wave.open(str(refs / f"r{k}.wav"), "wb") as w:
            w.setnchannels(1), w.setsampwidth(4), w.setframerate(RATE)
            w.writeframes(samples.astype("<i4").tobytes())
    db = tmp_path / "tool.db"
    subprocess.run([tool, "catalogue", "add", str(db), str(refs)], check=True, capture_output=True)
    query = tmp_path / "q.wav"
    with wave.open(str(query), "wb") as w:
        w.setnchannels(1), w.setsampwidth(4), w.setframerate(RATE)
        w.writeframes(REFERENCES[1][3 * RATE: 11 * RATE].astype("<i4").tobytes())
    out = subprocess.run([tool, "match", "--json", "--top", "0", "--catalogue", str(db), str(query)],
                         check=True, capture_output=True, text=True).stdout
    expect = json.loads(out)["queries"][0]
    raw_db = sqlite3.connect(db.as_uri() + "?mode=ro", uri=True)
    version = raw_db.execute("PRAGMA user_version").fetchone()[0]
    raw_db.close()
    with nolk_audio.Catalogue(db) as c:
        assert c.skipped == []
        # A tool that stores bins (schema 2 and later) stores them for every file it adds.
        assert c.without_bins == ([] if version >= 2 else c.ids)
        assert c.index.fine_references == len(c) - len(c.without_bins)
        result = c.match(REFERENCES[1][3 * RATE: 11 * RATE])
        assert result.identified is (expect["verdict"] == "identified")
        assert [(m.name, m.offset, m.votes, m.total_votes) for m in result] == [
            (m["reference"], m["offset_frames"], m["votes"], m["total_votes"]) for m in expect["matches"]]


# ---- catalogues with bins (schema version 2) ----


def _records(m):
    return [(r.id, r.name, r.offset, r.votes, r.total_votes, r.runner_up) for r in m]


def test_a_catalogue_with_bins_is_searched_through_them(tmp_path, many_references):
    """Rows with bins are added with them; rows with NULL bins, or bins that are not their
    peaks', are added without (and voted by every search), and the searches find excerpts as
    the full vote does. The same rows in a version 1 file give the full vote's answers."""
    from conftest import many_reference

    count = nolk_audio.search_from() + 40
    fines = many_references[:count]
    null, foreign = {5, 700}, 9
    entries = [(100 + 2 * k, f"r{k}.wav", f.signature.to_bytes(),
                None if k in null else fines[k + 1].bins if k == foreign else f.bins) for k, f in enumerate(fines)]
    v2, v1 = tmp_path / "v2.db", tmp_path / "v1.db"
    write_catalogue(v2, entries, version=2)
    write_catalogue(v1, [e[:3] for e in entries], version=1)
    before = v2.read_bytes()
    with nolk_audio.Catalogue(v2) as c, nolk_audio.Catalogue(v1) as old:
        assert c.ids == old.ids == [e[0] for e in entries] and c.names == old.names and c.skipped == []
        assert c.without_bins == [100 + 2 * k for k in sorted(null | {foreign})]
        assert c.index.fine_references == count - 3
        assert old.without_bins == old.ids and old.index.fine_references == 0
        for k in (0, 5, foreign, 600, 700, count - 1):
            q = many_reference(k)[RATE // 2: 2 * RATE + RATE // 2]
            searched, full = c.match(q), c.match(q, exhaustive=True)
            assert searched.search.reason == nolk_audio.SearchReason.CANDIDATES
            assert searched.search.voted == searched.search.candidates + 3
            assert searched.best.name == f"r{k}.wav" and searched.identified
            assert _records(searched)[0] == _records(full)[0]
            chosen = {r.id for r in searched}
            assert _records(searched) == [r for r in _records(full) if r[0] in chosen]
            # The version 1 file: nothing has bins, so every search votes in full.
            answer = old.match(q)
            assert answer.search.reason == nolk_audio.SearchReason.SIZE
            assert _records(answer) == _records(full)
            fine = nolk_audio.fine_signature(q)
            assert _records(c.match_signature(fine)) == _records(searched)
    assert v2.read_bytes() == before
