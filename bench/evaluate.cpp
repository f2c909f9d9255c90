// Measures the identification verdict of the command-line tool: a catalogue of synthetic
// references, excerpts of them with noise and mixing (which must be identified, at the right
// offset), and audio that is not in the catalogue (which must not be), and the false-accept and
// false-reject rates at a range of confidence thresholds (bench/music does the same on real
// recordings).
#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "streams.hpp"
#include "verdict.hpp"

using namespace cli;

namespace {

// Samples a second, as the offsets and the lengths below count them.
constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

// Takes the samples by value and returns them with Gaussian noise at `snr_db` below their RMS
// level: at 20 dB the deviation is the RMS / 10, and at 100 dB (the "clean" case) it is the RMS /
// 100000. Silence has an RMS of 0, so a fixed deviation of 1e6 is used instead. Each sum is
// clamped to the int32 range before it is cast.
std::vector<std::int32_t> noisy(std::vector<std::int32_t> s, double snr_db, std::mt19937_64 &rng) {
    double e = 0;
    for (auto x : s) e += double(x) * x;
    const double sigma = std::sqrt(e / std::max<std::size_t>(s.size(), 1)) / std::pow(10.0, snr_db / 20.0);
    std::normal_distribution<double> g(0, sigma > 0 ? sigma : 1e6);
    for (auto &x : s) x = static_cast<std::int32_t>(std::clamp(x + g(rng), -2147483648.0, 2147483647.0));
    return s;
}

// One query's result; `positive` is true when the query was cut from a catalogue reference.
struct Outcome {
    std::string kind;
    bool positive;
    bool right_ref;  // positives: the top reference is the source at its offset (+-1 frame)
    double confidence;
    std::uint32_t top_votes;
};

}  // namespace

int main() {
    // A fixed seed, so each run draws the same queries and the same noise.
    std::mt19937_64 rng(2026);
    const int refs = 50;
    const std::size_t ref_len = 60 * kRate;
    std::vector<std::vector<std::int32_t>> catalogue;
    NolkAudioIndex *index = nolk_audio_index_new();
    for (int i = 0; i < refs; ++i) {
        catalogue.push_back(voices_samples(5000 + i, ref_len));
        const auto pcm = pcm_bytes(catalogue.back());
        if (nolk_audio_index_add(index, pcm.data(), pcm.size(), 1) != NOLK_AUDIO_OK) return 1;
    }
    // Matches the whole query against all 50 references in one index, as raw PCM with one channel.
    const auto match = [&](const std::vector<std::int32_t> &q) {
        std::int32_t status;
        const Output o = take(&status, [&](auto p, auto n) {
            const auto pcm = pcm_bytes(q);
            return nolk_audio_match(index, input(pcm), pcm.size(), 1, p, n);
        });
        return match_result(o);
    };
    std::vector<Outcome> outcomes;
    const double snrs[] = {100, 20, 10, 5, 0, -5};
    for (int trial = 0; trial < 360; ++trial) {
        const int ref = static_cast<int>(rng() % refs);
        // Queries last 5 to 10 s, and `from` is always below ref_len - len, so the excerpt lies
        // wholly inside the reference.
        const std::size_t len = (5 + rng() % 6) * kRate, from = rng() % (ref_len - len);
        std::vector<std::int32_t> q(catalogue[ref].begin() + from, catalogue[ref].begin() + from + len);
        const double snr = snrs[trial % 6];
        std::string kind = snr >= 100 ? "clean" : "snr " + std::to_string(int(snr)) + " dB";
        // Every seventh trial, starting at trial 3: the excerpt is halved and the next reference,
        // taken 7 s further on and wrapping at its end, is added at a quarter. That puts the other
        // voice 6 dB below.
        if (trial % 7 == 3) {  // mixed with another reference, 6 dB down
            const auto &o = catalogue[(ref + 1) % refs];
            for (std::size_t i = 0; i < len; ++i) q[i] = q[i] / 2 + o[(from + 7 * kRate + i) % ref_len] / 4;
            kind += " + mix";
        }
        // The noise is added after the mix, so its level is set against the mixed signal.
        q = noisy(q, snr, rng);
        const MatchResult r = match(q);
        // The excerpt starts `from` samples in: about from / 2048 frames.
        const double expect = -double(from) / NOLK_AUDIO_HOP;
        // The match counts as right only when the best record is the source and its offset is
        // within one frame of `expect`. When `expect` is -10, offsets -11 to -9 pass.
        const bool right = !r.matches.empty() && r.matches[0].id == std::uint32_t(ref) &&
                           std::abs(double(r.matches[0].offset) - expect) <= 1.0;
        // An empty result gets 0 votes, so it always fails the minimum-votes test.
        outcomes.push_back({kind, true, right, confidence(r), r.matches.empty() ? 0 : r.matches[0].votes});
    }
    // The negatives cycle through three kinds, with seeds far from the catalogue's 5000 to 5049.
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t len = (5 + rng() % 6) * kRate;
        std::vector<std::int32_t> q;
        std::string kind;
        switch (trial % 3) {
        case 0: q = voices_samples(900000 + trial, len), kind = "other voices"; break;
        case 1: {
            q = voices_samples(800000 + trial, len);
            const auto o = voices_samples(700000 + trial, len);
            for (std::size_t i = 0; i < len; ++i) q[i] = q[i] / 2 + o[i] / 2;
            kind = "two other voices mixed";
            break;
        }
        // The noise that `noisy` adds to zeros is replaced just below by louder noise.
        default: q = noisy(std::vector<std::int32_t>(len, 0), 0, rng), kind = "noise"; break;
        }
        if (kind == "noise") {  // silence has no level to measure noise against
            std::normal_distribution<double> g(0, 3e8);
            for (auto &x : q) x = static_cast<std::int32_t>(g(rng));
        }
        const MatchResult r = match(q);
        outcomes.push_back({kind, false, false, confidence(r), r.matches.empty() ? 0 : r.matches[0].votes});
    }
    nolk_audio_index_free(index);

    double worst_negative = 0;
    std::map<std::string, std::pair<int, int>> by_kind;  // right / total
    for (const Outcome &o : outcomes) {
        if (!o.positive) worst_negative = std::max(worst_negative, o.confidence);
        auto &k = by_kind[o.kind];
        k.second++;
        // At the threshold in use, a positive is right only when it is accepted and on the right
        // reference. A negative is right when it is not accepted.
        k.first += o.positive ? (o.right_ref && o.confidence >= kIdentifiedAt && o.top_votes >= kMinimumVotes)
                              : !(o.confidence >= kIdentifiedAt && o.top_votes >= kMinimumVotes);
    }
    std::printf("catalogue: %d references of 60 s; %zu queries of 5-10 s\n\n", refs, outcomes.size());
    std::printf("%-10s %8s %8s %22s\n", "threshold", "FAR", "FRR", "accepted of right top");
    // For each threshold, FAR is the share of negatives accepted. FRR is the share of positives
    // that are not both accepted and on the right reference. `top` counts right best records
    // whether or not they are accepted.
    for (double t : {2.0, 3.0, 4.0, 5.0, 6.0, 8.0}) {
        int fa = 0, neg = 0, fr = 0, pos = 0, top = 0, top_accepted = 0;
        for (const Outcome &o : outcomes) {
            const bool accept = o.confidence >= t && o.top_votes >= kMinimumVotes;
            if (o.positive) pos++, fr += !(accept && o.right_ref), top += o.right_ref, top_accepted += o.right_ref && accept;
            else neg++, fa += accept;
        }
        // A row is marked only when the threshold in use equals one of these listed values
        // exactly.
        std::printf("%-10.2f %7.1f%% %7.1f%% %13d / %d%s\n", t, 100.0 * fa / neg, 100.0 * fr / pos, top_accepted, top,
                    t == kIdentifiedAt ? "  <- in use" : "");
    }
    std::printf("\nhighest confidence of a query not in the catalogue: %.2f\n\n", worst_negative);
    std::printf("at the threshold in use (%.2f):\n", kIdentifiedAt);
    for (const auto &[kind, rt] : by_kind) std::printf("  %-26s %3d / %3d right\n", kind.c_str(), rt.first, rt.second);
    return 0;
}
