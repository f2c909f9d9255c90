// match: references from files, folders and catalogues, split over shards; each query decoded
// once, matched against every shard, and the shards' lists merged into one ranking.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio.hpp"
#include "catalogue.hpp"
#include "common.hpp"
#include "match.hpp"
#include "stored.hpp"
#include "verdict.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The references of one builder, with the position in the reference list of each id it gave.
struct Shard {
    Builder index{nolk_audio_index_new()};
    std::vector<std::size_t> global;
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
            s.global.push_back(p);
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
        for (std::size_t i : order[k]) ix.shards[k].global.push_back(base + i);
    ix.names.insert(ix.names.end(), refs.begin(), refs.end());
    ix.tried += refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!errors[i].empty()) ix.failed.push_back({refs[i], errors[i]});
        print_warning(refs[i], warnings[i]);
    }
}

struct Ranked {
    std::size_t ref;  // position in the reference list
    MatchRecord m;
};
struct Outcome {
    MatchResult merged;
    std::vector<Ranked> ranked;
    std::string error;
};

// One query against every shard that holds references, on up to one thread per core; the lists
// merged by votes descending, then reference position.
Outcome match_query(const Index &ix, const Pcm &pcm) {
    std::vector<const Shard *> used;
    for (const Shard &s : ix.shards)
        if (!s.global.empty()) used.push_back(&s);
    std::vector<MatchResult> results(used.size());
    std::vector<std::int32_t> status(used.size(), NOLK_AUDIO_OK);
    const std::size_t threads_n = std::max<std::size_t>(1, std::min<std::size_t>(used.size(), std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next++) < used.size();) {
            Output m = take(&status[k], [&](auto p, auto n) {
                return nolk_audio_match(used[k]->index.get(), input(pcm.bytes), pcm.bytes.size(), pcm.channels, p, n);
            });
            if (status[k] == NOLK_AUDIO_OK) results[k] = match_result(m);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < threads_n; ++t) threads.emplace_back(work);
    work();
    for (auto &t : threads) t.join();
    Outcome o;
    for (const std::int32_t s : status)
        if (s != NOLK_AUDIO_OK) return o.error = refused(s), o;
    if (results.empty()) return o;
    o.merged = {results[0].query_frames, results[0].query_peaks, {}};
    for (std::size_t k = 0; k < used.size(); ++k)
        for (const MatchRecord &m : results[k].matches) o.ranked.push_back({used[k]->global[m.id], m});
    std::sort(o.ranked.begin(), o.ranked.end(), [](const Ranked &x, const Ranked &y) {
        return x.m.votes != y.m.votes ? x.m.votes > y.m.votes : x.ref < y.ref;
    });
    for (const Ranked &r : o.ranked) o.merged.matches.push_back(r.m);
    return o;
}

Json query_json(const std::string &q, const Index &ix, const Outcome &o, std::size_t shown, double seconds) {
    std::vector<std::string> names;
    for (std::size_t r = 0; r < shown; ++r) names.push_back(ix.names[o.ranked[r].ref]);
    Json j = {{"query", q}};
    j.update(ranking_json(o.merged, names, seconds));
    return j;
}

void print_query(const std::string &q, const Index &ix, const Outcome &o, std::size_t shown, double seconds) {
    const bool found = identified(o.merged);
    std::printf("\n%s: %s", q.c_str(), found ? "identified" : "no match");
    if (found) std::printf(" as %s, %.2f s in", ix.names[o.ranked[0].ref].c_str(), -o.ranked[0].m.offset * kSecondsPerFrame);
    std::printf(" (confidence %.2f; %u frames, %u peaks; %.1f ms)\n", confidence(o.merged), o.merged.query_frames,
                o.merged.query_peaks, seconds * 1e3);
    // Every record that identifies the query on its own is marked: a recording held twice in
    // the catalogue is found twice.
    if (shown) std::printf("  %4s  %-40s %8s %9s %7s %7s %6s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf");
    for (std::size_t r = 0; r < shown; ++r) {
        const auto &x = o.ranked[r];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f%s\n", r + 1, ix.names[x.ref].c_str(), x.m.offset,
                    x.m.offset * kSecondsPerFrame, x.m.votes, x.m.total_votes, record_confidence(o.merged, x.m),
                    accepted(o.merged, x.m) ? " *" : "");
    }
}

// The query at every speed of the tolerance; records name reference positions.
SpeedResult match_speeds(const Index &ix, const Pcm &pcm, double tolerance, SpeedScratch &scratch) {
    return match_at_speeds(pcm.bytes, pcm.channels, speed_factors(tolerance), scratch,
                           [&](std::span<const std::uint8_t> bytes, std::uint32_t channels, std::string &error) {
                               Pcm p;
                               p.bytes = bytes, p.channels = channels;
                               const Outcome o = match_query(ix, p);
                               error = o.error;
                               MatchResult r{o.merged.query_frames, o.merged.query_peaks, {}};
                               for (const Ranked &x : o.ranked) {
                                   r.matches.push_back(x.m);
                                   r.matches.back().id = static_cast<std::uint32_t>(x.ref);
                               }
                               return r;
                           });
}

std::vector<std::string> speed_names(const Index &ix, const SpeedResult &r, std::size_t shown) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < shown; ++k) names.push_back(ix.names[r.records[k].m.id]);
    return names;
}

void print_speed_query(const std::string &q, const Index &ix, const SpeedResult &r, std::size_t shown, double seconds) {
    const bool found = identified(r);
    std::printf("\n%s: %s", q.c_str(), found ? "identified" : "no match");
    if (found) {
        const SpeedRecord &b = r.records[0];
        std::printf(" as %s, %.2f s in, %s", ix.names[b.m.id].c_str(), -b.m.offset * kSecondsPerFrame, speed_text(b.speed).c_str());
    }
    std::printf(" (confidence %.2f, accepted at %.2f over %zu speeds; %u frames, %u peaks; %.1f ms)\n", confidence(r),
                identified_at(r.tries), r.tries, r.frames, r.peaks, seconds * 1e3);
    if (shown)
        std::printf("  %4s  %-40s %8s %9s %7s %7s %6s %7s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf",
                    "speed");
    for (std::size_t k = 0; k < shown; ++k) {
        const SpeedRecord &x = r.records[k];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f %+6.1f%%%s\n", k + 1, ix.names[x.m.id].c_str(), x.m.offset,
                    x.m.offset * kSecondsPerFrame, x.m.votes, x.m.total_votes, x.confidence, (x.speed - 1.0) * 100.0,
                    accepted(r, x) ? " *" : "");
    }
}

}  // namespace

Json speed_ranking_json(const SpeedResult &r, double tolerance, const std::vector<std::string> &names, double seconds) {
    Json j = {{"frames", r.frames},
              {"peaks", r.peaks},
              {"verdict", identified(r) ? "identified" : "no match"},
              {"confidence", confidence(r)},
              {"speed", r.records.empty() ? Json(nullptr) : Json(r.records[0].speed)},
              {"speed_tolerance", tolerance},
              {"speeds_tried", r.tries},
              {"identified_at", identified_at(r.tries)},
              {"match_seconds", seconds},
              {"matches", Json::array()}};
    for (std::size_t k = 0; k < names.size() && k < r.records.size(); ++k) {
        const SpeedRecord &s = r.records[k];
        j["matches"].push_back({{"rank", k + 1},
                                {"reference", names[k]},
                                {"offset_frames", s.m.offset},
                                {"offset_seconds", s.m.offset * kSecondsPerFrame},
                                {"votes", s.m.votes},
                                {"total_votes", s.m.total_votes},
                                {"confidence", s.confidence},
                                {"accepted", accepted(r, s)},
                                {"speed", s.speed},
                                {"frames", s.frames},
                                {"peaks", s.peaks}});
    }
    return j;
}

Json ranking_json(const MatchResult &r, const std::vector<std::string> &names, double seconds) {
    const bool found = identified(r);
    Json j = {{"frames", r.query_frames},
              {"peaks", r.query_peaks},
              {"verdict", found ? "identified" : "no match"},
              {"confidence", confidence(r)},
              {"match_seconds", seconds},
              {"matches", Json::array()}};
    for (std::size_t k = 0; k < names.size() && k < r.matches.size(); ++k) {
        const MatchRecord &m = r.matches[k];
        j["matches"].push_back({{"rank", k + 1},
                                {"reference", names[k]},
                                {"offset_frames", m.offset},
                                {"offset_seconds", m.offset * kSecondsPerFrame},
                                {"votes", m.votes},
                                {"total_votes", m.total_votes},
                                {"confidence", record_confidence(r, m)},
                                {"accepted", accepted(r, m)}});
    }
    return j;
}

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

    SpeedScratch scratch;
    for (const std::string &q : queries) {
        auto pcm = load_pcm(q);
        if (pcm.ok()) print_warning(q, pcm.value.warning);
        const bool speeds = o.speed_tolerance > 0;
        const auto qstart = std::chrono::steady_clock::now();
        Outcome out;
        SpeedResult fast;
        if (pcm.ok() && speeds) fast = match_speeds(ix, pcm.value, o.speed_tolerance, scratch);
        else if (pcm.ok()) out = match_query(ix, pcm.value);
        const std::string error = !pcm.ok() ? pcm.error : speeds ? fast.error : out.error;
        if (!error.empty()) {
            print_error(q, error), rc = kFailed;
            j["queries"].push_back({{"query", q}, {"error", error}});
            continue;
        }
        const double seconds = since(qstart);
        const std::size_t found = speeds ? fast.records.size() : out.ranked.size();
        const std::size_t shown = o.top == 0 ? found : std::min<std::size_t>(o.top, found);
        if (speeds && o.json) {
            Json e = {{"query", q}};
            e.update(speed_ranking_json(fast, o.speed_tolerance, speed_names(ix, fast, shown), seconds));
            j["queries"].push_back(e);
        } else if (speeds) {
            print_speed_query(q, ix, fast, shown, seconds);
        } else if (o.json) {
            j["queries"].push_back(query_json(q, ix, out, shown, seconds));
        } else {
            print_query(q, ix, out, shown, seconds);
        }
    }
    if (o.json) std::puts(j.dump().c_str());
    return flush_stdout() ? rc : kFailed;
}

}  // namespace cli
