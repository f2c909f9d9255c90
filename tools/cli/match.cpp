// match: references from files, folders and catalogues, split over shards; each query decoded
// once, matched against every shard, and the shards' lists merged into one ranking.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue.hpp"
#include "common.hpp"
#include "input.hpp"
#include "match.hpp"
#include "records.hpp"
#include "speed.hpp"
#include "stored.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The references of one builder, with the position in the reference list of each id it gave.
struct Shard {
    Builder index{nolk_audio_index_new()};
    std::vector<std::uint32_t> global;  // the engine's ids of the builder's references
};

struct Failure {
    std::string file, error;
};

// Every reference, by position: catalogue references first (in id order), then files.
struct Index {
    std::vector<Shard> shards;
    std::vector<std::string> names;  // position -> name (the path as given, for files)
    std::size_t indexed = 0, tried = 0;
    std::vector<Failure> failed;
};

std::string refused(std::int32_t status) { return "the library refused the audio (status " + std::to_string(status) + ")"; }

// Reference position p goes to shard p % shards.
void load_catalogues(const std::vector<std::string> &files, Index &ix) {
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

// Analyses the files, shard k's share on thread k, each read as a stream.
void index_files(const std::vector<std::string> &refs, Index &ix, bool json) {
    const std::size_t base = ix.names.size(), jobs = ix.shards.size();
    std::vector<std::string> errors(refs.size()), warnings(refs.size());
    std::vector<std::vector<std::size_t>> order(jobs);  // file positions each shard added
    std::atomic<std::size_t> done{0};
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < jobs; ++k)
        threads.emplace_back([&, k] {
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
    for (auto &t : threads) t.join();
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

// One query, analysed once at every speed of the tolerance, against every shard that holds
// references, on up to one thread per core; the engine merges the shards' answers into one
// ranking whose records name reference positions.
struct Outcome {
    Identified r;
    std::string error;
};
Outcome match_query(const Index &ix, const Pcm &pcm, double tolerance) {
    Outcome o;
    NolkAudioQuery *handle = nullptr;
    if (const std::int32_t st = nolk_audio_query_pcm(input(pcm.bytes), pcm.bytes.size(), pcm.channels, tolerance, &handle);
        st != NOLK_AUDIO_OK)
        return o.error = refused(st), o;
    const QueryHandle query(handle);
    std::vector<const Shard *> used;
    for (const Shard &s : ix.shards)
        if (!s.global.empty()) used.push_back(&s);
    std::vector<Output> answers(used.size());
    std::vector<std::int32_t> status(used.size(), NOLK_AUDIO_OK);
    const std::size_t threads_n = std::max<std::size_t>(1, std::min<std::size_t>(used.size(), std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next++) < used.size();)
            answers[k] = take(&status[k], [&](auto p, auto n) {
                return nolk_audio_identify(query.get(), used[k]->index.get(), used[k]->global.data(), used[k]->global.size(), p, n);
            });
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < threads_n; ++t) threads.emplace_back(work);
    work();
    for (auto &t : threads) t.join();
    for (const std::int32_t s : status)
        if (s != NOLK_AUDIO_OK) return o.error = refused(s), o;
    if (answers.empty()) return o;
    std::vector<const std::uint8_t *> streams;
    std::vector<std::size_t> lens;
    for (const Output &a : answers) streams.push_back(a.data()), lens.push_back(a.size());
    std::int32_t st;
    const Output merged = take(&st, [&](auto p, auto n) { return nolk_audio_identify_merge(streams.data(), lens.data(), streams.size(), p, n); });
    if (st != NOLK_AUDIO_OK) return o.error = refused(st), o;
    o.r = identified_of(merged.bytes());
    return o;
}

std::vector<std::string> names_of(const Index &ix, const Identified &r, std::size_t shown) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < shown; ++k) names.push_back(ix.names[r.records[k].id]);
    return names;
}

void print_query(const std::string &q, const Index &ix, const Identified &r, std::size_t shown, double seconds) {
    std::printf("\n%s: %s", q.c_str(), r.identified ? "identified" : "no match");
    if (r.identified) std::printf(" as %s, %.2f s in", ix.names[r.records[0].id].c_str(), -r.records[0].offset * kSecondsPerFrame);
    std::printf(" (confidence %.2f; %u frames, %u peaks; %.1f ms)\n", r.confidence, r.frames, r.peaks, seconds * 1e3);
    // Every record that identifies the query on its own is marked: a recording held twice in
    // the catalogue is found twice.
    if (shown) std::printf("  %4s  %-40s %8s %9s %7s %7s %6s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf");
    for (std::size_t k = 0; k < shown; ++k) {
        const IdentifyRecord &x = r.records[k];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f%s\n", k + 1, ix.names[x.id].c_str(), x.offset,
                    x.offset * kSecondsPerFrame, x.votes, x.total_votes, x.confidence, x.accepted ? " *" : "");
    }
}

void print_speed_query(const std::string &q, const Index &ix, const Identified &r, std::size_t shown, double seconds) {
    std::printf("\n%s: %s", q.c_str(), r.identified ? "identified" : "no match");
    if (r.identified) {
        const IdentifyRecord &b = r.records[0];
        std::printf(" as %s, %.2f s in, %s", ix.names[b.id].c_str(), -b.offset * kSecondsPerFrame, speed_text(b.speed).c_str());
    }
    std::printf(" (confidence %.2f, accepted at %.2f over %zu speeds; %u frames, %u peaks; %.1f ms)\n", r.confidence,
                r.identified_at, r.tries, r.frames, r.peaks, seconds * 1e3);
    if (shown)
        std::printf("  %4s  %-40s %8s %9s %7s %7s %6s %7s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf",
                    "speed");
    for (std::size_t k = 0; k < shown; ++k) {
        const IdentifyRecord &x = r.records[k];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f %+6.1f%%%s\n", k + 1, ix.names[x.id].c_str(), x.offset,
                    x.offset * kSecondsPerFrame, x.votes, x.total_votes, x.confidence, (x.speed - 1.0) * 100.0,
                    x.accepted ? " *" : "");
    }
}

}  // namespace

int cmd_match(const MatchOptions &o) {
    int rc = kOk;
    Json j = {{"references", 0}, {"index_seconds", 0.0}, {"failed", Json::array()}, {"queries", Json::array()}};
    const auto fail = [&](const std::string &file, const std::string &why) {
        print_error(file, why);
        j["failed"].push_back({{"file", file}, {"error", why}});
        rc = kFailed;
    };
    // Queries that are not there are reported before any reference is read.
    std::vector<std::string> queries;
    for (const std::string &q : o.queries) {
        std::error_code ec;
        if (!fs::exists(q, ec)) {
            print_error(q, "no such file");
            j["queries"].push_back({{"query", q}, {"error", "no such file"}});
            rc = kFailed;
        } else {
            queries.push_back(q);
        }
    }
    if (queries.empty()) {
        if (o.json) std::puts(j.dump().c_str());
        return kFailed;
    }
    Problems problems;
    // A file named twice is one reference; two files of one recording are two.
    const std::vector<std::string> refs = expand(o.refs, problems, true);
    for (const auto &[path, why] : problems) fail(path, why);

    const auto start = std::chrono::steady_clock::now();
    Index ix;
    ix.shards.resize(o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency()));
    load_catalogues(o.catalogues, ix);
    index_files(refs, ix, o.json);
    for (const Failure &f : ix.failed) fail(f.file, f.error);
    for (const Shard &s : ix.shards) ix.indexed += s.global.size();
    const double index_seconds = since(start);
    j["references"] = ix.indexed;
    j["index_seconds"] = index_seconds;
    if (!o.json) std::printf("indexed %zu of %zu references in %.2f s\n", ix.indexed, ix.tried, index_seconds);
    if (ix.indexed == 0) {
        print_error("match", "no references to match against");
        if (o.json) std::puts(j.dump().c_str());
        return kFailed;
    }

    for (const std::string &q : queries) {
        auto pcm = load_pcm(q);
        if (pcm.ok()) print_warning(q, pcm.value.warning);
        const bool speeds = o.speed_tolerance > 0;
        const auto qstart = std::chrono::steady_clock::now();
        Outcome out;
        if (pcm.ok()) out = match_query(ix, pcm.value, o.speed_tolerance);
        const std::string error = !pcm.ok() ? pcm.error : out.error;
        if (!error.empty()) {
            print_error(q, error), rc = kFailed;
            j["queries"].push_back({{"query", q}, {"error", error}});
            continue;
        }
        const double seconds = since(qstart);
        const std::size_t found = out.r.records.size();
        const std::size_t shown = o.top == 0 ? found : std::min<std::size_t>(o.top, found);
        if (o.json) {
            Json e = {{"query", q}};
            e.update(speeds ? speed_ranking_json(out.r, o.speed_tolerance, names_of(ix, out.r, shown), seconds)
                            : ranking_json(out.r, names_of(ix, out.r, shown), seconds));
            j["queries"].push_back(e);
        } else if (speeds) {
            print_speed_query(q, ix, out.r, shown, seconds);
        } else {
            print_query(q, ix, out.r, shown, seconds);
        }
    }
    if (o.json) std::puts(j.dump().c_str());
    return flush_stdout() ? rc : kFailed;
}

}  // namespace cli
