// A catalogue: the reference signatures in one SQLite file, with what each was made from, so
// that a match loads them instead of analysing the audio again.
//
// Layout (schema version kSchemaVersion, kept in PRAGMA user_version):
//   settings(key TEXT PRIMARY KEY, value TEXT)  how the signatures were made
//   refs(id INTEGER PRIMARY KEY AUTOINCREMENT,  stable, never reused
//        name TEXT UNIQUE,                     the path as it was given (what match prints)
//        path TEXT,                            the absolute path it was read from
//        size, mtime_ns, hash,                 file size, modification time, XXH3-64 of the bytes
//        sample_rate, channels, seconds,       the file's own rate and channels, its duration
//        frames, peaks, signature BLOB,        the signature stream and its counts
//        added_at,                             seconds since 1970 (UTC)
//        bins BLOB)                            the bins stream of the signature's peaks; NULL
//                                              for a reference stored before version 2, until
//                                              `catalogue add` reads its file again
// The file uses the WAL journal: readers go on while a writer commits, and every batch of
// writes is one transaction, so a killed writer leaves every committed batch intact.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "input.hpp"

namespace cli {

inline constexpr int kSchemaVersion = 2;

// An open catalogue file; closed when it goes.
struct Db {
    sqlite3 *db = nullptr;
    std::string file;
    // The file's schema version: kSchemaVersion, except for an older catalogue opened only to
    // be read, which is read as it stands (a reader never writes, so never brings it up to date).
    std::int64_t version = kSchemaVersion;
    Db() = default;
    Db(Db &&o) noexcept : db(o.db), file(std::move(o.file)), version(o.version) { o.db = nullptr; }
    Db &operator=(Db &&o) noexcept {
        std::swap(db, o.db), std::swap(file, o.file), std::swap(version, o.version);
        return *this;
    }
    ~Db() { sqlite3_close_v2(db); }
};

enum class Mode { Read, Write };
// Opens (Write: creates when missing) a catalogue, checks its schema version and settings, and
// (Write only) brings an older schema up to date. busy_ms bounds how long a write waits for
// another writer.
Expected<Db> open_catalogue(const std::string &file, Mode mode, int busy_ms = 10000);

// The settings this tool makes signatures with.
std::map<std::string, std::string> current_settings();

struct Reference {
    std::int64_t id = 0;
    std::string name, path;
    std::int64_t size = 0, mtime_ns = 0;
    std::uint64_t hash = 0;
    std::uint32_t sample_rate = 0, channels = 0;
    double seconds = 0;
    std::uint32_t frames = 0, peaks = 0;
    std::vector<std::uint8_t> signature;  // only when asked for
    std::int64_t added_at = 0;
    bool has_bins = false;                // the bins stream is stored
    std::vector<std::uint8_t> bins;       // only when asked for (with the signature); empty when none
};
// Every reference in id order; with_signatures also reads the streams (signature and bins).
Expected<std::vector<Reference>> list_references(const Db &db, bool with_signatures);

// Runs f(id, name, signature, bins) for each stored reference in id order without keeping them
// all: the load path. `bins` is empty for a reference stored without them. f returns false to stop.
template <class F>
std::string for_each_signature(const Db &db, F f);

struct Change {
    enum Kind { Insert, Update, Move, Touch, Fill } kind;  // Update/Move/Touch/Fill rewrite row `id`
    Reference ref;                                         // id is the row for Update/Move/Touch/Fill
};
// Applies the changes in one BEGIN IMMEDIATE ... COMMIT. A row that another writer added in the
// meantime (same path and hash) is left as it is. A Move with bins stores them where the row has
// none. A Fill stores the bins of a row that has none, when it still holds the same bytes' hash and
// the same signature as ref (the bins are then that signature's): the file was read again only
// for them. What happened to each change, in order ("added", "updated", "moved", "unchanged",
// "bins" for a Fill that stored them, else why not), or the error when the transaction could not
// be made.
Expected<std::vector<std::string>> apply_changes(const Db &db, std::vector<Change> &changes);

// Removes the named references in one transaction; returns the names that were not there.
Expected<std::vector<std::string>> remove_references(const Db &db, const std::vector<std::string> &names);

std::map<std::string, std::string> read_settings(const Db &db);

// The text SQLite gives for the last failure, made plain for the common cases.
std::string db_error(const Db &db);

// The size in bytes of the catalogue file and its journal.
std::uint64_t size_on_disk(const std::string &file);

std::uint64_t content_hash(std::span<const std::uint8_t> bytes);

// ---- implementation of the template ----

struct Statement {
    sqlite3_stmt *s = nullptr;
    Statement(const Db &db, const char *sql) { sqlite3_prepare_v2(db.db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

template <class F>
std::string for_each_signature(const Db &db, F f) {
    Statement st(db, db.version >= 2 ? "SELECT id, name, signature, bins FROM refs ORDER BY id"
                                     : "SELECT id, name, signature, NULL FROM refs ORDER BY id");
    if (!st.s) return db_error(db);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 1));
        const auto *blob = static_cast<const std::uint8_t *>(sqlite3_column_blob(st.s, 2));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st.s, 2));
        const auto *bins = static_cast<const std::uint8_t *>(sqlite3_column_blob(st.s, 3));
        const auto bins_len = bins ? static_cast<std::size_t>(sqlite3_column_bytes(st.s, 3)) : 0;
        if (!f(sqlite3_column_int64(st.s, 0), std::string(name ? name : ""), std::span<const std::uint8_t>(nolk_audio_input(blob), len),
               std::span<const std::uint8_t>(nolk_audio_input(bins), bins_len)))
            return "";
    }
    return rc == SQLITE_DONE ? "" : db_error(db);
}

}  // namespace cli
