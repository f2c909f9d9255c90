/*
 * Decides whether a candidate's vote count is too high to be chance: confidence is minus log10 of
 * the binomial tail for the query's peaks voting at kChanceFraction, and the accepted overloads
 * compare it, or a margin over the runner-up, against thresholds that grow with the tries.
 */
#include "confidence.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

double confidence(std::uint32_t query_peaks, std::uint32_t votes) {
    // Capping keeps ln C(n, v) and the tail defined.
    votes = std::min(votes, query_peaks);
    const double n = query_peaks, v = votes, p = kChanceFraction;
    if (query_peaks == 0 || v <= n * p) return 0.0;
    // ln P(X >= v) = ln C(n, v) + v ln p + (n - v) ln(1 - p) + ln(sum of the tail's term ratios)
    double ln_choose = 0.0;
    // ln C(n, v), summed as ln((n - v + i) / i) without large factorials.
    for (std::uint32_t i = 1; i <= votes; ++i) ln_choose += std::log(double(query_peaks - votes + i)) - std::log(double(i));
    double sum = 1.0, term = 1.0;
    const double odds = p / (1.0 - p);
    // Each tail term is the previous times (n - k) / (k + 1) times p / (1 - p); the loop stops
    // once a term falls below 1e-17 of the sum.
    for (std::uint32_t k = votes; k < query_peaks && term > 1e-17 * sum; ++k) {
        term *= double(query_peaks - k) / double(k + 1) * odds;
        sum += term;
    }
    const double ln_tail = ln_choose + v * std::log(p) + (n - v) * std::log(1.0 - p) + std::log(sum);
    return -ln_tail / std::log(10.0);
}

// With 100 tries the threshold rises by log10(100) = 2.
double identified_at(std::size_t tries) { return tries <= 1 ? kIdentifiedAt : kIdentifiedAt + std::log10(double(tries)); }

bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::size_t tries) {
    return votes >= kMinimumVotes && confidence(query_peaks, votes) >= identified_at(tries);
}

// Votes 20 over a runner-up of 8 score (20 - 8) / 3 = 4.
double local_score(std::uint32_t votes, std::uint32_t runner_up) {
    return (double(votes) - double(runner_up)) / std::sqrt(double(runner_up) + 1.0);
}

double local_at(std::size_t tries) {
    return tries <= 1 ? kLocalAt : std::sqrt(kLocalAt * kLocalAt + 2.0 * std::log(double(tries)));
}

bool accepted_with(double confidence, std::uint32_t votes, std::uint32_t runner_up, std::size_t tries) {
    return votes >= kMinimumVotes && (confidence >= identified_at(tries) || local_score(votes, runner_up) >= local_at(tries));
}

bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::uint32_t runner_up, std::size_t tries) {
    return accepted_with(confidence(query_peaks, votes), votes, runner_up, tries);
}

}  // namespace engine
