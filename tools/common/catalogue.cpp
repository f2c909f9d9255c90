#include "catalogue.hpp"

#include <sys/stat.h>
#include <xxhash.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

namespace cli {
namespace {

// Schema migrations: entry i brings user_version i to i + 1. Never edit one that has shipped;
// append the next.
const char *const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE refs("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE,"
    "  path TEXT NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  mtime_ns INTEGER NOT NULL,"
    "  hash INTEGER NOT NULL,"
    "  sample_rate INTEGER NOT NULL,"
    "  channels INTEGER NOT NULL,"
    "  seconds REAL NOT NULL,"
    "  frames INTEGER NOT NULL,"
    "  peaks INTEGER NOT NULL,"
    "  signature BLOB NOT NULL,"
    "  added_at INTEGER NOT NULL);"
    "CREATE INDEX refs_path ON refs(path);"
    "CREATE INDEX refs_hash ON refs(hash);",
    // 1 -> 2: the bins of every reference's peaks, for the search's candidate index. Rows stored
    // before keep all they hold, with no bins (NULL) until their file is read again.
    "ALTER TABLE refs ADD COLUMN bins BLOB;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Settings that change the signatures: a catalogue made with other values is refused.
const char *const kCompared[] = {"signature_format", "resampler", "resampler_quality"};

bool exec(const Db &db, const char *sql) { return sqlite3_exec(db.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::int64_t user_version(const Db &db) {
    Statement st(db, "PRAGMA user_version");
    return st.s && sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int64(st.s, 0) : -1;
}

std::string text(sqlite3_stmt *s, int col) {
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, col));
    return t ? t : "";
}

void bind(sqlite3_stmt *s, int i, const std::string &v) { sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
void bind(sqlite3_stmt *s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }

// Runs the migrations from the stored version up, in one write transaction.
std::string migrate(const Db &db) {
    if (!exec(db, "BEGIN IMMEDIATE")) return db_error(db);
    std::int64_t v = user_version(db);
    if (v == 0) {
        Statement st(db, "SELECT count(*) FROM sqlite_schema");
        if (!st.s || sqlite3_step(st.s) != SQLITE_ROW) return exec(db, "ROLLBACK"), db_error(db);
        if (sqlite3_column_int64(st.s, 0) != 0) return exec(db, "ROLLBACK"), "not a catalogue (a SQLite file with other tables)";
    }
    for (; v < kSchemaVersion; ++v)
        if (!exec(db, kMigrations[v])) {
            const std::string e = db_error(db);
            exec(db, "ROLLBACK");
            return "cannot bring the catalogue to schema version " + std::to_string(v + 1) + ": " + e;
        }
    // PRAGMA takes no bound parameters; the number is this program's own constant.
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    bool ok = exec(db, set.c_str());
    {
        Statement st(db, "INSERT OR IGNORE INTO settings(key, value) VALUES(?, ?)");
        for (const auto &[k, val] : current_settings()) {
            bind(st.s, 1, k), bind(st.s, 2, val);
            ok = ok && sqlite3_step(st.s) == SQLITE_DONE;
            sqlite3_reset(st.s);
        }
    }
    if (!ok || !exec(db, "COMMIT")) {
        const std::string e = db_error(db);
        exec(db, "ROLLBACK");
        return e;
    }
    return "";
}

// The file read as it is, without locks or journals (SQLite's immutable=1): for a reader that
// cannot make the files WAL's locking needs.
Expected<Db> open_immutable(const std::string &file) {
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(file, ec).string();
    std::string uri = "file:";
    for (const unsigned char c : abs.empty() ? file : abs) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) uri += static_cast<char>(c);
        else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            uri += b;
        }
    }
    uri += "?immutable=1";
    Db db;
    db.file = file;
    if (sqlite3_open_v2(uri.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return {{}, "cannot open: " + std::string(sqlite3_errmsg(db.db))};
    sqlite3_extended_result_codes(db.db, 0);
    return {std::move(db), ""};
}

}  // namespace

std::map<std::string, std::string> current_settings() {
    return {
        {"signature_format", "nolk_audio signature stream 1 (44100 Hz, frame 4096, hop 2048, bands 0-58)"},
        {"resampler", kResampler},
        {"resampler_quality", kResamplerQuality},
        {"tool_version", NOLK_AUDIO_VERSION},
    };
}

std::string db_error(const Db &db) {
    switch (sqlite3_errcode(db.db)) {
    case SQLITE_BUSY: return "catalogue is busy (another process is writing to it)";
    case SQLITE_NOTADB: return "not a catalogue (file is not a database)";
    case SQLITE_READONLY: return "catalogue is read-only";
    case SQLITE_FULL: return "disk full";
    case SQLITE_CORRUPT: return "catalogue is damaged (database disk image is malformed)";
    default: return sqlite3_errmsg(db.db);
    }
}

namespace {

// Switching a new file to WAL needs it to itself, and SQLite answers that switch with
// SQLITE_BUSY at once instead of calling the busy handler: wait for it within the same bound,
// as for any other lock. "" once switched, else why not.
std::string switch_to_wal(const Db &db, int busy_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (;;) {
        Statement st(db, "PRAGMA journal_mode = WAL");
        if (!st.s) return db_error(db);
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_ROW) return "";
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return db_error(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// "" when the catalogue's settings are this tool's, else why it cannot be used.
std::string settings_problem(const Db &db, Mode mode) {
    const auto stored = read_settings(db), ours = current_settings();
    std::string differs;
    bool only_resampler = true;
    for (const char *k : kCompared) {
        const auto it = stored.find(k);
        const std::string theirs = it == stored.end() ? "(none)" : it->second;
        if (theirs == ours.at(k)) continue;
        differs += std::string(differs.empty() ? "" : "; ") + k + " is '" + theirs + "', this tool uses '" + ours.at(k) + "'";
        only_resampler = only_resampler && std::string_view(k).starts_with("resampler") && it != stored.end();
    }
    if (differs.empty()) return "";
    // The resampler made only the signatures of references that were not at 44.1 kHz: a
    // catalogue without any is this tool's own, and from its first write records this tool's.
    if (only_resampler) {
        if (mode == Mode::Write && !exec(db, "BEGIN IMMEDIATE")) return db_error(db);
        std::int64_t resampled = -1;
        {
            Statement st(db, "SELECT count(*) FROM refs WHERE sample_rate != 44100");
            if (st.s && sqlite3_step(st.s) == SQLITE_ROW) resampled = sqlite3_column_int64(st.s, 0);
        }
        bool ok = resampled == 0;
        if (ok && mode == Mode::Write) {
            Statement st(db, "UPDATE settings SET value = ? WHERE key = ?");
            for (const char *k : {"resampler", "resampler_quality"}) {
                bind(st.s, 1, ours.at(k)), bind(st.s, 2, std::string(k));
                ok = ok && st.s && sqlite3_step(st.s) == SQLITE_DONE;
                sqlite3_reset(st.s);
            }
            ok = ok && exec(db, "COMMIT");
        }
        if (mode == Mode::Write && !ok) exec(db, "ROLLBACK");
        if (ok) return "";
        if (resampled > 0)
            differs += " (" + std::to_string(resampled) + " references were resampled with it: remove them and add them again)";
    }
    return "catalogue made with other settings: " + differs;
}

}  // namespace

Expected<Db> open_catalogue(const std::string &file, Mode mode, int busy_ms) {
    Db db;
    db.file = file;
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    if (!exists && mode == Mode::Read) return {{}, "no such catalogue"};
    if (exists && !std::filesystem::is_regular_file(file, ec)) return {{}, "not a catalogue (not a regular file)"};
    // Reading opens the file read-only, so that a catalogue works wherever it can be read.
    const int flags = (mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db.db, flags, nullptr) != SQLITE_OK)
        return {{}, exists ? "cannot open: " + std::string(sqlite3_errmsg(db.db)) : "cannot create: " + std::string(sqlite3_errmsg(db.db))};
    sqlite3_extended_result_codes(db.db, 0);
    sqlite3_busy_timeout(db.db, busy_ms);
    if (mode == Mode::Write && sqlite3_db_readonly(db.db, "main") == 1) return {{}, "catalogue is read-only"};
    // The first read tells a SQLite file from anything else. The version and the tables are read
    // in one transaction, so that a writer creating the catalogue at this moment is seen either
    // before its first commit or after it, never halfway.
    if (!exec(db, "BEGIN")) return {{}, db_error(db)};
    std::int64_t version = user_version(db);
    if (version < 0 && mode == Mode::Read && (sqlite3_errcode(db.db) == SQLITE_CANTOPEN || sqlite3_errcode(db.db) == SQLITE_READONLY)) {
        // A WAL file at rest has no -shm beside it, and a reader that cannot make one (a folder
        // it may not write) cannot take part in WAL's locking: with no writer able to work
        // there either, the file is read as it stands. Commits still in a -wal journal would
        // be missed that way, so such a file is refused instead.
        exec(db, "ROLLBACK");
        std::error_code ec;
        if (std::filesystem::file_size(file + "-wal", ec) > 0 && !ec)
            return {{}, "cannot read the catalogue's journal " + file + "-wal (reading it needs write access to its folder)"};
        if (Expected<Db> im = open_immutable(file); im.ok()) db = std::move(im.value);
        if (!exec(db, "BEGIN")) return {{}, db_error(db)};
        version = user_version(db);
    }
    if (version < 0) {
        const std::string e = db_error(db);
        exec(db, "ROLLBACK");
        return {{}, e};
    }
    if (version > kSchemaVersion)
        return {{}, "catalogue schema version " + std::to_string(version) + " is newer than this tool reads (" +
                        std::to_string(kSchemaVersion) + "); use a newer nolk-audio"};
    std::int64_t tables = 0;
    if (version == 0) {
        Statement st(db, "SELECT count(*) FROM sqlite_schema");
        if (!st.s || sqlite3_step(st.s) != SQLITE_ROW) return {{}, db_error(db)};
        tables = sqlite3_column_int64(st.s, 0);
    }
    exec(db, "COMMIT");
    if (tables != 0) return {{}, "not a catalogue (a SQLite file with other tables)"};
    if (mode == Mode::Write)
        if (std::string e = switch_to_wal(db, busy_ms); !e.empty()) return {{}, e};
    // Stored streams are read in place from the mapped file rather than copied page by page.
    if (!exec(db, "PRAGMA synchronous = FULL") || !exec(db, "PRAGMA mmap_size = 1099511627776")) return {{}, db_error(db)};
    if (version < kSchemaVersion) {
        if (mode == Mode::Read && version == 0) return {{}, "not a catalogue (an empty SQLite file)"};
        // A reader takes an older catalogue as it stands: bringing it up to date is a write, which
        // a reader never makes (the file may not even be writable to it).
        if (mode == Mode::Read) db.version = version;
        else if (std::string e = migrate(db); !e.empty()) return {{}, e};
    }
    if (std::string e = settings_problem(db, mode); !e.empty()) return {{}, e};
    return {std::move(db), ""};
}

std::map<std::string, std::string> read_settings(const Db &db) {
    std::map<std::string, std::string> out;
    Statement st(db, "SELECT key, value FROM settings");
    while (st.s && sqlite3_step(st.s) == SQLITE_ROW) out[text(st.s, 0)] = text(st.s, 1);
    return out;
}

Expected<std::vector<Reference>> list_references(const Db &db, bool with_signatures) {
    // A catalogue read as it stands at schema version 1 has no bins column.
    const std::string bins = db.version >= 2 ? "bins" : "NULL";
    const std::string sql = "SELECT id, name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, peaks, added_at, " +
                            bins + " IS NOT NULL" + (with_signatures ? ", signature, " + bins : std::string()) + " FROM refs ORDER BY id";
    Statement st(db, sql.c_str());
    if (!st.s) return {{}, db_error(db)};
    std::vector<Reference> out;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        Reference r;
        r.id = sqlite3_column_int64(st.s, 0);
        r.name = text(st.s, 1), r.path = text(st.s, 2);
        r.size = sqlite3_column_int64(st.s, 3), r.mtime_ns = sqlite3_column_int64(st.s, 4);
        r.hash = static_cast<std::uint64_t>(sqlite3_column_int64(st.s, 5));
        r.sample_rate = static_cast<std::uint32_t>(sqlite3_column_int64(st.s, 6));
        r.channels = static_cast<std::uint32_t>(sqlite3_column_int64(st.s, 7));
        r.seconds = sqlite3_column_double(st.s, 8);
        r.frames = static_cast<std::uint32_t>(sqlite3_column_int64(st.s, 9));
        r.peaks = static_cast<std::uint32_t>(sqlite3_column_int64(st.s, 10));
        r.added_at = sqlite3_column_int64(st.s, 11);
        r.has_bins = sqlite3_column_int64(st.s, 12) != 0;
        if (with_signatures) {
            const auto *b = static_cast<const std::uint8_t *>(sqlite3_column_blob(st.s, 13));
            r.signature.assign(b, b + sqlite3_column_bytes(st.s, 13));
            if (const auto *f = static_cast<const std::uint8_t *>(sqlite3_column_blob(st.s, 14)))
                r.bins.assign(f, f + sqlite3_column_bytes(st.s, 14));
        }
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return {{}, db_error(db)};
    return {std::move(out), ""};
}

Expected<std::vector<std::string>> apply_changes(const Db &db, std::vector<Change> &changes) {
    std::vector<std::string> outcome(changes.size());
    if (!exec(db, "BEGIN IMMEDIATE")) return {{}, db_error(db)};
    Statement by_path(db, "SELECT id, hash FROM refs WHERE path = ?");
    Statement by_name(db, "SELECT path FROM refs WHERE name = ?");
    Statement insert(db,
                     "INSERT INTO refs(name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, peaks, signature,"
                     " added_at, bins) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?14)");
    Statement update(db,
                     "UPDATE refs SET name = ?1, path = ?2, size = ?3, mtime_ns = ?4, hash = ?5, sample_rate = ?6, channels = ?7,"
                     " seconds = ?8, frames = ?9, peaks = ?10, signature = ?11, added_at = ?12, bins = ?14 WHERE id = ?13");
    Statement move(db, "UPDATE refs SET name = ?, path = ?, size = ?, mtime_ns = ?, bins = coalesce(bins, ?) WHERE id = ?");
    Statement touch(db, "UPDATE refs SET size = ?, mtime_ns = ? WHERE id = ?");
    Statement fill(db,
                   "UPDATE refs SET size = ?, mtime_ns = ?, bins = ? WHERE id = ? AND bins IS NULL AND hash = ? AND signature = ?");
    if (!by_path.s || !by_name.s || !insert.s || !update.s || !move.s || !touch.s || !fill.s) {
        const std::string e = db_error(db);
        exec(db, "ROLLBACK");
        return {{}, e};
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Bins, or NULL for none.
    const auto bind_bins = [](sqlite3_stmt *s, int i, const std::vector<std::uint8_t> &b) {
        if (b.empty()) sqlite3_bind_null(s, i);
        else sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    };
    bool ok = true;
    for (std::size_t i = 0; ok && i < changes.size(); ++i) {
        Change &c = changes[i];
        const Reference &r = c.ref;
        if (c.kind == Change::Insert) {
            // Another writer may have added the same file since this one looked.
            bind(by_path.s, 1, r.path);
            if (sqlite3_step(by_path.s) == SQLITE_ROW) {
                const bool same = static_cast<std::uint64_t>(sqlite3_column_int64(by_path.s, 1)) == r.hash;
                c.kind = Change::Update, c.ref.id = sqlite3_column_int64(by_path.s, 0);
                if (same) outcome[i] = "unchanged";
            }
            sqlite3_reset(by_path.s);
            if (!outcome[i].empty()) continue;
        }
        if (c.kind == Change::Insert || c.kind == Change::Move) {
            bind(by_name.s, 1, r.name);
            if (sqlite3_step(by_name.s) == SQLITE_ROW && text(by_name.s, 0) != r.path) {
                const std::string holder = text(by_name.s, 0);
                outcome[i] = "the name is already in the catalogue for " +
                             (holder.empty() ? std::string("a reference uploaded to the server (it has no file)") : holder);
            }
            sqlite3_reset(by_name.s);
            if (!outcome[i].empty()) continue;
        }
        sqlite3_stmt *s = nullptr;
        if (c.kind == Change::Insert || c.kind == Change::Update) {
            s = c.kind == Change::Insert ? insert.s : update.s;
            bind(s, 1, r.name), bind(s, 2, r.path), bind(s, 3, r.size), bind(s, 4, r.mtime_ns);
            bind(s, 5, static_cast<std::int64_t>(r.hash)), bind(s, 6, std::int64_t{r.sample_rate});
            bind(s, 7, std::int64_t{r.channels});
            sqlite3_bind_double(s, 8, r.seconds);
            bind(s, 9, std::int64_t{r.frames}), bind(s, 10, std::int64_t{r.peaks});
            sqlite3_bind_blob(s, 11, nolk_audio_input(r.signature.data()), static_cast<int>(r.signature.size()), SQLITE_STATIC);
            bind(s, 12, now);
            if (c.kind == Change::Update) bind(s, 13, r.id);
            bind_bins(s, 14, r.bins);
            outcome[i] = c.kind == Change::Insert ? "added" : "updated";
        } else if (c.kind == Change::Move) {
            s = move.s;
            bind(s, 1, r.name), bind(s, 2, r.path), bind(s, 3, r.size), bind(s, 4, r.mtime_ns), bind_bins(s, 5, r.bins), bind(s, 6, r.id);
            outcome[i] = "moved";
        } else if (c.kind == Change::Fill) {
            s = fill.s;
            bind(s, 1, r.size), bind(s, 2, r.mtime_ns), bind_bins(s, 3, r.bins), bind(s, 4, r.id);
            bind(s, 5, static_cast<std::int64_t>(r.hash));
            sqlite3_bind_blob(s, 6, nolk_audio_input(r.signature.data()), static_cast<int>(r.signature.size()), SQLITE_STATIC);
            ok = sqlite3_step(s) == SQLITE_DONE;
            // Another writer may have filled them, or changed the row, since this one looked.
            outcome[i] = ok && sqlite3_changes(db.db) == 1 ? "bins" : "unchanged";
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            continue;
        } else {
            s = touch.s;
            bind(s, 1, r.size), bind(s, 2, r.mtime_ns), bind(s, 3, r.id);
            outcome[i] = "unchanged";
        }
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    if (!ok || !exec(db, "COMMIT")) {
        const std::string e = db_error(db);
        exec(db, "ROLLBACK");
        return {{}, e};
    }
    return {std::move(outcome), ""};
}

Expected<std::vector<std::string>> remove_references(const Db &db, const std::vector<std::string> &names) {
    if (!exec(db, "BEGIN IMMEDIATE")) return {{}, db_error(db)};
    Statement del(db, "DELETE FROM refs WHERE name = ?");
    std::vector<std::string> missing;
    bool ok = del.s != nullptr;
    for (const std::string &n : names) {
        if (!ok) break;
        bind(del.s, 1, n);
        ok = sqlite3_step(del.s) == SQLITE_DONE;
        if (ok && sqlite3_changes(db.db) == 0) missing.push_back(n);
        sqlite3_reset(del.s);
    }
    if (!ok || !exec(db, "COMMIT")) {
        const std::string e = db_error(db);
        exec(db, "ROLLBACK");
        return {{}, e};
    }
    return {std::move(missing), ""};
}

std::uint64_t size_on_disk(const std::string &file) {
    std::uint64_t total = 0;
    for (const char *suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(file + suffix, ec);
        if (!ec) total += n;
    }
    return total;
}

std::uint64_t content_hash(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace cli
