// catalogue add/list/remove/info/verify.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cinttypes>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "catalogue.hpp"
#include "catalogue_cmd.hpp"
#include "common.hpp"
#include "input.hpp"
#include "duplicates.hpp"
#include "pool.hpp"
#include "stored.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Always 16 lowercase hex digits, zero-padded: 255 gives 00000000000000ff. The 20-byte buffer
// holds those 16 digits and the terminating NUL.
std::string hex64(std::uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// The wait in seconds is capped at one day before being turned into milliseconds (5 gives 5000),
// which keeps the int product in range. Failures are printed here, so callers only return kFailed.
Expected<Db> open_or_say(const CatalogueOptions &o, Mode mode) {
    auto db = open_catalogue(o.file, mode, static_cast<int>(std::min<std::uint64_t>(o.wait, 86400) * 1000));
    if (!db.ok()) print_error(o.file, db.error);
    return db;
}

// 2 s and 5 ns give 2000000005; together with the size, this tells whether a stored file changed.
std::int64_t mtime_ns(const struct stat &st) { return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

// One file of an add: what the catalogue holds for it decides how much is read.
struct Item {
    std::string name, path;
    std::optional<Change> change;  // nothing to write when unchanged or failed
    std::string error;             // why it failed
    std::string warning;           // what its reading went on from
    // Set by a worker under ready_m once change, error and warning are final; only then does the
    // writer read them.
    std::atomic<bool> ready{false};
};

// Filled from the catalogue before the workers start. by_path, by_hash and unbinned are only read
// during the add, while claimed is read and changed under m, so two workers cannot take the same
// moved row.
struct Known {
    std::map<std::string, Reference> by_path;
    std::multimap<std::uint64_t, Reference> by_hash;
    std::map<std::int64_t, std::vector<std::uint8_t>> unbinned;  // the signatures of rows without bins
    std::set<std::int64_t> claimed;  // rows already taken by a moved file
    std::mutex m;
};

// The stored signature of a row without bins, when the analysis `a` of its bytes gives that same
// signature: its bins are then the ones to store. Null otherwise.
const std::vector<std::uint8_t> *bins_for(const Known &known, std::int64_t id, const Expected<Analysis> &a) {
    // The analysis must have succeeded and give a signature byte-for-byte equal to the stored one.
    const auto it = known.unbinned.find(id);
    if (it == known.unbinned.end() || !a.ok() || a.value.signature != it->second) return nullptr;
    return &a.value.bins;
}

// Runs on worker threads and leaves an Item with nothing (unchanged), a Touch, Fill, Move, Update
// or Insert, or an error. Size and mtime decide whether the file is read at all; its hash decides
// whether its stored signature stands.
void examine(Item &it, Known &known, unsigned jobs) {
    struct stat st{};
    if (::stat(it.path.c_str(), &st) != 0) return void(it.error = std::string("cannot open: ") + std::strerror(errno));
    Reference r;
    r.name = it.name, r.path = it.path, r.size = st.st_size, r.mtime_ns = mtime_ns(st);
    // A file is known by its path on disk (absolute, links resolved), not by how it was spelt:
    // one already stored keeps the name it was first added under.
    const auto old = known.by_path.find(it.path);
    if (old != known.by_path.end()) r.name = old->second.name;
    // A row without bins is never unchanged: its file is read again so that it can get them.
    if (old != known.by_path.end() && old->second.size == r.size && old->second.mtime_ns == r.mtime_ns && old->second.has_bins)
        return;  // unchanged: not even read
    // Read once: hashed while it is analysed. A file whose bytes turn out to be stored already
    // keeps its stored signature; a row stored without bins (by an older tool) gets them here.
    std::optional<std::uint64_t> hash;
    auto a = analyse_file(it.path, jobs, &hash);
    // Without a hash the file could not be read at all. With a hash but a failed analysis, it can
    // still be a Touch or a Move.
    if (!hash) return void(it.error = a.error);
    r.hash = *hash;
    if (old != known.by_path.end() && old->second.hash == r.hash) {
        r.id = old->second.id;
        // Same bytes and bins already stored: only the row's path data is rewritten.
        if (old->second.has_bins) return void(it.change = Change{Change::Touch, std::move(r)});
        if (!a.ok()) return void(it.error = "cannot read it again for its bins: " + a.error);
        const std::vector<std::uint8_t> *bins = bins_for(known, r.id, a);
        // Bins are stored only when they come with the stored signature, so a row's bins always
        // match its signature.
        if (!bins)
            return void(it.error = "analysed again for its bins, it gives another signature than the stored one "
                                   "(bins not stored; see 'catalogue verify')");
        r.bins = *bins, r.signature = std::move(a.value.signature);
        return void(it.change = Change{Change::Fill, std::move(r)});
    }
    if (old == known.by_path.end()) {
        // The same bytes under a path that is gone: the file was moved, its signature stands.
        std::lock_guard lock(known.m);
        const auto [lo, hi] = known.by_hash.equal_range(r.hash);
        for (auto h = lo; h != hi; ++h) {
            std::error_code ec;
            // Rows taken by another file of this add are skipped, and so are rows whose stored
            // path still exists, since those files were copied, not moved. The error_code overload
            // does not throw, and an error counts as not existing.
            if (known.claimed.count(h->second.id) || fs::exists(h->second.path, ec)) continue;
            known.claimed.insert(h->second.id);
            r.id = h->second.id;
            // A moved row without bins gets them only when the analysis matches its signature;
            // otherwise it moves with none.
            if (const std::vector<std::uint8_t> *bins = bins_for(known, r.id, a)) r.bins = *bins;
            return void(it.change = Change{Change::Move, std::move(r)});
        }
    }
    if (!a.ok()) return void(it.error = a.error);
    it.warning = join_warnings(std::move(a.value.warning), rate_warning(a.value.source));
    if (std::string why = reference_refusal(a.value); !why.empty()) return void(it.error = std::move(why));
    const SignatureInfo s = signature_info(a.value.signature);
    r.sample_rate = a.value.source.sample_rate, r.channels = a.value.source.channels, r.seconds = a.value.source.seconds();
    r.frames = s.frames, r.peaks = s.peaks;
    r.signature = std::move(a.value.signature);
    r.bins = std::move(a.value.bins);
    // An Update keeps the row's id; an Insert gets a new one.
    if (old != known.by_path.end()) r.id = old->second.id;
    it.change = Change{old != known.by_path.end() ? Change::Update : Change::Insert, std::move(r)};
}

// One entry per file; the same file given twice is named and added once.
std::vector<std::unique_ptr<Item>> items_of(const std::vector<std::string> &files, Problems &failed) {
    std::vector<std::unique_ptr<Item>> items;
    std::map<std::string, std::string> seen;
    for (const std::string &f : files) {
        std::error_code ec;
        std::string abs = fs::weakly_canonical(fs::absolute(f, ec), ec).string();
        if (abs.empty()) abs = fs::absolute(f).lexically_normal().string();
        if (const auto [it, fresh] = seen.emplace(abs, f); !fresh) {
            failed.emplace_back(f, "given twice (also as " + it->second + "); added once");
            continue;
        }
        auto item = std::make_unique<Item>();
        item->name = f, item->path = abs;
        items.push_back(std::move(item));
    }
    return items;
}

// What an add did: the counts, the files that failed, the names written, and why writing
// stopped, when it did.
struct Added {
    // apply_changes outcomes named by these keys are counted; any other outcome text is recorded
    // as a failure.
    std::map<std::string, std::size_t> tally{{"added", 0}, {"unchanged", 0}, {"updated", 0}, {"moved", 0}};
    std::size_t bins_filled = 0;  // of the unchanged and moved, rows stored without bins that got them
    Problems failed;
    std::set<std::string> fresh;  // names added or updated: what may duplicate a stored reference
    // Items committed so far in input order, including unchanged and failed ones; the next item to
    // take is written + batch_items.size().
    std::size_t written = 0;      // items
    std::string write_error;
};

// The items ready in order from `ready` on go into the batch; the index after the last of them.
std::size_t take_ready(std::vector<std::unique_ptr<Item>> &items, std::size_t ready, std::vector<Change> &batch,
                       std::vector<std::size_t> &batch_items, Added &out) {
    // Stops at the first item not yet ready, so batches keep the order the files were given in.
    // Every item taken gets an entry in batch_items, change or not, so that written moves past it.
    while (ready < items.size() && items[ready]->ready) {
        Item &it = *items[ready];
        print_warning(it.name, it.warning);
        if (it.change) batch.push_back(std::move(*it.change)), batch_items.push_back(ready);
        else if (!it.error.empty()) out.failed.emplace_back(it.name, it.error), batch_items.push_back(ready);
        else ++out.tally["unchanged"], batch_items.push_back(ready);
        it.change.reset();
        ++ready;
    }
    return ready;
}

// One transaction for the batch; its outcomes counted.
void commit(const Db &db, std::vector<Change> &batch, Added &out) {
    // A batch of only unchanged or failed items writes nothing, yet add_items still counts its
    // items written.
    if (batch.empty()) return;
    const auto applied = apply_changes(db, batch);
    out.write_error = applied.error;
    const std::vector<std::string> &outcome = applied.value;
    // If the transaction fails, write_error is set and no outcome is counted.
    for (std::size_t c = 0; c < batch.size() && out.write_error.empty(); ++c) {
        if (outcome[c] == "added" || outcome[c] == "updated") out.fresh.insert(batch[c].ref.name);
        // A moved row counts towards bins_filled when it was moved with bins. The "bins" outcome
        // counts as unchanged as well.
        if (outcome[c] == "bins" || (outcome[c] == "moved" && !batch[c].ref.bins.empty())) ++out.bins_filled;
        if (outcome[c] == "bins") ++out.tally["unchanged"];
        else if (out.tally.count(outcome[c])) ++out.tally[outcome[c]];
        else out.failed.emplace_back(batch[c].ref.name, outcome[c]);
    }
}

// Analysis on the workers; the writes here, in order, one transaction per batch.
void add_items(const Db &db, std::vector<std::unique_ptr<Item>> &items, Known &known, std::size_t jobs, bool json, Added &out) {
    std::atomic<bool> stop{false};
    std::mutex ready_m;
    std::condition_variable ready_cv;  // an item is ready
    const std::size_t files_at_once = std::min(jobs, std::max<std::size_t>(items.size(), 1));
    // Fewer files than threads: the threads left over share each file's analysis.
    const auto per_file = static_cast<unsigned>(std::max<std::size_t>(1, jobs / files_at_once));
    ForEach workers(items.size(), files_at_once, [&](std::size_t i) {
        // Once stop is set, items not yet started are skipped.
        if (stop) return;
        examine(*items[i], known, per_file);
        {
            std::lock_guard lock(ready_m);
            // Set under ready_m so that the writer's wait cannot miss it between checking its
            // predicate and sleeping.
            items[i]->ready = true;
        }
        ready_cv.notify_one();
    });
    const Progress bar = progress_for("adding", items.size(), json);
    auto last_commit = Clock::now();
    std::vector<Change> batch;
    std::vector<std::size_t> batch_items;
    while (out.written < items.size() && out.write_error.empty()) {
        const std::size_t ready = take_ready(items, out.written + batch_items.size(), batch, batch_items, out);
        const bool all = ready == items.size();
        if (!batch_items.empty() && (all || batch.size() >= 64 || since(last_commit) >= 0.5)) {
            commit(db, batch, out);
            // After a failed commit written stays put, and the batch's items are reported as not
            // written.
            if (out.write_error.empty()) out.written += batch_items.size();
            batch.clear(), batch_items.clear();
            last_commit = Clock::now();
        }
        bar.draw(out.written);
        if (!all && out.write_error.empty()) {
            // Until the next item in order is ready, or long enough to draw the bar again.
            std::unique_lock lock(ready_m);
            const std::size_t want = out.written + batch_items.size();
            // Wakes within 200 ms even with nothing ready, so the progress bar keeps moving.
            ready_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return want >= items.size() || items[want]->ready; });
        }
    }
    // The workers are joined before the bar finishes, because some may still be examining files.
    stop = true;
    workers.join();
    bar.finish(out.written);
}

void report_added(const CatalogueOptions &o, const Added &a, std::size_t items, const std::vector<AddedDuplicate> &dups,
                  std::size_t total) {
    for (const auto &[f, why] : a.failed) print_error(f, why);
    // items - written counts what was skipped after the write error.
    if (!a.write_error.empty())
        print_error(o.file, a.write_error + "; " + std::to_string(items - a.written) + " files not written");
    if (o.json) {
        Json j = {{"catalogue", o.file}};
        for (const auto &[k, n] : a.tally) j[k] = n;
        j["bins_filled"] = a.bins_filled;
        j["duplicates"] = Json::array();
        for (const AddedDuplicate &d : dups) j["duplicates"].push_back(pair_json(d.pair, d.file, d.reference));
        j["failed"] = Json::array();
        for (const auto &[f, why] : a.failed) j["failed"].push_back({{"file", f}, {"error", why}});
        if (!a.write_error.empty()) j["error"] = a.write_error;
        j["references"] = total;
        std::puts(j.dump().c_str());
    } else {
        std::printf("%s: added %zu, unchanged %zu, updated %zu, moved %zu, failed %zu; %zu references\n", o.file.c_str(),
                    a.tally.at("added"), a.tally.at("unchanged"), a.tally.at("updated"), a.tally.at("moved"), a.failed.size(), total);
        if (a.bins_filled)
            std::printf("%s: bins stored for %zu references that had none (stored by an older nolk-audio)\n", o.file.c_str(),
                        a.bins_filled);
        for (const AddedDuplicate &d : dups)
            std::printf("%s: duplicates a stored reference (added all the same): %s\n", d.file.c_str(),
                        pair_text(d.pair, d.file, d.reference).c_str());
    }
}

}  // namespace

// Opens for writing, expands and dedups the paths, loads what is stored, adds, then looks for
// duplicates among the added and updated files. The result is kFailed if any file failed,
// including those given twice.
int cmd_catalogue_add(const CatalogueOptions &o) {
    auto db = open_or_say(o, Mode::Write);
    if (!db.ok()) return kFailed;
    Added added;
    const std::vector<std::string> files = expand(o.paths, added.failed);
    std::vector<std::unique_ptr<Item>> items = items_of(files, added.failed);
    // Failures alone still go on so that they get reported.
    if (items.empty() && added.failed.empty()) {
        print_error(o.file, "no audio files found in " + (o.paths.size() == 1 ? o.paths[0] : std::string("the paths given")));
        return kFailed;
    }

    Known known;
    {
        auto refs = list_references(db.value, false);
        if (!refs.ok()) return print_error(o.file, refs.error), kFailed;
        // by_hash is a multimap, since the same bytes can be stored under several paths.
        for (const Reference &r : refs.value) known.by_path.emplace(r.path, r), known.by_hash.emplace(r.hash, r);
        // The signatures of rows without bins: a file found with the same bytes gets its bins
        // when it gives that signature again.
        Statement st(db.value, "SELECT id, signature FROM refs WHERE bins IS NULL");
        if (!st.s) return print_error(o.file, db_error(db.value)), kFailed;
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            const auto *b = static_cast<const std::uint8_t *>(sqlite3_column_blob(st.s, 1));
            // The blob is copied because SQLite's pointer holds only until the next step.
            known.unbinned[sqlite3_column_int64(st.s, 0)].assign(b, b + sqlite3_column_bytes(st.s, 1));
        }
    }
    const std::size_t jobs = jobs_or_cores(o.jobs);
    add_items(db.value, items, known, jobs, o.json, added);

    std::size_t total = 0;
    // Counted after the add; 0 if listing fails.
    if (auto refs = list_references(db.value, false); refs.ok()) total = refs.value.size();
    const auto dups =
        added.fresh.empty() ? std::vector<AddedDuplicate>{} : duplicates_of_added(db.value, added.fresh, static_cast<unsigned>(jobs));
    report_added(o, added, items.size(), dups, total);
    if (!flush_stdout()) return kFailed;
    return added.failed.empty() && added.write_error.empty() ? kOk : kFailed;
}

int cmd_catalogue_list(const CatalogueOptions &o) {
    auto db = open_or_say(o, Mode::Read);
    if (!db.ok()) return kFailed;
    auto refs = list_references(db.value, false);
    if (!refs.ok()) return print_error(o.file, refs.error), kFailed;
    if (o.json) {
        Json j = Json::array();
        for (const Reference &r : refs.value)
            j.push_back({{"id", r.id}, {"name", r.name}, {"path", r.path}, {"size", r.size}, {"mtime_ns", r.mtime_ns},
                         {"hash", hex64(r.hash)}, {"sample_rate", r.sample_rate}, {"channels", r.channels},
                         {"seconds", r.seconds}, {"frames", r.frames}, {"peaks", r.peaks}, {"added_at", r.added_at}});
        std::puts(j.dump().c_str());
    } else {
        std::printf("%6s  %-50s %9s %8s %6s\n", "id", "name", "seconds", "peaks", "rate");
        for (const Reference &r : refs.value)
            std::printf("%6" PRId64 "  %-50s %9.2f %8u %6u\n", r.id, r.name.c_str(), r.seconds, r.peaks, r.sample_rate);
    }
    return flush_stdout() ? kOk : kFailed;
}

// A name given twice is reported and removed once; names not found are reported. Both make the
// result kFailed.
int cmd_catalogue_remove(const CatalogueOptions &o) {
    auto db = open_or_say(o, Mode::Write);
    if (!db.ok()) return kFailed;
    int rc = kOk;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string &n : o.paths)
        if (seen.insert(n).second) names.push_back(n);
        else print_error(n, "given twice"), rc = kFailed;
    auto missing = remove_references(db.value, names);
    if (!missing.ok()) return print_error(o.file, missing.error), kFailed;
    for (const std::string &n : missing.value) print_error(n, "not in the catalogue"), rc = kFailed;
    // Unique names minus the ones not found.
    const std::size_t removed = names.size() - missing.value.size();
    if (o.json) {
        std::puts(Json{{"catalogue", o.file}, {"removed", removed}, {"not_found", missing.value}}.dump().c_str());
    } else {
        std::printf("%s: removed %zu\n", o.file.c_str(), removed);
    }
    return flush_stdout() ? rc : kFailed;
}

int cmd_catalogue_info(const CatalogueOptions &o) {
    auto db = open_or_say(o, Mode::Read);
    if (!db.ok()) return kFailed;
    auto refs = list_references(db.value, false);
    if (!refs.ok()) return print_error(o.file, refs.error), kFailed;
    double seconds = 0;
    std::uint64_t peaks = 0, stream_bytes = 0, without_bins = 0;
    for (const Reference &r : refs.value) {
        // signature_bytes is worked out from each reference's peak count, not measured from the
        // stored blobs.
        seconds += r.seconds, peaks += r.peaks, stream_bytes += NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * std::uint64_t{r.peaks};
        // Adds 1 for each reference stored without bins.
        without_bins += !r.has_bins;
    }
    const std::uint64_t disk = size_on_disk(o.file);
    const auto settings = read_settings(db.value);
    if (o.json) {
        Json j = {{"catalogue", o.file},   {"schema_version", db.value.version}, {"references", refs.value.size()},
                  {"without_bins", without_bins},
                  {"hours", seconds / 3600}, {"peaks", peaks},                 {"signature_bytes", stream_bytes},
                  {"size_on_disk", disk},    {"settings", settings}};
        std::puts(j.dump().c_str());
    } else {
        std::printf("%s\n  schema version   %" PRId64 "\n  references       %zu\n", o.file.c_str(), db.value.version, refs.value.size());
        std::printf("  without bins     %" PRIu64 "%s\n", without_bins,
                    without_bins ? " (stored by an older nolk-audio: searched in full by every query; 'catalogue add'"
                                   " of their files stores their bins)"
                                 : "");
        std::printf("  audio            %.2f hours\n  peaks            %" PRIu64 "\n  signatures       %" PRIu64
                    " bytes\n  size on disk     %" PRIu64 " bytes\n",
                    seconds / 3600, peaks, stream_bytes, disk);
        for (const auto &[k, v] : settings) std::printf("  %-16s %s\n", k.c_str(), v.c_str());
    }
    return flush_stdout() ? kOk : kFailed;
}

// Two passes. The first validates each stored signature and its bins in a scratch index and checks
// the stored counts against the signature. The second re-analyses up to o.reanalyse files still on
// disk whose bytes are unchanged. A reference can fail in both passes.
int cmd_catalogue_verify(const CatalogueOptions &o) {
    auto db = open_or_say(o, Mode::Read);
    if (!db.ok()) return kFailed;
    auto refs = list_references(db.value, true);
    if (!refs.ok()) return print_error(o.file, refs.error), kFailed;
    std::vector<std::pair<std::string, std::string>> bad;
    NolkAudioIndex *scratch = nolk_audio_index_new();
    std::size_t valid = 0;
    for (const Reference &r : refs.value) {
        NolkAudioSignatureStream v{};
        // The else-if chain gives each reference at most one failure from the first pass; bins are
        // checked only when there are some.
        if (const std::int32_t st = add_stored_signature(scratch, r.signature); st != NOLK_AUDIO_OK)
            bad.emplace_back(r.name, "stored signature fails validation (status " + std::to_string(st) + ")");
        else if (const std::int32_t sb = r.bins.empty() ? NOLK_AUDIO_OK
                                                        : nolk_audio_index_add_fine_signature(scratch, input(r.signature), r.signature.size(),
                                                                                              input(r.bins), r.bins.size());
                 sb != NOLK_AUDIO_OK)
            bad.emplace_back(r.name, "stored bins are not its signature's peaks' (status " + std::to_string(sb) + ")");
        else if (nolk_audio_read_signature_stream(r.signature.data(), r.signature.size(), &v) != 0 || v.frame_count != r.frames ||
                 v.peak_count != r.peaks)
            bad.emplace_back(r.name, "stored counts differ from the stored signature");
        else
            ++valid;
    }
    nolk_audio_index_free(scratch);
    std::size_t reanalysed = 0, changed = 0;
    for (const Reference &r : refs.value) {
        // Only files actually read count towards the limit; a limit of 0 skips the second pass.
        if (reanalysed >= o.reanalyse) break;
        std::error_code ec;
        if (!fs::is_regular_file(r.path, ec)) continue;
        std::optional<std::uint64_t> hash;
        auto a = analyse_file(r.path, 1, &hash);
        // Files that cannot be read are skipped without counting as a failure.
        if (!hash) continue;
        ++reanalysed;
        if (*hash != r.hash) {
            ++changed;  // not the catalogue's fault: 'catalogue add' updates it
            continue;
        }
        if (!a.ok()) bad.emplace_back(r.name, "re-analysis failed: " + a.error);
        else if (a.value.signature != r.signature) bad.emplace_back(r.name, "re-analysis gives another signature");
        else if (!r.bins.empty() && a.value.bins != r.bins) bad.emplace_back(r.name, "re-analysis gives other bins");
    }
    for (const auto &[n, why] : bad) print_error(n, why);
    if (o.json) {
        Json j = {{"catalogue", o.file}, {"references", refs.value.size()}, {"valid", valid}, {"reanalysed", reanalysed},
                  {"changed_on_disk", changed}, {"failed", Json::array()}};
        for (const auto &[n, why] : bad) j["failed"].push_back({{"name", n}, {"error", why}});
        std::puts(j.dump().c_str());
    } else {
        std::printf("%s: %zu of %zu stored signatures valid; %zu re-analysed, %zu changed on disk since added; %zu failed\n",
                    o.file.c_str(), valid, refs.value.size(), reanalysed, changed, bad.size());
    }
    if (!flush_stdout()) return kFailed;
    return bad.empty() ? kOk : kFailed;
}

}  // namespace cli
