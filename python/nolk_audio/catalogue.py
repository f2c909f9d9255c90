"""Reading the command-line tool's SQLite catalogue with the standard sqlite3 module.

The catalogue (``nolk-audio catalogue``) is a SQLite file at schema version 1 or 2
(``PRAGMA user_version``) holding

* ``settings(key TEXT PRIMARY KEY, value TEXT)``: how the signatures were made; the key
  ``signature_format`` must name the stream this library writes;
* ``refs(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, ..., signature BLOB, ...,
  bins BLOB)``: one reference per row, ``id`` stable and never reused, ``signature`` the stored
  stream and, from version 2, ``bins`` the bins stream of its peaks (NULL for a reference an
  older tool added).

References enter the index in ``id`` order, so index id ``i`` is the ``i``-th row; a stored
signature the library refuses is skipped (and listed in :attr:`Catalogue.skipped`) without
taking an index id, as the tool's ``match`` does. A reference with bins is added with them
(:meth:`Index.add_fine_signature`), so that the search finds it through the candidate index;
one without (no column, NULL, or bins the library refuses beside a good signature) is added
without them, votes exactly the same and is voted in full by every search (listed in
:attr:`Catalogue.without_bins`). The file is opened read-only, and every value reaches SQL as a
bound parameter.
"""

import pathlib
import sqlite3
from typing import NamedTuple, Optional

from ._ffi import NolkAudioError
from .duplicates import duplicates
from .index import Index
from .timeline import timeline

SCHEMA_VERSION = 2
SIGNATURE_FORMAT = "nolk_audio signature stream 1 (44100 Hz, frame 4096, hop 2048, bands 0-58)"


class CatalogueError(Exception):
    """A file that is not a catalogue this package reads."""


class Row(NamedTuple):
    id: int
    name: str
    signature: bytes
    bins: Optional[bytes] = None  # None: the row has no bins (an older tool's, or schema version 1)


class Skipped(NamedTuple):
    id: int
    name: str
    status: int


def connect(path):
    """A read-only connection to the catalogue at ``path``, its schema checked."""
    p = pathlib.Path(path)
    if not p.is_file():
        raise CatalogueError(f"{path}: no such catalogue")
    uri = p.resolve().as_uri()
    db = None
    try:
        try:
            db = sqlite3.connect(uri + "?mode=ro", uri=True, check_same_thread=False)
            version = db.execute("PRAGMA user_version").fetchone()[0]
        except sqlite3.OperationalError as e:
            # A reader that cannot make the -shm file WAL's locking needs (a folder it may not
            # write) reads the file as it stands, unless commits wait in a -wal journal.
            if db is not None:
                db.close()
            if getattr(e, "sqlite_errorcode", sqlite3.SQLITE_CANTOPEN) & 0xff not in (sqlite3.SQLITE_CANTOPEN,
                                                                                      sqlite3.SQLITE_READONLY):
                raise
            wal = p.with_name(p.name + "-wal")
            if wal.exists() and wal.stat().st_size > 0:
                raise CatalogueError(f"{path}: cannot read the catalogue's journal {wal} "
                                     "(reading it needs write access to its folder)") from None
            db = sqlite3.connect(uri + "?immutable=1", uri=True, check_same_thread=False)
            version = db.execute("PRAGMA user_version").fetchone()[0]
    except sqlite3.DatabaseError as e:
        raise CatalogueError(f"{path}: not a catalogue ({e})") from None
    try:
        if version == 0:
            raise CatalogueError(f"{path}: not a catalogue (no schema version)")
        if version > SCHEMA_VERSION:
            raise CatalogueError(f"{path}: catalogue schema version {version} is newer than this package reads "
                                 f"({SCHEMA_VERSION})")
        row = db.execute("SELECT value FROM settings WHERE key = ?", ("signature_format",)).fetchone()
        if row is None or row[0] != SIGNATURE_FORMAT:
            raise CatalogueError(f"{path}: catalogue made with another signature format: "
                                 f"{'(none)' if row is None else row[0]!r}")
    except sqlite3.DatabaseError as e:
        db.close()
        raise CatalogueError(f"{path}: not a catalogue ({e})") from None
    except CatalogueError:
        db.close()
        raise
    return db


def ids(path):
    """The catalogue ids of every reference, ascending."""
    db = connect(path)
    try:
        return [r[0] for r in db.execute("SELECT id FROM refs ORDER BY id")]
    finally:
        db.close()


def rows(path, first_id=None, last_id=None):
    """The references with ``first_id <= id <= last_id`` (all when None), in id order."""
    lo = -(2**63) if first_id is None else int(first_id)
    hi = 2**63 - 1 if last_id is None else int(last_id)
    db = connect(path)
    try:
        columns = {r[1] for r in db.execute("PRAGMA table_info(refs)")}
        bins = "bins" if "bins" in columns else "NULL"
        for rid, name, sig, fine in db.execute(
                f"SELECT id, name, signature, {bins} FROM refs WHERE id BETWEEN ? AND ? ORDER BY id", (lo, hi)):
            yield Row(rid, name, bytes(sig) if sig is not None else b"", None if fine is None else bytes(fine))
    finally:
        db.close()


class Loaded(NamedTuple):
    """What :func:`load` took: the catalogue ids and names of the references in index order,
    the rows skipped, and the catalogue ids of the references added without bins."""

    ids: list
    names: list
    skipped: list
    without_bins: list


def load(index, source):
    """Adds the stored references of ``source`` (Rows) to ``index``, with their bins when they
    have bins the library takes; returns a :class:`Loaded`."""
    loaded = Loaded([], [], [], [])
    for row in source:
        try:
            with_bins = _add(index, row)
        except NolkAudioError as e:
            loaded.skipped.append(Skipped(row.id, row.name, e.status))
            continue
        if not with_bins:
            loaded.without_bins.append(row.id)
        loaded.ids.append(row.id)
        loaded.names.append(row.name)
    return loaded


def _add(index, row):
    """Adds one row: True with its bins, False without; NolkAudioError when the library refuses
    its signature (nothing added)."""
    if row.bins is not None:
        try:
            index.add_fine_signature(row.signature, row.bins)
            return True
        except NolkAudioError:
            pass  # bins the library refuses: the signature alone, voted in full by every search
    index.add_signature(row.signature)
    return False


class Catalogue:
    """The tool's catalogue at ``path``, loaded into an :class:`~nolk_audio.Index`.

    ``names[i]`` and ``ids[i]`` are the name and catalogue id of index id ``i``; :meth:`match`
    gives :class:`~nolk_audio.Matches` whose records carry the names. ``skipped`` lists the rows
    whose signature the library refused, ``without_bins`` the catalogue ids of the references
    loaded without bins (searched in full). A context manager: closing
    it closes the index. Raises CatalogueError for a file that is not such a catalogue.
    """

    def __init__(self, path):
        self.path = str(path)
        self.index = Index()
        stored = {}  # id -> (signature stream, bins stream or None), kept for timelines and duplicates

        def kept(source):
            for row in source:
                stored[row.id] = (row.signature, row.bins)
                yield row

        try:
            self.ids, self.names, self.skipped, self.without_bins = load(self.index, kept(rows(self.path)))
        except BaseException:
            self.index.close()
            raise
        self.index.names = self.names
        #: The stored signature streams, by index id.
        self.signatures = [stored[i][0] for i in self.ids]
        #: Their bins streams (None for a reference stored without bins), by index id.
        plain = set(self.without_bins)
        self.bins = [None if i in plain else stored[i][1] for i in self.ids]

    def timeline(self, samples, channels=None, window=10.0, hop=5.0, min_gap=5.0, *, exhaustive=False):
        """The segments of a long recording against this catalogue: see :func:`nolk_audio.timeline`."""
        return timeline(self, samples, channels, window, hop, min_gap, exhaustive=exhaustive)

    def duplicates(self, min_seconds=10.0, speed_tolerance=0.0, *, exhaustive=False):
        """Every pair of references sharing at least ``min_seconds`` of audio, and the groups of
        whole copies: the answer of ``nolk-audio catalogue duplicates --json`` as a dict, found
        through the candidate index as the tool finds them (``exhaustive=True``: as its
        ``--exhaustive``)."""
        answer = {"catalogue": self.path}
        answer.update(duplicates(self.signatures, self.names, min_seconds, speed_tolerance, bins=self.bins,
                                 exhaustive=exhaustive))
        return answer

    def match(self, samples, channels=None, *, exhaustive=False):
        """As :meth:`Index.match`, the records named."""
        return self.index.match(samples, channels, exhaustive=exhaustive)

    def match_signature(self, sig, bins=None, *, exhaustive=False):
        """As :meth:`Index.match_signature`, the records named."""
        return self.index.match_signature(sig, bins, exhaustive=exhaustive)

    def match_at_speeds(self, samples, tolerance, channels=None, *, exhaustive=False):
        """As :meth:`Index.match_at_speeds`, the records named."""
        return self.index.match_at_speeds(samples, tolerance, channels, exhaustive=exhaustive)

    def __len__(self):
        return len(self.index)

    def close(self):
        self.index.close()

    def __enter__(self):
        self.index.__enter__()
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"Catalogue({self.path!r}, {len(self.names)} references, {len(self.skipped)} skipped)"
