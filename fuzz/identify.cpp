// nolk_audio_query_pcm and nolk_audio_identify on arbitrary queries: byte 0 is the speed
// tolerance in tenths of a percent (0 to 10 %; larger values are refused as bad arguments), byte
// 1 the channel count, the rest PCM. The identify stream reads, is repeatable, ranks its records
// as documented and gives each record the verdict nolk_audio_accepted_local gives; the streams of two
// shards merge into the whole catalogue's; the same bytes as a stored signature are a query
// exactly when a builder takes them.
#include <cmath>

#include "checks.hpp"
#include "nolk_audio_engine.h"

namespace {

// Four mono references of 2 s each, synthetic voices 30 to 33, built once. Each is added to the
// whole index and to shard r % 2, so shard 0 holds references 0 and 2 and shard 1 holds references
// 1 and 3.
struct Catalogue {
    NolkAudioIndex *whole = nolk_audio_index_new(), *shard[2] = {nolk_audio_index_new(), nolk_audio_index_new()};
    // ids[k][j] is the whole catalogue's id of the j-th reference added to shard k. Passing these
    // to identify makes a shard's records carry the whole catalogue's ids, which the merge
    // comparison needs.
    std::uint32_t ids[2][2] = {{0, 2}, {1, 3}};
    Catalogue() {
        for (std::uint32_t r = 0; r < 4; ++r) {
            const fuzz::Bytes pcm =
                fuzz::call([&](auto p, auto n) { return nolk_audio_voices_pcm(30 + r, 2 * NOLK_AUDIO_SAMPLE_RATE, p, n); }).bytes;
            fuzz::require(nolk_audio_index_add(whole, pcm.data(), pcm.size(), 1) == 0, "reference added");
            fuzz::require(nolk_audio_index_add(shard[r % 2], pcm.data(), pcm.size(), 1) == 0, "reference added to its shard");
        }
    }
};
// A function-local static: the catalogue is built on the first input and shared by every later
// input in the process.
const Catalogue &catalogue() {
    static const Catalogue c;
    return c;
}

void check_identify(const fuzz::Bytes &s, std::uint32_t tries) {
    using fuzz::require;
    NolkAudioIdentifyStream v{};
    require(nolk_audio_read_identify_stream(s.data(), s.size(), &v) == 0, "identify stream length agrees with its count");
    // `tries` is the caller's own count of speed factors for the tolerance. The stream must report
    // the same count and the threshold for that count.
    require(v.tries == tries, "one try per speed factor");
    require(v.identified_at == nolk_audio_identified_at(tries), "the threshold of the tries");
    require(v.record_count <= 4, "at most one record per reference");
    for (std::uint32_t i = 0; i < v.record_count; ++i) {
        const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&v, i);
        require(r.id < 4 && r.votes <= r.total_votes, "record of a reference, votes within its total");
        require(r.confidence == nolk_audio_confidence(r.peaks, r.votes), "the record's confidence");
        // The verdict is recomputed from the record's own peaks, votes, runner-up and the tries,
        // so any field written inconsistently shows up here.
        require(r.accepted == static_cast<std::uint32_t>(nolk_audio_accepted_local(r.peaks, r.votes, r.runner_up, tries)), "the record's verdict");
        require(r.votes >= NOLK_AUDIO_MINIMUM_VOTES || r.runner_up == 0, "no runner-up below the fewest votes accepted");
        // With one try the only factor is 1, so the record's frames and peaks must be the
        // unstretched query's.
        if (tries == 1) require(r.speed == 1.0 && r.frames == v.query_frame_count && r.peaks == v.query_peak_count, "one try: the query");
        if (i == 0) require(v.confidence == r.confidence && v.identified == r.accepted, "the verdict is the first record's");
        if (i == 0) continue;
        const NolkAudioIdentifyRecord q = nolk_audio_identify_record(&v, i - 1);
        // A single try ranks by votes, then id, as a match stream does. Several tries rank by
        // confidence first, then votes, then id.
        const bool ordered = tries == 1 ? q.votes > r.votes || (q.votes == r.votes && q.id < r.id)
                                        : q.confidence > r.confidence ||
                                              (q.confidence == r.confidence && (q.votes > r.votes || (q.votes == r.votes && q.id < r.id)));
        require(ordered, "records ranked");
    }
    if (v.record_count == 0) require(v.confidence == 0 && v.identified == 0, "no records, no match");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 2) return 0;
    const Catalogue &c = catalogue();
    // Byte 0 in tenths of a percent: 255 gives 25.5 %, which must be refused when it exceeds the
    // maximum tolerance.
    const double tolerance = data[0] / 10.0;
    const std::uint32_t channels = data[1];
    const Bytes pcm(data + 2, data + size);
    NolkAudioQuery *q = nullptr;
    const std::int32_t st = nolk_audio_query_pcm(nolk_audio_input(pcm.data()), pcm.size(), channels, tolerance, &q);
    // For example, 6 PCM bytes give -1 because they are not whole samples. 12 bytes with 2
    // channels are 3 samples, so the input is valid but ragged and gives -2.
    const bool valid = channels >= 1 && pcm.size() % 4 == 0 && tolerance <= NOLK_AUDIO_MAX_SPEED_TOLERANCE;
    require((st == -1) == !valid, "-1 exactly for bad lengths, channel counts and tolerances");
    if (valid) require((st == -2) == (pcm.size() / 4 % channels != 0), "-2 exactly for ragged frames");
    if (st == 0) {
        // Recomputes the odd factor count speed_factors documents. For 3 %, ceil gives 3, 3 / 2
        // truncates to 1, and 2 * 1 + 1 is 3 tries. For 4 % it is 5, for 0.1 % it is raised to 3,
        // and for 10 % it is 11. The 1e-9 keeps a whole percent computed a hair high from counting
        // as the next.
        const std::uint32_t tries = tolerance == 0 ? 1 : 2 * static_cast<std::uint32_t>(std::max(3.0, std::ceil(tolerance - 1e-9)) / 2) + 1;
        const Out whole = call_twice([&](auto p, auto n) { return nolk_audio_identify(q, c.whole, nullptr, 0, p, n); });
        require(whole.status == 0, "a query identifies");
        check_identify(whole.bytes, tries);
        Out parts[2];
        for (int k = 0; k < 2; ++k) parts[k] = call([&](auto p, auto n) { return nolk_audio_identify(q, c.shard[k], c.ids[k], 2, p, n); });
        const std::uint8_t *streams[2] = {parts[0].bytes.data(), parts[1].bytes.data()};
        const std::size_t lens[2] = {parts[0].bytes.size(), parts[1].bytes.size()};
        // Merging the two shard answers must give byte for byte the whole catalogue's answer,
        // including record order and verdicts.
        const Out merged = call([&](auto p, auto n) { return nolk_audio_identify_merge(streams, lens, 2, p, n); });
        require(merged.status == 0 && merged.bytes == whole.bytes, "the shards merge into the whole catalogue's answer");
        nolk_audio_query_free(q);
    }
    // The bytes after the first two as a stored signature.
    NolkAudioIndex *b = nolk_audio_index_new();
    const std::int32_t added = nolk_audio_index_add_signature(b, nolk_audio_input(pcm.data()), pcm.size());
    nolk_audio_index_free(b);
    // `q` is reused here because any query from the PCM call was freed above. The two status codes
    // must agree exactly, not only on success.
    const std::int32_t as_query = nolk_audio_query_signature(nolk_audio_input(pcm.data()), pcm.size(), &q);
    require(as_query == added, "a stored query is refused exactly when a stored reference is");
    if (as_query == 0) {
        const Out o = call([&](auto p, auto n) { return nolk_audio_identify(q, c.whole, nullptr, 0, p, n); });
        require(o.status == 0, "a stored query identifies");
        // A stored signature query is never stretched, so it always has one try.
        check_identify(o.bytes, 1);
        nolk_audio_query_free(q);
    }
    return 0;
}
