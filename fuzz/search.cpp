// A fine signature on arbitrary bytes: the input is a signature stream and a bins stream, the
// first two bytes giving the signature's length. A refused pair adds nothing; an accepted one,
// added beside a catalogue large enough for the candidate index and searched for, gives a
// well-formed identify stream each of whose records is the full scan's record of its reference,
// and the same search twice gives the same bytes.
#include <map>
#include <tuple>

#include "checks.hpp"
#include "support.hpp"
#include "nolk_audio_engine.h"

namespace {

// nolk_audio_search_from() references of made-up fine peaks, 300 frames each, built once.
NolkAudioIndex *catalogue() {
    // Built on the first call and then shared by every input for the rest of the process, never
    // freed; it holds exactly nolk_audio_search_from() references, the fewest with bins at which
    // nolk_audio_search uses its candidate index, so fine queries are searched by candidates
    // rather than voted in full.
    static NolkAudioIndex *const b = [] {
        NolkAudioIndex *index = nolk_audio_index_new();
        std::uint64_t x = 88172645463325252ull;
        // A shift-xor generator over x, so the catalogue is the same on every run.
        const auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
        for (std::size_t r = 0; r < nolk_audio_search_from(); ++r) {
            std::vector<std::pair<std::uint32_t, std::uint16_t>> peaks;  // (frame, bin)
            // Each of the 300 frames takes peaks at bands stepping by 1 to 24 from band 0, so
            // within a frame the bands strictly ascend and never pass 58.
            for (std::uint32_t f = 0; f < 300; ++f)
                for (std::uint32_t band = 0; band < 59; band += 1 + next() % 24)
                    peaks.push_back({f, static_cast<std::uint16_t>(band == 0 ? 3 + next() % 5 : (band == 58 ? 464 : 8 * band + next() % 8))});
            // The peaks obey every rule nolk_audio_index_add_fine_signature checks: band 0 gets
            // bins 3 to 7, band 58 gets 464, and any other band b gets 8b to 8b + 7. For example,
            // band 5 gives a bin of 40 to 47, and 47 / 8 = 5.
            const support::FineStreams s = support::fine_streams(peaks, 300);
            const fuzz::Bytes &sig = s.sig, &bins = s.bins;
            fuzz::require(nolk_audio_index_add_fine_signature(index, sig.data(), sig.size(), bins.data(), bins.size()) == 0,
                          "a made-up reference is accepted");
        }
        return index;
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 2) return 0;
    // The first two bytes give the signature length, high byte first, capped at what follows. For
    // example, 0x01 0x00 before 100 bytes gives min(100, 256) = 100, so the bins stream is empty.
    const std::size_t split = std::min<std::size_t>(size - 2, std::size_t{data[0]} << 8 | data[1]);
    const std::uint8_t *sig = nolk_audio_input(data + 2), *bins = nolk_audio_input(data + 2 + split);
    const std::size_t sig_len = split, bins_len = size - 2 - split;
    NolkAudioIndex *one = nolk_audio_index_new();
    // This index is only used to learn whether a reference is accepted; it is never searched.
    const std::int32_t rc = nolk_audio_index_add_fine_signature(one, sig, sig_len, bins, bins_len);
    require(rc == 0 || rc == -2, "a stored fine signature is accepted or refused");
    NolkAudioQuery *q = nullptr;
    // q is set only on status 0 (a refusal leaves out-parameters untouched), so it is freed only
    // on that path.
    require(nolk_audio_query_fine_signature(sig, sig_len, bins, bins_len, &q) == rc, "a fine query is refused exactly when a reference is");
    if (rc == 0) {
        check_signature(Bytes(sig, sig + sig_len));
        NolkAudioSignatureStream s{};
        NolkAudioBinsStream b{};
        // Reading both streams shows the bins stream carries one bin per signature peak.
        require(nolk_audio_read_signature_stream(sig, sig_len, &s) == 0 && nolk_audio_read_bins_stream(bins, bins_len, &b) == 0 &&
                    b.peak_count == s.peak_count,
                "accepted bins are one per peak");
        // Bin / 8 must give the peak's band, the same rule the fine add enforces.
        for (std::uint32_t i = 0; i < s.peak_count; ++i)
            require(nolk_audio_bin(&b, i) / 8 == nolk_audio_signature_peak(&s, i).band, "an accepted bin lies in its peak's band");
        NolkAudioIndex *big = catalogue();
        NolkAudioSearchInfo info{};
        // Flags 0 and null ids: search by the candidate index, naming references by their builder
        // position.
        const Out found = call_twice([&](auto p, auto n) { return nolk_audio_search(q, big, nullptr, 0, 0, &info, p, n); });
        // nolk_audio_identify votes every reference, so this is the reference scan each searched
        // record is checked against.
        const Out all = call([&](auto p, auto n) { return nolk_audio_identify(q, big, nullptr, 0, p, n); });
        require(found.status == 0 && all.status == 0, "a fine query is searched for");
        NolkAudioIdentifyStream fv{}, av{};
        require(nolk_audio_read_identify_stream(found.bytes.data(), found.bytes.size(), &fv) == 0 &&
                    nolk_audio_read_identify_stream(all.bytes.data(), all.bytes.size(), &av) == 0,
                "the search gives an identify stream");
        // Ids are builder positions here, so each record has its own key.
        std::map<std::uint32_t, NolkAudioIdentifyRecord> full;
        for (std::uint32_t i = 0; i < av.record_count; ++i) full[nolk_audio_identify_record(&av, i).id] = nolk_audio_identify_record(&av, i);
        // The search keeps only references it voted in full, so it can hold no more records than
        // the full scan or than info.voted.
        require(fv.record_count <= av.record_count && fv.record_count <= info.voted, "the search holds only what it voted");
        for (std::uint32_t i = 0; i < fv.record_count; ++i) {
            const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&fv, i);
            const auto it = full.find(r.id);
            // Only the integer fields and the verdict are compared: votes, offset, total_votes,
            // runner_up and accepted.
            require(it != full.end() && std::tie(r.votes, r.offset, r.total_votes, r.runner_up, r.accepted) ==
                                            std::tie(it->second.votes, it->second.offset, it->second.total_votes, it->second.runner_up,
                                                     it->second.accepted),
                    "a searched record is the full scan's");
        }
        nolk_audio_query_free(q);
    }
    // One is freed on both paths, while q exists only when it was accepted.
    nolk_audio_index_free(one);
    return 0;
}
