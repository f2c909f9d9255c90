// The duplicates search that `catalogue duplicates`, `catalogue add` and the server share.
#include "duplicates.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "catalogue.hpp"
#include "common.hpp"
#include "pool.hpp"
#include "nolk_audio_streams.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// Length of one analysis frame in seconds: one hop of samples at the engine's sample rate.
constexpr double kFrameSeconds = double(NOLK_AUDIO_HOP) / NOLK_AUDIO_SAMPLE_RATE;

// Rounds to whole milliseconds, e.g. a product of 12.34567 s gives 12.346.
double seconds_of(std::uint64_t frames) { return std::round(frames * kFrameSeconds * 1000) / 1000; }

std::string clock_of(double s) {
    char b[32];
    // Minutes, then the remaining seconds with one decimal, zero-padded to four characters: 75.3
    // gives "1:15.3" and 5 gives "0:05.0".
    std::snprintf(b, sizeof b, "%d:%04.1f", static_cast<int>(s / 60), s - 60 * std::floor(s / 60));
    return b;
}

}  // namespace

// Tries the fine signature with its bins first; with no bins, or when the library refuses them, it
// falls back to the plain signature. Ids follow the order of calls.
bool add_reference(const CollectionHandle &c, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> bins) {
    if (!bins.empty() &&
        nolk_audio_collection_add_fine_signature(c.c, sig.data(), sig.size(), bins.data(), bins.size()) == NOLK_AUDIO_OK)
        return true;
    return nolk_audio_collection_add_signature(c.c, sig.data(), sig.size()) == NOLK_AUDIO_OK;
}

// Members must arrive grouped in order. A group index may only name an existing group or the next
// new one. Members (0,5),(0,7),(1,2) give [[5,7],[2]], while (0,5),(2,1) returns false and leaves
// `out` partly filled.
bool read_duplicates(std::span<const std::uint8_t> s, Duplicates &out) {
    NolkAudioDuplicatesStream v{};
    if (nolk_audio_read_duplicates_stream(s.data(), s.size(), &v) != 0) return false;
    out = {};
    for (std::uint32_t i = 0; i < v.pair_count; ++i) {
        const NolkAudioDuplicatePair p = nolk_audio_duplicates_pair(&v, i);
        out.pairs.push_back({p.a, p.b, p.a_start, p.a_end, p.b_start, p.b_end, p.confidence, p.speed, p.whole != 0, p.votes});
    }
    for (std::uint32_t i = 0; i < v.member_count; ++i) {
        std::uint32_t g, id;
        nolk_audio_duplicates_member(&v, i, &g, &id);
        if (g > out.groups.size()) return false;
        if (g == out.groups.size()) out.groups.emplace_back();
        out.groups[g].push_back(id);
    }
    return true;
}

// Negative seconds count as 0. The 1e-9 keeps a value that is a whole number of frames, give or
// take float error, from rounding up one frame more: three frames' worth of seconds gives 3.
std::uint64_t frames_of_seconds(double seconds) {
    return static_cast<std::uint64_t>(std::ceil(std::max(0.0, seconds) / kFrameSeconds - 1e-9));
}

Duplicates find_duplicates(const CollectionHandle &c, std::uint32_t n, std::uint64_t min_frames, double tolerance, unsigned jobs,
                           bool exhaustive, DoneFn done, void *ctx) {
    const std::uint32_t flags = exhaustive ? NOLK_AUDIO_SEARCH_EXHAUSTIVE : 0;
    // Indexed by reference, so the merge sees the streams in reference order whichever thread
    // finishes first.
    std::vector<std::vector<std::uint8_t>> streams(n);
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    // The longest searches come first (reference 0 meets all others), so the pool stays busy.
    parallel_for(n, jobs_or_cores(jobs), [&](std::size_t k) {
        const auto i = static_cast<std::uint32_t>(k);
        std::uint8_t *out = nullptr;
        std::size_t len = 0;
        // Reference i is searched against the n - i - 1 references from i + 1, so each pair is
        // searched once; the last reference searches none.
        if (nolk_audio_duplicates_search(c.c, i, i + 1, n - i - 1, min_frames, tolerance, flags, nullptr, &out, &len) != NOLK_AUDIO_OK) {
            failed = true;
            return;
        }
        // The library's buffer is copied out and freed at once, so each thread holds only its own
        // vector.
        streams[i].assign(out, out + len);
        nolk_audio_free(out, len);
        const std::size_t d = ++finished;
        if (done) {
            // The lock lets `done` run without locking itself, one call at a time.
            std::lock_guard lock(m);
            done(ctx, d);
        }
    });
    Duplicates d;
    // One failed search voids the whole answer. With n == 0 the merge is never called.
    if (failed || n == 0) return d;
    std::vector<const std::uint8_t *> ptrs;
    std::vector<std::size_t> lens;
    for (auto &s : streams) ptrs.push_back(s.data()), lens.push_back(s.size());
    std::uint8_t *out = nullptr;
    std::size_t len = 0;
    // A failed merge also returns the empty answer.
    if (nolk_audio_duplicates_merge(ptrs.data(), lens.data(), n, &out, &len) != NOLK_AUDIO_OK) return d;
    read_duplicates({out, len}, d);
    nolk_audio_free(out, len);
    return d;
}

Json pair_json(const DuplicatePair &p, const std::string &a, const std::string &b) {
    return Json{{"a", {{"name", a}, {"start", seconds_of(p.a_start)}, {"end", seconds_of(p.a_end)}}},
                {"b", {{"name", b}, {"start", seconds_of(p.b_start)}, {"end", seconds_of(p.b_end)}}},
                {"offset", std::round((seconds_of(p.a_start) - seconds_of(p.b_start)) * 1000) / 1000},
                {"seconds", seconds_of(p.a_end - p.a_start)},
                {"speed", std::round(p.speed * 1e6) / 1e6},
                {"confidence", std::round(p.confidence * 100) / 100},
                {"whole", p.whole}};
}

std::string pair_text(const DuplicatePair &p, const std::string &a, const std::string &b) {
    char tail[160];
    // The speed shows only when it is not exactly 1, cut to six characters of std::to_string: 1.05
    // becomes "1.0500".
    std::snprintf(tail, sizeof tail, "  offset %+.1f s, %.1f s shared, confidence %.1f%s%s", seconds_of(p.a_start) - seconds_of(p.b_start),
                  seconds_of(p.a_end - p.a_start), p.confidence, p.speed != 1 ? ", speed " : "",
                  p.speed != 1 ? (std::to_string(p.speed).substr(0, 6)).c_str() : "");
    return a + " [" + clock_of(seconds_of(p.a_start)) + "-" + clock_of(seconds_of(p.a_end)) + "] = " + b + " [" +
           clock_of(seconds_of(p.b_start)) + "-" + clock_of(seconds_of(p.b_end)) + "]" + tail + (p.whole ? " (whole copy)" : "");
}

// `names` is indexed by reference id, so it must cover every id in the pairs and groups.
Json duplicates_json(const Duplicates &d, const std::vector<std::string> &names, double min_seconds, double tolerance) {
    Json pairs = Json::array(), groups = Json::array();
    for (const DuplicatePair &p : d.pairs) pairs.push_back(pair_json(p, names[p.a], names[p.b]));
    for (const auto &g : d.groups) {
        Json members = Json::array();
        for (std::uint32_t id : g) members.push_back(names[id]);
        groups.push_back(std::move(members));
    }
    return Json{{"references", names.size()}, {"min_seconds", min_seconds}, {"speed_tolerance", tolerance},
                {"pairs", std::move(pairs)}, {"groups", std::move(groups)}};
}

std::vector<AddedDuplicate> duplicates_of_added(const Db &db, const std::set<std::string> &added, unsigned jobs) {
    // The stored references first, then the added ones: each added one is searched against the
    // range of stored ones.
    std::vector<std::string> stored_names, added_names;
    using Stored = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;  // signature, bins
    std::vector<Stored> stored_sigs, added_sigs;
    // Sorts each stored signature by whether its name is in `added`, keeping the database's order
    // within each side.
    const std::string err = for_each_signature(db, [&](std::int64_t, std::string name, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> bins) {
        const bool is_added = added.count(name) != 0;
        (is_added ? added_names : stored_names).push_back(std::move(name));
        (is_added ? added_sigs : stored_sigs).emplace_back(std::vector<std::uint8_t>(sig.begin(), sig.end()),
                                                           std::vector<std::uint8_t>(bins.begin(), bins.end()));
        return true;
    });
    std::vector<AddedDuplicate> out;
    // Nothing is returned when the database cannot be read, or when nothing was stored before the
    // added files.
    if (!err.empty() || stored_names.empty()) return out;
    CollectionHandle c;
    // Stored references are added first, so they take ids 0 to stored - 1 and added file k takes
    // id stored + k. Any refused reference ends the whole search empty.
    for (auto *sigs : {&stored_sigs, &added_sigs})
        for (const auto &[s, b] : *sigs)
            if (!add_reference(c, s, b)) return out;
    const auto stored = static_cast<std::uint32_t>(stored_names.size());
    const auto added_count = static_cast<std::uint32_t>(added_names.size());
    std::vector<Duplicates> found(added_count);
    parallel_for(added_count, jobs_or_cores(jobs), [&](std::size_t k) {
        std::uint8_t *ptr = nullptr;
        std::size_t len = 0;
        // Added file k against the range [0, stored), at least 10 s shared, with tolerance 0 and
        // no flags. Added files are never compared with each other.
        if (nolk_audio_duplicates_search(c.c, stored + static_cast<std::uint32_t>(k), 0, stored, frames_of_seconds(10), 0, 0, nullptr,
                                         &ptr, &len) != NOLK_AUDIO_OK)
            return;
        // A failed search or an unreadable stream leaves that file with no pairs.
        if (!read_duplicates({ptr, len}, found[k])) found[k] = {};
        nolk_audio_free(ptr, len);
    });
    for (std::uint32_t k = 0; k < added_count; ++k)
        for (const DuplicatePair &p : found[k].pairs) {
            // a < b: a is the stored reference; the answer names the added file first.
            DuplicatePair q = p;
            // The pair is turned around so a is the added file. The speed becomes its reciprocal,
            // e.g. 1.25 becomes 0.8.
            std::swap(q.a, q.b), std::swap(q.a_start, q.b_start), std::swap(q.a_end, q.b_end), q.speed = 1 / p.speed;
            // p.a indexes the stored names because stored ids lie below every added id.
            out.push_back({added_names[k], stored_names[p.a], q});
        }
    return out;
}

}  // namespace cli
