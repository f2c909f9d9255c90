// match: references from files, folders and catalogues, split over shards (shards.hpp); each
// query decoded once, matched against every shard, and the rankings printed.
#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "common.hpp"
#include "input.hpp"
#include "match.hpp"
#include "pool.hpp"
#include "records.hpp"
#include "shards.hpp"
#include "speed.hpp"
#include "stored.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The best record's local score, for the query's line; nothing without one.
std::string local_text(const Identified &r) {
    const std::optional<double> l = r.records.empty() ? std::nullopt : local_score(r.records[0]);
    if (!l) return "";
    char b[48];
    std::snprintf(b, sizeof b, ", local score %.2f", *l);
    return b;
}

// A record's local score in the table; "-" below the fewest votes accepted.
std::string local_cell(const IdentifyRecord &x) {
    const std::optional<double> l = local_score(x);
    if (!l) return "-";
    char b[24];
    std::snprintf(b, sizeof b, "%.2f", *l);
    return b;
}

// How the search went, for the query's line: only for a catalogue large enough for the candidate
// index (below that every reference is voted, as it always was).
std::string search_text(const SearchSummary &s) { return s.reported ? "; " + s.text() : ""; }

void print_query(const std::string &q, const ShardedIndex &ix, const Identified &r, std::size_t shown, double seconds,
                 const SearchSummary &search) {
    std::printf("\n%s: %s", q.c_str(), r.identified ? "identified" : "no match");
    if (r.identified) std::printf(" as %s, %.2f s in", ix.names[r.records[0].id].c_str(), -r.records[0].offset * kSecondsPerFrame);
    std::printf(" (confidence %.2f%s; %u frames, %u peaks%s; %.1f ms)\n", r.confidence, local_text(r).c_str(), r.frames, r.peaks,
                search_text(search).c_str(), seconds * 1e3);
    // Every record that identifies the query on its own is marked: a recording held twice in
    // the catalogue is found twice.
    if (shown)
        std::printf("  %4s  %-40s %8s %9s %7s %7s %6s %6s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf",
                    "local");
    for (std::size_t k = 0; k < shown; ++k) {
        const IdentifyRecord &x = r.records[k];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f %6s%s\n", k + 1, ix.names[x.id].c_str(), x.offset,
                    x.offset * kSecondsPerFrame, x.votes, x.total_votes, x.confidence, local_cell(x).c_str(), x.accepted ? " *" : "");
    }
}

void print_speed_query(const std::string &q, const ShardedIndex &ix, const Identified &r, std::size_t shown, double seconds,
                       const SearchSummary &search) {
    std::printf("\n%s: %s", q.c_str(), r.identified ? "identified" : "no match");
    if (r.identified) {
        const IdentifyRecord &b = r.records[0];
        std::printf(" as %s, %.2f s in, %s", ix.names[b.id].c_str(), -b.offset * kSecondsPerFrame, speed_text(b.speed).c_str());
    }
    std::printf(" (confidence %.2f%s, accepted at %.2f or a local score of %.2f over %zu speeds; %u frames, %u peaks%s; %.1f ms)\n",
                r.confidence, local_text(r).c_str(), r.identified_at, nolk_audio_local_at(r.tries), r.tries, r.frames, r.peaks,
                search_text(search).c_str(), seconds * 1e3);
    if (shown)
        std::printf("  %4s  %-40s %8s %9s %7s %7s %6s %6s %7s\n", "rank", "reference", "offset", "seconds", "votes", "total", "conf",
                    "local", "speed");
    for (std::size_t k = 0; k < shown; ++k) {
        const IdentifyRecord &x = r.records[k];
        std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u %6.2f %6s %+6.1f%%%s\n", k + 1, ix.names[x.id].c_str(), x.offset,
                    x.offset * kSecondsPerFrame, x.votes, x.total_votes, x.confidence, local_cell(x).c_str(), (x.speed - 1.0) * 100.0,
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
    ShardedIndex ix;
    const std::size_t jobs = jobs_or_cores(o.jobs);
    // A few queries are answered sooner by the full scan than by laying out the candidate index.
    const bool exhaustive = o.exhaustive || (!o.search && queries.size() < kSearchQueries);
    ix.shards.resize(shard_count(jobs, o.catalogues, refs.size(), exhaustive));
    load_catalogues(o.catalogues, ix);
    index_files(refs, ix, o.json, jobs);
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
        Expected<Identified> out;
        SearchSummary search;
        if (pcm.ok()) out = identify(ix, pcm.value, o.speed_tolerance, exhaustive, &search);
        const std::string error = !pcm.ok() ? pcm.error : out.error;
        if (!error.empty()) {
            print_error(q, error), rc = kFailed;
            j["queries"].push_back({{"query", q}, {"error", error}});
            continue;
        }
        const double seconds = since(qstart);
        const std::size_t found = out.value.records.size();
        const std::size_t shown = o.top == 0 ? found : std::min<std::size_t>(o.top, found);
        if (o.json) {
            Json e = {{"query", q}};
            e.update(speeds ? speed_ranking_json(out.value, o.speed_tolerance, names_of(ix, out.value, shown), seconds)
                            : ranking_json(out.value, names_of(ix, out.value, shown), seconds));
            if (search.reported) e["search"] = search.json();
            j["queries"].push_back(e);
        } else if (speeds) {
            print_speed_query(q, ix, out.value, shown, seconds, search);
        } else {
            print_query(q, ix, out.value, shown, seconds, search);
        }
    }
    if (o.json) std::puts(j.dump().c_str());
    return flush_stdout() ? rc : kFailed;
}

}  // namespace cli
