#include "literal.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "fft.hpp"

namespace literal {

peaks::Signature signature(std::span<const std::int32_t> samples, std::uint16_t channels) {
    peaks::Signature sig;
    const std::size_t L = samples.size() / channels;
    if (L < 4096) return sig;
    const std::size_t F = ((L - 4096) / 2048) + 1;
    std::vector<std::vector<double>> matrix(F, std::vector<double>(257, 0.0));
    std::vector<double> frame(4096);
    for (std::size_t f = 0; f < F; ++f) {
        for (std::size_t n = 0; n < 4096; ++n) {
            const std::size_t p = 2048 * f + n;
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += samples[p * channels + c];
            const double m = static_cast<double>(sum / static_cast<std::int64_t>(channels));
            const double theta = (static_cast<double>(n) * -6.283185307179586) / 4095.0;
            const double c = std::cos(theta);
            const double w = (1.0 - c) * 0.5;
            frame[n] = (w * m) * 4.656612873077393e-10;
        }
        const std::vector<fft::Complex> S = fft::fft_real(frame);
        for (std::size_t k = 3; k <= 464; ++k) {
            const double P = std::fma(S[k].re, S[k].re, S[k].im * S[k].im);
            if (P > matrix[f][k / 8]) matrix[f][k / 8] = P;
        }
    }
    for (std::size_t b = 0; b <= 58; ++b) {
        for (std::size_t t = 0; t < F; ++t) {
            const double v = matrix[t][b];
            bool peak = v > 0;
            peak = peak && v > (b == 0 ? -1.0 : matrix[t][b - 1]);
            peak = peak && v >= (b == 58 ? -1.0 : matrix[t][b + 1]);
            const std::size_t lo = t >= 4 ? t - 4 : 0, hi = std::min(t + 4, F - 1);
            for (std::size_t u = lo; u <= hi; ++u)
                if (u != t && !(matrix[u][b] < v)) peak = false;
            if (peak)
                sig.peaks.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
        }
    }
    std::sort(sig.peaks.begin(), sig.peaks.end(), [](const peaks::Peak &a, const peaks::Peak &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
    });
    sig.frame_count = static_cast<std::uint32_t>(F);
    return sig;
}

table::Index build_index(std::span<const peaks::Signature> signatures) {
    table::Index index;
    std::uint32_t id = 0;
    for (const auto &s : signatures) {
        for (const auto &p : s.peaks) index.buckets.at(p.band).push_back({p.frame, id});
        ++id;
    }
    for (auto &bucket : index.buckets)
        std::sort(bucket.begin(), bucket.end(), [](const table::Posting &a, const table::Posting &b) {
            return a.frame != b.frame ? a.frame < b.frame : a.id < b.id;
        });
    return index;
}

std::vector<table::Match> match_signature(const peaks::Signature &query, const table::Index &index) {
    std::map<std::uint32_t, std::map<std::int64_t, std::uint32_t>> votes;
    for (const auto &q : query.peaks)
        for (const auto &p : index.buckets.at(q.band))
            votes[p.id][std::int64_t{q.frame} - std::int64_t{p.frame}] += 1;
    std::vector<table::Match> out;
    out.reserve(votes.size());
    for (const auto &[id, counts] : votes) {
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        std::uint32_t near = 0, total = 0;
        for (const auto &[d, c] : counts) {
            if (d >= best->first - 1 && d <= best->first + 1) near += c;
            total += c;
        }
        // The local runner-up: every window centre in range, each window summed from the table.
        const auto at = [&](std::int64_t d) {
            const auto it = counts.find(d);
            return it == counts.end() ? 0u : it->second;
        };
        std::uint32_t runner_up = 0;
        for (std::int64_t e = -table::kNearRange; e <= table::kNearRange && near >= table::kNearMinimumVotes; ++e) {
            if (e > -table::kNearExcluded && e < table::kNearExcluded) continue;
            const std::int64_t d = best->first + e;
            runner_up = std::max(runner_up, at(d - 1) + at(d) + at(d + 1));
        }
        out.push_back({best->first, id, near, total, runner_up});
    }
    std::stable_sort(out.begin(), out.end(), [](const table::Match &a, const table::Match &b) {
        return a.votes > b.votes;
    });
    return out;
}

}  // namespace literal
