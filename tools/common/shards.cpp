// The sharded index of a match (shards.hpp).
#include "shards.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "catalogue.hpp"
#include "common.hpp"
#include "pool.hpp"

namespace cli {

void load_catalogues(const std::vector<std::string> &files, ShardedIndex &ix) {
    for (const std::string &file : files) {
        auto db = open_catalogue(file, Mode::Read);
        if (!db.ok()) {
            ix.failed.push_back({file, db.error});
            continue;
        }
        const std::string e = for_each_signature(db.value, [&](std::int64_t, std::string name, std::span<const std::uint8_t> stream) {
            ++ix.tried;
            const std::size_t p = ix.names.size();
            Shard &s = ix.shards[p % ix.shards.size()];
            if (const std::int32_t st = add_stored_signature(s.index.get(), stream); st != NOLK_AUDIO_OK) {
                ix.failed.push_back({file, "reference " + name + ": stored signature fails validation (status " + std::to_string(st) +
                                               "); skipped"});
                return true;
            }
            s.global.push_back(static_cast<std::uint32_t>(p));
            ix.names.push_back(std::move(name));
            return true;
        });
        if (!e.empty()) ix.failed.push_back({file, e});
    }
}

void index_files(const std::vector<std::string> &refs, ShardedIndex &ix, bool json) {
    const std::size_t base = ix.names.size(), jobs = ix.shards.size();
    std::vector<std::string> errors(refs.size()), warnings(refs.size());
    std::vector<std::vector<std::size_t>> order(jobs);  // file positions each shard added
    std::atomic<std::size_t> done{0};
    // Shard k, on a thread of its own, takes the files whose reference position is k modulo the
    // shards, in order: which shard holds a file never depends on the threads' timing.
    ForEach shards(jobs, jobs, [&](std::size_t k) {
        for (std::size_t i = (k + jobs - base % jobs) % jobs; i < refs.size(); i += jobs) {
            auto a = analyse_file(refs[i], 1);
            if (!a.ok()) {
                errors[i] = a.error;
            } else {
                warnings[i] = join_warnings(a.value.warning, rate_warning(a.value.source));
                if (std::string why = reference_refusal(a.value); !why.empty())
                    errors[i] = std::move(why);
                else if (const std::int32_t s = add_stored_signature(ix.shards[k].index.get(), a.value.signature); s == NOLK_AUDIO_OK)
                    order[k].push_back(i);
                else
                    errors[i] = refused(s);
            }
            ++done;
        }
    });
    const Progress bar = progress_for("indexing", refs.size(), json);
    while (bar.shown && done < refs.size()) {
        bar.draw(done);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    shards.join();
    bar.finish(done);
    for (std::size_t k = 0; k < jobs; ++k)
        for (std::size_t i : order[k]) ix.shards[k].global.push_back(static_cast<std::uint32_t>(base + i));
    ix.names.insert(ix.names.end(), refs.begin(), refs.end());
    ix.tried += refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!errors[i].empty()) ix.failed.push_back({refs[i], errors[i]});
        print_warning(refs[i], warnings[i]);
    }
}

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

Expected<Identified> identify(const ShardedIndex &ix, const Pcm &pcm, double tolerance) {
    Expected<Identified> o;
    auto made = query_of(pcm, tolerance);
    if (!made.ok()) return o.error = std::move(made.error), o;
    const QueryHandle query = std::move(made.value);
    std::vector<const Shard *> used;
    for (const Shard &s : ix.shards)
        if (!s.global.empty()) used.push_back(&s);
    std::vector<Output> answers(used.size());
    std::vector<std::int32_t> status(used.size(), NOLK_AUDIO_OK);
    parallel_for(used.size(), jobs_or_cores(0), [&](std::size_t k) {
        answers[k] = take(&status[k], [&](auto p, auto n) {
            return nolk_audio_identify(query.get(), used[k]->index.get(), used[k]->global.data(), used[k]->global.size(), p, n);
        });
    });
    for (const std::int32_t s : status)
        if (s != NOLK_AUDIO_OK) return o.error = refused(s), o;
    if (answers.empty()) return o;
    std::vector<const std::uint8_t *> streams;
    std::vector<std::size_t> lens;
    for (const Output &a : answers) streams.push_back(a.data()), lens.push_back(a.size());
    std::int32_t st;
    const Output merged = take(&st, [&](auto p, auto n) { return nolk_audio_identify_merge(streams.data(), lens.data(), streams.size(), p, n); });
    if (st != NOLK_AUDIO_OK) return o.error = refused(st), o;
    o.value = identified_of(merged.bytes());
    return o;
}

std::vector<std::string> names_of(const ShardedIndex &ix, const Identified &r, std::size_t shown) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < shown; ++k) names.push_back(ix.names[r.records[k].id]);
    return names;
}

}  // namespace cli
