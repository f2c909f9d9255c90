/*
 * Builds the literal versions of the library's pipeline: the peak signature of a sample stream, an
 * index of peaks by band, offset voting against that index, and triplet candidate scores.
 * fine_signature mixes the channels to one, windows 4096-sample frames at a hop of 2048, sums FFT
 * power into bands of eight bins, keeps the points that beat their neighbours in band and time,
 * and records the bin behind each peak; signature keeps only the peaks. build_index and
 * match_signature work on those signatures, while candidate_scores works on fine signatures
 * together with a search::Index's bucketing parameters.
 */
#include "literal.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "search.hpp"

#include "fft.hpp"

namespace literal {

// Runs the full fine computation and drops the bins.
peaks::Signature signature(std::span<const std::int32_t> samples, std::uint16_t channels) {
    return fine_signature(samples, channels).signature;
}

peaks::FineSignature fine_signature(std::span<const std::int32_t> samples, std::uint16_t channels) {
    peaks::FineSignature fine;
    peaks::Signature &sig = fine.signature;
    // Integer division drops a trailing partial frame; below one full window the
    // default-constructed result is returned with no peaks.
    const std::size_t L = samples.size() / channels;
    if (L < 4096) return fine;
    // Counts the whole windows at a hop of 2048, e.g. L = 8192 gives (4096 / 2048) + 1 = 3
    // windows, starting at samples 0, 2048 and 4096.
    const std::size_t F = ((L - 4096) / 2048) + 1;
    // Only bands 0 to 58 are ever written (bins 3 to 464 divided by 8), so the remaining bands
    // stay 0 and are never examined.
    std::vector<std::vector<double>> matrix(F, std::vector<double>(257, 0.0));
    // The bin that set each band's power: the first of the strongest.
    std::vector<std::vector<std::uint16_t>> argmax(F, std::vector<std::uint16_t>(257, 0));
    std::vector<double> frame(4096);
    for (std::size_t f = 0; f < F; ++f) {
        for (std::size_t n = 0; n < 4096; ++n) {
            const std::size_t p = 2048 * f + n;
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += samples[p * channels + c];
            // The 64-bit sum cannot overflow for 65535 channels, and its division truncates toward
            // zero, e.g. 3 and -4 give -1 / 2 = 0.
            const double m = static_cast<double>(sum / static_cast<std::int64_t>(channels));
            // Hann window over 4095 intervals: w is 0 at n = 0 and n = 4095 and peaks near the
            // middle; the negative angle does not matter because cos is even.
            const double theta = (static_cast<double>(n) * -6.283185307179586) / 4095.0;
            const double c = std::cos(theta);
            const double w = (1.0 - c) * 0.5;
            // Multiplying by 2^-31 maps the 32-bit sample scale into [-1, 1).
            frame[n] = (w * m) * 4.656612873077393e-10;
        }
        const std::vector<fft::Complex> S = fft::fft_real(frame);
        for (std::size_t k = 3; k <= 464; ++k) {
            const double P = std::fma(S[k].re, S[k].re, S[k].im * S[k].im);
            // The strict comparison keeps the lowest bin among equal powers, and a band that never
            // rises above 0 keeps bin 0 and power 0.
            if (P > matrix[f][k / 8]) matrix[f][k / 8] = P, argmax[f][k / 8] = static_cast<std::uint16_t>(k);
        }
    }
    for (std::size_t b = 0; b <= 58; ++b) {
        for (std::size_t t = 0; t < F; ++t) {
            const double v = matrix[t][b];
            // A peak needs positive power, must be strictly above the lower band and at least
            // equal to the upper one, so a tie between neighbouring bands goes to the lower band.
            // The -1 at the edges always passes.
            bool peak = v > 0;
            peak = peak && v > (b == 0 ? -1.0 : matrix[t][b - 1]);
            peak = peak && v >= (b == 58 ? -1.0 : matrix[t][b + 1]);
            // The time neighbourhood is ±4 frames, clipped at both ends. Any equal value inside it
            // rejects the candidate, so two equal maxima two frames apart both fail.
            const std::size_t lo = t >= 4 ? t - 4 : 0, hi = std::min(t + 4, F - 1);
            for (std::size_t u = lo; u <= hi; ++u)
                if (u != t && !(matrix[u][b] < v)) peak = false;
            if (peak)
                sig.peaks.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
        }
    }
    // The loops run band by band, so this sort restores frame-major order.
    std::sort(sig.peaks.begin(), sig.peaks.end(), [](const peaks::Peak &a, const peaks::Peak &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
    });
    sig.frame_count = static_cast<std::uint32_t>(F);
    // The bins run parallel to the sorted peaks.
    for (const peaks::Peak &p : sig.peaks) fine.bins.push_back(argmax[p.frame][p.band]);
    return fine;
}

// A reference's id is its position in signatures, and each peak is posted under its band.
table::Index build_index(std::span<const peaks::Signature> signatures) {
    table::Index index;
    std::uint32_t id = 0;
    for (const auto &s : signatures) {
        for (const auto &p : s.peaks) index.buckets.at(p.band).push_back({p.frame, id});
        ++id;
    }
    // Signatures are appended in id order, so this sort interleaves the different ids by frame
    // within each band.
    for (auto &bucket : index.buckets)
        std::sort(bucket.begin(), bucket.end(), [](const table::Posting &a, const table::Posting &b) {
            return a.frame != b.frame ? a.frame < b.frame : a.id < b.id;
        });
    return index;
}

std::vector<table::Match> match_signature(const peaks::Signature &query, const table::Index &index) {
    // Maps reference id to (query frame minus reference frame) to vote count. Both levels are
    // ordered, so ids and offsets iterate ascending.
    std::map<std::uint32_t, std::map<std::int64_t, std::uint32_t>> votes;
    for (const auto &q : query.peaks)
        for (const auto &p : index.buckets.at(q.band))
            votes[p.id][std::int64_t{q.frame} - std::int64_t{p.frame}] += 1;
    std::vector<table::Match> out;
    out.reserve(votes.size());
    for (const auto &[id, counts] : votes) {
        // With the strict comparison, the smallest offset wins ties for the most votes.
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        // For example, counts {-101: 2, -100: 9, -99: 3, -50: 1} give best -100, near 14 and total
        // 15.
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
        // The near condition sits in the loop test, so a reference with too few near votes gets a
        // runner-up of 0 without any scan. Centres with |e| below kNearExcluded are skipped.
        for (std::int64_t e = -table::kNearRange; e <= table::kNearRange && near >= table::kNearMinimumVotes; ++e) {
            if (e > -table::kNearExcluded && e < table::kNearExcluded) continue;
            const std::int64_t d = best->first + e;
            runner_up = std::max(runner_up, at(d - 1) + at(d) + at(d + 1));
        }
        out.push_back({best->first, id, near, total, runner_up});
    }
    // The stable sort keeps ascending id order among equal votes.
    std::stable_sort(out.begin(), out.end(), [](const table::Match &a, const table::Match &b) {
        return a.votes > b.votes;
    });
    return out;
}

namespace {

// Triplets written out from their definition: for each anchor, the later peaks within the gap in
// signature order, the first `targets` of them, and every pair of those (a reference takes the
// one pair of its first two).
struct LiteralTriplet {
    // key comes from search::key; frame is the anchor's frame, scaled by the speed for query
    // triplets.
    std::uint32_t key, frame;
};

// Away from 1.0, bins are divided by the speed and frames multiplied by it, both rounded. For
// example, at speed 1.25 a gap of 8 frames becomes 10 and bin 100 becomes 80. The exact 1.0 path
// skips the rounding.
std::vector<LiteralTriplet> triplets(const peaks::FineSignature &f, std::size_t targets, bool every_pair, double speed) {
    std::vector<LiteralTriplet> out;
    const auto &p = f.signature.peaks;
    const auto bin = [&](std::size_t i) {
        return speed == 1.0 ? std::int32_t{f.bins[i]} : static_cast<std::int32_t>(std::lround(f.bins[i] / speed));
    };
    const auto frames = [&](std::int64_t n) { return speed == 1.0 ? n : std::llround(static_cast<double>(n) * speed); };
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::vector<std::size_t> later;
        // Peaks in the anchor's own frame are passed over. The first later peak beyond kMaxGap
        // ends the scan, since the peaks are sorted by frame, and the scan also stops once
        // `targets` have been collected.
        for (std::size_t j = i + 1; j < p.size() && later.size() < targets; ++j)
            if (p[j].frame > p[i].frame && p[j].frame - p[i].frame <= search::kMaxGap) later.push_back(j);
            else if (p[j].frame > p[i].frame) break;
        if (later.size() < 2) continue;
        for (std::size_t a = 0; a < later.size(); ++a)
            for (std::size_t b = a + 1; b < later.size(); ++b) {
                // A reference makes only the pair of its first two targets.
                if (!every_pair && (a != 0 || b != 1)) continue;
                const std::int64_t g1 = frames(p[later[a]].frame - p[i].frame), g2 = frames(p[later[b]].frame - p[i].frame);
                // Scaling can push a gap outside 1 to kMaxGap, and such triplets are dropped.
                if (g1 < 1 || g1 > search::kMaxGap || g2 < 1 || g2 > search::kMaxGap) continue;
                out.push_back({search::key(bin(i), bin(later[a]) - bin(i), bin(later[b]) - bin(i), static_cast<std::uint32_t>(g1),
                                           static_cast<std::uint32_t>(g2)),
                               static_cast<std::uint32_t>(frames(p[i].frame))});
            }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_scores(std::span<const peaks::FineSignature> references,
                                                                      const peaks::FineSignature &query,
                                                                      const search::Index &index) {
    // Takes the top bucket_bits of the key, e.g. key >> 12 when bucket_bits is 20.
    const auto bucket = [&](std::uint32_t key) { return key >> (32 - index.bucket_bits); };
    // The key's bits below the bucket's that the postings keep.
    const auto check = [&](std::uint32_t key) {
        // The 64-bit shift and mask drop the bucket bits, then the top check_bits of the rest
        // remain. With bucket_bits 20 and check_bits 8, these are key bits 11 to 4.
        return static_cast<std::uint32_t>((std::uint64_t{key} << index.bucket_bits & 0xFFFFFFFFull) >> (32 - index.check_bits));
    };
    // (Bucket, check) -> every (reference, anchor frame bin) posted there.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> posted;
    // The frame is packed by the index's shift into offset bins, e.g. shift 2 puts frames 0 to 3
    // in bin 0.
    for (std::uint32_t id = 0; id < references.size(); ++id)
        for (const LiteralTriplet &t : triplets(references[id], search::kReferenceTargets, false, 1.0))
            posted[{bucket(t.key), index.check_bits ? check(t.key) : 0}].push_back({id, t.frame >> index.shift});
    // (reference, speed) -> offset bin -> hits.
    std::map<std::pair<std::uint32_t, std::size_t>, std::map<std::int64_t, std::uint32_t>> counts;
    for (std::size_t s = 0; s < search::kSpeeds.size(); ++s)
        for (const LiteralTriplet &t : triplets(query, search::kQueryTargets, true, search::kSpeeds[s])) {
            const auto it = posted.find({bucket(t.key), index.check_bits ? check(t.key) : 0});
            if (it == posted.end()) continue;
            for (const auto &[id, frame] : it->second)
                ++counts[{id, s}][std::int64_t{t.frame >> index.shift} - std::int64_t{frame}];
        }
    std::map<std::uint32_t, std::uint32_t> best;
    for (const auto &[key, bins] : counts)
        for (const auto &[bin, c] : bins) {
            // Pairing each bin with the next one catches a true offset that straddles a bin
            // boundary. For example, bins {5: 3, 6: 4, 9: 2} score max(7, 4, 2) = 7, and the best
            // score is taken over all speeds.
            const auto next = bins.find(bin + 1);
            const std::uint32_t pair = c + (next == bins.end() ? 0 : next->second);
            best[key.first] = std::max(best[key.first], pair);
        }
    // Map order yields ascending reference ids, and references without any hit are absent.
    return {best.begin(), best.end()};
}

}  // namespace literal
