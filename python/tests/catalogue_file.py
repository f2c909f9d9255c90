"""Writing a catalogue file as the command-line tool lays it out (schema version 1, or 2 with the
nullable ``bins`` column its migration adds), for the tests and the benchmarks; the package
itself only reads catalogues."""

import sqlite3

import nolk_audio
from nolk_audio import catalogue as cat

SCHEMA = """
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE refs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  seconds REAL NOT NULL,
  frames INTEGER NOT NULL,
  peaks INTEGER NOT NULL,
  signature BLOB NOT NULL,
  added_at INTEGER NOT NULL);
CREATE INDEX refs_path ON refs(path);
CREATE INDEX refs_hash ON refs(hash);
"""
# What the tool's migration from version 1 to 2 adds.
BINS_COLUMN = "ALTER TABLE refs ADD COLUMN bins BLOB;"


def write_catalogue(path, entries, version=1, signature_format=cat.SIGNATURE_FORMAT):
    """A catalogue at ``path`` holding ``entries``: (id, name, signature stream) or, at version
    2 and above, (id, name, signature stream, bins stream or None)."""
    db = sqlite3.connect(path)
    db.executescript(SCHEMA + (BINS_COLUMN if version >= 2 else ""))
    db.execute(f"PRAGMA user_version = {int(version)}")
    if signature_format is not None:
        db.execute("INSERT INTO settings(key, value) VALUES(?, ?)", ("signature_format", signature_format))
    db.executemany("INSERT INTO settings(key, value) VALUES(?, ?)",
                   [("resampler", "libsamplerate"), ("tool_version", "0.1.0")])
    for rid, name, stream, *bins in entries:
        sig = nolk_audio.Signature.from_bytes(stream) if len(stream) >= 16 else None
        row = (rid, name, "/music/" + name, sig.frame_count if sig else 0, sig.peak_count if sig else 0, stream)
        if version >= 2:
            db.execute("INSERT INTO refs(id, name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, "
                       "peaks, signature, added_at, bins) VALUES(?, ?, ?, 0, 0, 0, 44100, 1, 0.0, ?, ?, ?, 0, ?)",
                       row + (bins[0] if bins else None,))
        else:
            assert not bins, "a version 1 catalogue has no bins"
            db.execute("INSERT INTO refs(id, name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, "
                       "peaks, signature, added_at) VALUES(?, ?, ?, 0, 0, 0, 44100, 1, 0.0, ?, ?, ?, 0)", row)
    db.commit()
    db.close()
