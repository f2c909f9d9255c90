/*
 * Builds twelve synthetic 30 s references and indexes them. It then matches six queries whose
 * right answers are known: a clean excerpt, two noisy ones and a mixed one at set hop offsets,
 * plus two that must find nothing. Each query's top match is checked for the expected reference
 * and offset, and the results are printed as a table or as one JSON object. The index is freed on
 * both return paths.
 */
#include "demo.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "streams.hpp"
#include "verdict.hpp"

namespace cli {
namespace {

constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE, kHop = NOLK_AUDIO_HOP;

// Root mean square of the samples; 0 for an empty vector instead of a division by zero.
double rms(const std::vector<std::int32_t> &s) {
    double sum = 0;
    for (auto x : s) sum += double(x) * x;
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// Adds deterministic white noise at the given signal-to-noise ratio.
std::vector<std::int32_t> with_noise(std::vector<std::int32_t> s, double snr_db, std::uint64_t seed) {
    // Uniform noise in [-1, 1) has an RMS of 1/sqrt(3), so scaling by sqrt(3) makes the noise RMS
    // equal the signal RMS divided by 10^(snr/20). At 20 dB the noise RMS is a tenth of the
    // signal's.
    const double level = rms(s) / std::pow(10.0, snr_db / 20.0) * std::sqrt(3.0);
    // A fixed seed gives the same noise on every run; the +1 keeps seed 0 from starting the
    // xorshift state at zero, where it would stay.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto &v : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The top 53 bits scaled by 2^-53 lie in [0, 1); doubled and shifted down by one they lie
        // in [-1, 1).
        const double u = (x >> 11) * 0x1p-53 * 2 - 1;
        // Clamped to the int32 range before conversion, since a loud sample plus noise can go past
        // it.
        v = static_cast<std::int32_t>(std::clamp(v + u * level, -2147483648.0, 2147483647.0));
    }
    return s;
}

// One demo query: its label, its samples, and the reference and offset that a right answer has.
struct Query {
    std::string what;
    std::vector<std::int32_t> samples;
    int expect_ref;        // -1: not in the catalogue
    // Minus the hop at which the excerpt starts; the table negates it again to print that start in
    // seconds.
    std::int64_t expect_offset;
};

}  // namespace

bool run_demo(bool json) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    constexpr int kRefs = 12;
    constexpr std::size_t kRefSeconds = 30;
    std::vector<std::vector<std::int32_t>> refs;
    // Seeds 101 to 112 give the references, each kRefSeconds long.
    for (int i = 0; i < kRefs; ++i) refs.push_back(voices_samples(101 + i, kRefSeconds * kRate));

    // Copies `seconds` of reference `ref` starting `from_hop` hops in; callers must keep from_hop
    // * kHop + seconds * kRate within the 30 s reference.
    const auto excerpt = [&](int ref, std::size_t from_hop, std::size_t seconds) {
        const auto &r = refs[ref];
        return std::vector<std::int32_t>(r.begin() + from_hop * kHop, r.begin() + from_hop * kHop + seconds * kRate);
    };
    std::vector<Query> queries;
    queries.push_back({"ref 3, 8 s from 5.02 s", excerpt(3, 108, 8), 3, -108});
    queries.push_back({"ref 7, 8 s from 12.07 s, noise at 10 dB SNR", with_noise(excerpt(7, 260, 8), 10, 1), 7, -260});
    queries.push_back({"ref 0, 6 s from 20.06 s, noise at 20 dB SNR", with_noise(excerpt(0, 432, 6), 20, 2), 0, -432});
    {
        auto mix = excerpt(10, 22, 8);
        const auto other = excerpt(5, 300, 8);
        // The target at half amplitude and the other at a quarter keep the target louder, and keep
        // the sum within int32 (at most three quarters of full scale).
        for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<std::int32_t>(mix[i] / 2 + other[i] / 4);
        queries.push_back({"ref 10, 8 s from 1.02 s, mixed with ref 5", mix, 10, -22});
    }
    // Seed 999 is not among the references' seeds, so finding nothing is the right answer.
    queries.push_back({"voices not in the catalogue", voices_samples(999, 8 * kRate), -1, 0});
    // A constant 2^20 under noise 40 dB louder is in effect white noise, which must also find
    // nothing.
    queries.push_back({"white noise", with_noise(std::vector<std::int32_t>(8 * kRate, 1 << 20), -40, 3), -1, 0});

    const auto t1 = clock::now();
    NolkAudioIndex *index = nolk_audio_index_new();
    for (const auto &r : refs) {
        const auto b = pcm_bytes(r);
        // Added as one-channel PCM; expect_ref is the position in refs, and it is compared with
        // the match id below.
        if (nolk_audio_index_add(index, input(b), b.size(), 1) != NOLK_AUDIO_OK) {
            std::fputs("nolk-audio demo: the library refused a synthetic reference\n", stderr);
            nolk_audio_index_free(index);
            return false;
        }
    }
    const double index_ms = std::chrono::duration<double, std::milli>(clock::now() - t1).count();

    nlohmann::ordered_json j = {{"references", kRefs}, {"reference_seconds", kRefSeconds}, {"index_ms", index_ms},
                                {"queries", nlohmann::ordered_json::array()}};
    if (!json) {
        std::printf("nolk-audio demo: %d synthetic references of %zu s indexed in %.0f ms\n\n", kRefs, kRefSeconds, index_ms);
        std::printf("%-44s %-16s %-16s %6s %6s  %-10s %s\n", "query", "expected", "found", "votes", "conf", "verdict", "ms");
    }
    bool all_right = true;
    for (const Query &q : queries) {
        const auto b = pcm_bytes(q.samples);
        const auto tq = clock::now();
        std::int32_t status;
        const Output out = take(&status, [&](auto p, auto n) { return nolk_audio_match(index, input(b), b.size(), 1, p, n); });
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - tq).count();
        const MatchResult r = match_result(out);
        const bool found = identified(r);
        // A query with no expected reference is right only when nothing is identified; otherwise
        // the top match must have the expected id and exactly the expected offset.
        const bool right = q.expect_ref < 0 ? !found
                                            : found && r.matches[0].id == std::uint32_t(q.expect_ref) &&
                                                  r.matches[0].offset == q.expect_offset;
        all_right = all_right && right;
        const auto where = [](int ref, std::int64_t offset) {
            char s[32];
            // Offsets are negative start frames, so negating them prints a positive time.
            std::snprintf(s, sizeof s, "ref %d @ %.2f s", ref, -offset * kSecondsPerFrame);
            return std::string(s);
        };
        const std::string expected = q.expect_ref < 0 ? "none" : where(q.expect_ref, q.expect_offset);
        const std::string got = found ? where(int(r.matches[0].id), r.matches[0].offset) : "none";
        // The votes of the top match, or 0 when the list is empty.
        const std::uint32_t votes = r.matches.empty() ? 0 : r.matches[0].votes;
        if (json) {
            j["queries"].push_back({{"query", q.what}, {"expected", expected}, {"found", got}, {"votes", votes},
                                    {"confidence", confidence(r)}, {"verdict", found ? "identified" : "no match"},
                                    {"correct", right}, {"match_ms", ms}});
        } else {
            std::printf("%-44s %-16s %-16s %6u %6.2f  %-10s %.1f %s\n", q.what.c_str(), expected.c_str(), got.c_str(), votes,
                        confidence(r), found ? "identified" : "no match", ms, right ? "ok" : "WRONG");
        }
    }
    nolk_audio_index_free(index);
    const double total = std::chrono::duration<double>(clock::now() - t0).count();
    if (json) {
        j["all_correct"] = all_right;
        j["total_seconds"] = total;
        std::puts(j.dump().c_str());
    } else {
        std::printf("\n%s in %.2f s\n", all_right ? "all queries came out as expected" : "SOME QUERIES CAME OUT WRONG", total);
    }
    // True only when every query came out right; main turns false into status 1.
    return all_right;
}

}  // namespace cli
