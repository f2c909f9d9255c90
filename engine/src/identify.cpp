/*
 * Builds a query from PCM by analysing it once per speed factor of the tolerance, then matches
 * each try against a builder's references, either all of them or only those a candidate index
 * picks. With several tries, each reference keeps its best record across the tries. Records are
 * judged by accepted_with and ordered by rank(), then written big-endian as the identify stream.
 * parse_identify_stream reads a stream back, and merge joins the streams of one query from several
 * builders and ranks the union again.
 */
#include "identify.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include "nolk_audio_streams.h"
#include "tries.hpp"
#include "table.hpp"
#include "confidence.hpp"

namespace engine {

std::optional<Query> query_of_pcm(std::span<const std::uint8_t> pcm, std::uint32_t channels, double tolerance) {
    Query q;
    q.tolerance = tolerance;
    const std::vector<double> factors = speed_factors(tolerance);
    // One buffer for every stretched copy, as long as the longest (the slowest factor's), from
    // the library's allocator: fresh pages for the copies would cost more than the stretching.
    std::size_t longest = 0;
    // Every stretched copy overwrites the previous one in this single buffer, so each copy is
    // analysed before the next factor is stretched into it.
    for (const double f : factors) longest = std::max(longest, stretched_bytes(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE, channels, f));
    const bytes::Buffer copy = bytes::allocate(longest);
    for (const double f : factors) {
        // Factor 1.0 analyses the given PCM directly, so nothing is stretched and n stays 0.
        const std::size_t n = f == 1.0 ? 0 : stretched_bytes(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE, channels, f);
        if (f != 1.0) stretch_pcm(pcm, channels, f, copy.data.get());
        auto sig = peaks::fine_signature_le(f == 1.0 ? pcm : std::span<const std::uint8_t>(copy.data.get(), n), static_cast<std::uint16_t>(channels));
        // One failed analysis discards the whole query, including tries already made.
        if (!sig) return std::nullopt;
        q.tries.push_back({f, std::move(sig->signature), std::move(sig->bins)});
    }
    // Reached only when every try was analysed with its bins; search() needs this before it uses
    // the candidate index.
    q.fine = true;
    return q;
}

void rank(std::vector<Record> &records, std::uint32_t tries) {
    // With one try confidence is not compared at all. The id tie-break plus stable_sort keeps
    // equal ids, as merge can produce, in their input order.
    if (tries <= 1)
        return std::stable_sort(records.begin(), records.end(), [](const Record &x, const Record &y) {
            return x.votes != y.votes ? x.votes > y.votes : x.id < y.id;
        });
    std::stable_sort(records.begin(), records.end(), [](const Record &x, const Record &y) {
        if (x.confidence != y.confidence) return x.confidence > y.confidence;
        return x.votes != y.votes ? x.votes > y.votes : x.id < y.id;
    });
}

Identified identify(const Query &query, const ffi::IndexBuilder &builder, std::span<const std::uint32_t> ids,
                    std::span<const std::vector<std::uint32_t>> voted) {
    Identified out;
    out.tries = static_cast<std::uint32_t>(query.tries.size());
    out.tolerance = query.tolerance;
    std::map<std::uint32_t, Record> best;  // by the caller's id, over several tries
    for (std::size_t ti = 0; ti < query.tries.size(); ++ti) {
        const Try &t = query.tries[ti];
        const peaks::Signature &sig = t.signature;
        const auto frames = sig.frame_count, peaks = static_cast<std::uint32_t>(sig.peaks.size());
        // The header's frames and peaks come from the unstretched try; they stay 0 if no factor
        // equals 1.0.
        if (t.factor == 1.0) out.frames = frames, out.peaks = peaks;
        // When voted is given, it must hold one list per try, because try ti votes only for
        // voted[ti].
        const auto matches = voted.empty()
                                 ? table::match_references(sig, builder.references, table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local)
                                 : table::match_some(sig, builder.references, voted[ti], table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local);
        for (const table::Match &m : matches) {
            // m.id is the builder's index; ids maps it to the caller's id. Confidence uses this
            // try's own peak count.
            Record r{ids.empty() ? m.id : ids[m.id], m.votes, m.offset, m.total_votes, frames, peaks, false, confidence(peaks, m.votes),
                     t.factor, m.runner_up};
            // A single try needs no per-reference merging, so every match is kept as it is.
            if (query.tries.size() == 1) {
                out.records.push_back(r);
                continue;
            }
            const auto [it, fresh] = best.try_emplace(r.id, r);
            Record &b = it->second;
            // Only a strictly higher confidence, or equal confidence with more votes, replaces the
            // kept record. For example, tries giving (0.9, 40) then (0.9, 40) keep the first,
            // which belongs to the earlier factor.
            if (!fresh && (r.confidence > b.confidence || (r.confidence == b.confidence && r.votes > b.votes))) b = r;
        }
    }
    for (const auto &[id, r] : best) out.records.push_back(r);
    // Acceptance is judged after merging, using the query's number of tries.
    for (Record &r : out.records) r.accepted = accepted_with(r.confidence, r.votes, r.runner_up, out.tries);
    rank(out.records, out.tries);
    return out;
}

std::vector<std::uint32_t> voted_references(const ffi::IndexBuilder &builder, std::vector<std::uint32_t> candidates,
                                            std::span<const std::uint32_t> also) {
    // References without bins are voted whatever the candidates are; sorting and unique then leave
    // each id once.
    candidates.insert(candidates.end(), builder.without_bins.begin(), builder.without_bins.end());
    candidates.insert(candidates.end(), also.begin(), also.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

Identified search(const Query &query, const ffi::IndexBuilder &builder, std::span<const std::uint32_t> ids,
                  bool exhaustive, SearchInfo &info) {
    // Resets info so that fields from an earlier search do not carry over.
    info = {};
    std::shared_ptr<const search::Index> index;
    // The first condition that holds sets the reason. The candidate index is only built when none
    // of the earlier checks holds, and a null index falls back to the full scan under BY_SIZE.
    if (exhaustive)
        info.reason = NOLK_AUDIO_SEARCH_BY_REQUEST;
    else if (builder.with_bins() < kSearchFrom)
        info.reason = NOLK_AUDIO_SEARCH_BY_SIZE;
    else if (!query.fine)
        info.reason = NOLK_AUDIO_SEARCH_BY_QUERY;
    else if (!(index = ffi::candidate_index(builder)))
        info.reason = NOLK_AUDIO_SEARCH_BY_SIZE;
    if (!index) {
        info.exhaustive = true;
        info.voted = static_cast<std::uint32_t>(builder.references.size());
        return identify(query, builder, ids);
    }
    info.reason = NOLK_AUDIO_SEARCH_BY_CANDIDATES;
    // The candidates of every try are voted at every try, so that each reference's best record
    // over the tries is the one a full scan gives it.
    std::vector<std::uint32_t> chosen;
    for (const Try &t : query.tries) {
        // Each try contributes up to kCandidates ids, and its postings add to the total.
        search::Candidates c = search::candidates(*index, t.signature.peaks, t.bins, kCandidates);
        info.postings += c.postings;
        chosen.insert(chosen.end(), c.ids.begin(), c.ids.end());
    }
    std::sort(chosen.begin(), chosen.end());
    // Counts distinct candidates before the bin-less references are added. The duplicates left
    // past the unique point are dropped again by voted_references.
    info.candidates = static_cast<std::uint32_t>(std::unique(chosen.begin(), chosen.end()) - chosen.begin());
    const std::vector<std::uint32_t> v = voted_references(builder, std::move(chosen));
    info.voted = static_cast<std::uint32_t>(v.size());
    // Every try votes the same list, so a reference found by any try is scored at every factor.
    const std::vector<std::vector<std::uint32_t>> voted(query.tries.size(), v);
    return identify(query, builder, ids, voted);
}

bytes::Buffer identify_stream(const Identified &r) {
    bytes::Buffer b = bytes::allocate(NOLK_AUDIO_IDENTIFY_HEADER_SIZE + NOLK_AUDIO_IDENTIFY_RECORD_SIZE * r.records.size());
    bytes::Writer w(b.data.get());
    const bool any = !r.records.empty();
    w.be32(NOLK_AUDIO_IDENTIFY_VERSION), w.be32(NOLK_AUDIO_IDENTIFY_HEADER_SIZE), w.be32(NOLK_AUDIO_IDENTIFY_RECORD_SIZE);
    w.be32(r.frames), w.be32(r.peaks), w.be32(r.tries);
    // Doubles are written as their raw bit patterns in big-endian order.
    w.be64(std::bit_cast<std::uint64_t>(identified_at(r.tries)));
    w.be64(std::bit_cast<std::uint64_t>(r.tolerance));
    // The header repeats the top record's confidence and acceptance, or 0 and false when there are
    // no records; this relies on the records already being ranked.
    w.be64(std::bit_cast<std::uint64_t>(any ? r.records[0].confidence : 0.0));
    w.be32(any && r.records[0].accepted), w.be32(static_cast<std::uint32_t>(r.records.size()));
    for (const Record &x : r.records) {
        // The signed offset is written as its two's-complement bits.
        w.be32(x.id), w.be32(x.votes), w.be64(static_cast<std::uint64_t>(x.offset)), w.be32(x.total_votes);
        w.be32(x.frames), w.be32(x.peaks), w.be32(x.accepted);
        w.be64(std::bit_cast<std::uint64_t>(x.confidence)), w.be64(std::bit_cast<std::uint64_t>(x.speed));
        w.be32(x.runner_up);
    }
    return b;
}

std::optional<Identified> parse_identify_stream(std::span<const std::uint8_t> stream) {
    NolkAudioIdentifyStream v;
    if (nolk_audio_read_identify_stream(stream.data(), stream.size(), &v) != 0) return std::nullopt;
    // Aggregate order: frames, peaks, tries, tolerance, then the records filled below.
    Identified r{v.query_frame_count, v.query_peak_count, v.tries, v.speed_tolerance, {}};
    r.records.reserve(v.record_count);
    for (std::uint32_t i = 0; i < v.record_count; ++i) {
        const NolkAudioIdentifyRecord x = nolk_audio_identify_record(&v, i);
        r.records.push_back({x.id, x.votes, x.offset, x.total_votes, x.frames, x.peaks, x.accepted != 0, x.confidence, x.speed, x.runner_up});
    }
    return r;
}

std::optional<Identified> merge(std::span<const std::span<const std::uint8_t>> streams) {
    std::optional<Identified> out;
    for (const auto &s : streams) {
        auto r = parse_identify_stream(s);
        if (!r) return std::nullopt;
        if (!out) {
            out = std::move(*r);
            continue;
        }
        // Streams must describe the same query; tolerance is compared bit for bit, exactly as it
        // was written.
        if (r->frames != out->frames || r->peaks != out->peaks || r->tries != out->tries ||
            std::bit_cast<std::uint64_t>(r->tolerance) != std::bit_cast<std::uint64_t>(out->tolerance))
            return std::nullopt;
        out->records.insert(out->records.end(), r->records.begin(), r->records.end());
    }
    // An empty list of streams leaves out empty, so the result is nullopt.
    if (out) rank(out->records, out->tries);
    return out;
}

}  // namespace engine
