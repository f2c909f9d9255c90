// The sharded index of a match (shards.hpp).
#include "shards.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "catalogue.hpp"
#include "common.hpp"
#include "pool.hpp"

namespace cli {

// Splits a match's references over shards and searches them as one. shard_count decides how many
// shards to make; load_catalogues and then index_files fill the ShardedIndex, placing reference
// position p in shard p % shards, which needs at least one shard. identify searches every shard
// that holds references at once and merges their answers, and names_of maps the merged records
// back to names through ix.names. index_files numbers its files from ix.names.size(), so
// catalogues must be loaded first. shard_count's example: with nolk_audio_search_from() at 1000,
// 3500 binned references and 8 jobs give 3 shards, while 500 give 8.
std::size_t shard_count(std::size_t jobs, const std::vector<std::string> &catalogues, std::size_t files, bool exhaustive) {
    jobs = std::max<std::size_t>(jobs, 1);
    const std::size_t from = std::max<std::size_t>(nolk_audio_search_from(), 1);
    if (exhaustive) return jobs;
    std::size_t binned = files;
    for (const std::string &file : catalogues) {
        auto db = open_catalogue(file, Mode::Read);
        if (!db.ok() || db.value.version < 2) continue;
        Statement st(db.value, "SELECT count(*) FROM refs WHERE bins IS NOT NULL");
        if (st.s && sqlite3_step(st.s) == SQLITE_ROW) binned += static_cast<std::size_t>(sqlite3_column_int64(st.s, 0));
    }
    if (binned < from) return jobs;  // every shard votes everything, however many there are
    return std::clamp<std::size_t>(binned / from, 1, jobs);
}

void load_catalogues(const std::vector<std::string> &files, ShardedIndex &ix) {
    for (const std::string &file : files) {
        auto db = open_catalogue(file, Mode::Read);
        if (!db.ok()) {
            ix.failed.push_back({file, db.error});
            continue;
        }
        std::size_t bins_refused = 0;
        const std::string e = for_each_signature(db.value, [&](std::int64_t, std::string name, std::span<const std::uint8_t> stream,
                                                               std::span<const std::uint8_t> bins) {
            ++ix.tried;
            // p is the position this reference takes if accepted; a refused one pushes no name, so
            // the next reference reuses p and positions stay dense.
            const std::size_t p = ix.names.size();
            Shard &s = ix.shards[p % ix.shards.size()];
            bool refused_bins = false, with_bins = false;
            if (const std::int32_t st = add_stored_reference(s.index.get(), stream, bins, &refused_bins, &with_bins); st != NOLK_AUDIO_OK) {
                ix.failed.push_back({file, "reference " + name + ": stored signature fails validation (status " + std::to_string(st) +
                                               "); skipped"});
                return true;
            }
            // bins_refused counts references whose signature went in but whose bins did not, for
            // the single warning below.
            bins_refused += refused_bins, s.binned += with_bins;
            s.global.push_back(static_cast<std::uint32_t>(p));
            ix.names.push_back(std::move(name));
            return true;
        });
        if (!e.empty()) ix.failed.push_back({file, e});
        if (bins_refused)
            print_warning(file, std::to_string(bins_refused) + " stored bins streams fail validation: those references are searched in full "
                                "(run 'catalogue verify')");
    }
}

void index_files(const std::vector<std::string> &refs, ShardedIndex &ix, bool json, std::size_t jobs) {
    const std::size_t base = ix.names.size(), shards = ix.shards.size();
    jobs = std::max<std::size_t>(jobs, 1);
    std::vector<std::string> errors(refs.size()), warnings(refs.size());
    // Analysed on the threads, added here in the order given, so that which shard holds a file,
    // and in which order, never depends on the threads' timing. The threads keep at most a few
    // files each ahead of the next one to add.
    std::vector<std::optional<Analysis>> done(refs.size());
    std::vector<char> ready(refs.size(), 0);
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0;  // the next file to add
    // Bounds the analyses held in memory: with 2 jobs, ahead is 8, so while next is 0 only files 0
    // to 7 may be analysed.
    const std::size_t ahead = 4 * jobs;
    ForEach threads(refs.size(), jobs, [&](std::size_t i) {
        {
            std::unique_lock lock(m);
            // Waits here, before analysing, so a thread does not run far ahead of the file being
            // added.
            cv.wait(lock, [&] { return i < next + ahead; });
        }
        auto a = analyse_file(refs[i], 1);
        std::string error, warning;
        std::optional<Analysis> kept;
        if (!a.ok()) {
            error = a.error;
        } else {
            warning = join_warnings(a.value.warning, rate_warning(a.value.source));
            if (std::string why = reference_refusal(a.value); !why.empty()) error = std::move(why);
            else kept = std::move(a.value);
        }
        std::lock_guard lock(m);
        errors[i] = std::move(error), warnings[i] = std::move(warning), done[i] = std::move(kept), ready[i] = 1;
        // Wakes the adding loop, which may be waiting on exactly this file.
        cv.notify_all();
    });
    const Progress bar = progress_for("indexing", refs.size(), json);
    for (;;) {
        std::optional<Analysis> a;
        std::size_t i = 0;
        {
            std::unique_lock lock(m);
            if (next == refs.size()) break;
            // The timeout lets the progress bar redraw while a slow file holds up the files after
            // it.
            cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return ready[next] != 0; });
            if (!ready[next]) {
                if (bar.shown) bar.draw(next);
                continue;
            }
            // Moving the analysis out and resetting the slot frees it early; notify_all lets
            // threads whose file now falls inside the window start.
            i = next++, a = std::move(done[i]), done[i].reset();
            cv.notify_all();
        }
        if (a) {
            // The shard follows base + i even when earlier files failed, since every file takes a
            // name below, so position base + i always names file i.
            Shard &s = ix.shards[(base + i) % shards];
            bool with_bins = false;
            if (const std::int32_t st = add_stored_reference(s.index.get(), a->signature, a->bins, nullptr, &with_bins); st == NOLK_AUDIO_OK)
                s.global.push_back(static_cast<std::uint32_t>(base + i)), s.binned += with_bins;
            else
                errors[i] = refused(st);
        }
        if (bar.shown) bar.draw(next);
    }
    threads.join();
    bar.finish(refs.size());
    // All files are named here, failed ones included, which keeps names aligned with the positions
    // used above.
    ix.names.insert(ix.names.end(), refs.begin(), refs.end());
    ix.tried += refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!errors[i].empty()) ix.failed.push_back({refs[i], errors[i]});
        print_warning(refs[i], warnings[i]);
    }
}

void SearchSummary::add(const NolkAudioSearchInfo &info, std::size_t shard_references, std::size_t shard_binned) {
    // exhaustive stays true only while every added shard reports a full vote; reported is
    // recomputed from the running total of binned references.
    exhaustive = exhaustive && info.exhaustive != 0;
    voted += info.voted, references += shard_references, binned += shard_binned;
    reported = binned >= nolk_audio_search_from();
}

nlohmann::ordered_json SearchSummary::json() const {
    return {{"exhaustive", exhaustive}, {"voted", voted}, {"references", references}};
}

std::string SearchSummary::text() const {
    return "voted " + std::to_string(voted) + " of " + std::to_string(references) + " references" + (exhaustive ? ", in full" : "");
}

// On failure the handle is not adopted, and q holds only the error.
Expected<QueryHandle> query_of(const Pcm &pcm, double tolerance) {
    Expected<QueryHandle> q;
    NolkAudioQuery *handle = nullptr;
    if (const std::int32_t st = nolk_audio_query_pcm(input(pcm.bytes), pcm.bytes.size(), pcm.channels, tolerance, &handle);
        st != NOLK_AUDIO_OK) {
        q.error = refused(st);
        return q;
    }
    q.value.reset(handle);
    return q;
}

Expected<Identified> identify(const ShardedIndex &ix, const Pcm &pcm, double tolerance, bool exhaustive, SearchSummary *summary) {
    Expected<Identified> o;
    auto made = query_of(pcm, tolerance);
    if (!made.ok()) return o.error = std::move(made.error), o;
    const QueryHandle query = std::move(made.value);
    // Shards without references are left out of the search and of the merge.
    std::vector<const Shard *> used;
    for (const Shard &s : ix.shards)
        if (!s.global.empty()) used.push_back(&s);
    std::vector<Output> answers(used.size());
    std::vector<std::int32_t> status(used.size(), NOLK_AUDIO_OK);
    std::vector<NolkAudioSearchInfo> info(used.size());
    const std::uint32_t flags = exhaustive ? NOLK_AUDIO_SEARCH_EXHAUSTIVE : 0u;
    parallel_for(used.size(), jobs_or_cores(0), [&](std::size_t k) {
        // Each task writes only its own slot k of answers, status and info, so no lock is needed.
        answers[k] = take(&status[k], [&](auto p, auto n) {
            return nolk_audio_search(query.get(), used[k]->index.get(), used[k]->global.data(), used[k]->global.size(), flags, &info[k],
                                     p, n);
        });
    });
    // A single failed shard fails the whole query.
    for (const std::int32_t s : status)
        if (s != NOLK_AUDIO_OK) return o.error = refused(s), o;
    if (summary) {
        *summary = {};
        for (std::size_t k = 0; k < used.size(); ++k) summary->add(info[k], used[k]->global.size(), used[k]->binned);
    }
    // With no shard holding references the answer is an empty Identified, not an error.
    if (answers.empty()) return o;
    std::vector<const std::uint8_t *> streams;
    std::vector<std::size_t> lens;
    for (const Output &a : answers) streams.push_back(a.data()), lens.push_back(a.size());
    std::int32_t st;
    // The merge takes the shards' streams in shard order; their records already name reference
    // positions, since each shard passed its global ids to the search.
    const Output merged = take(&st, [&](auto p, auto n) { return nolk_audio_identify_merge(streams.data(), lens.data(), streams.size(), p, n); });
    if (st != NOLK_AUDIO_OK) return o.error = refused(st), o;
    o.value = identified_of(merged.bytes());
    return o;
}

std::vector<std::string> names_of(const ShardedIndex &ix, const Identified &r, std::size_t shown) {
    std::vector<std::string> names;
    // shown must not exceed r.records.size(); each record's id indexes ix.names directly.
    for (std::size_t k = 0; k < shown; ++k) names.push_back(ix.names[r.records[k].id]);
    return names;
}

}  // namespace cli
