// The search at catalogue sizes the real-music set does not reach: N references at real-music
// statistics, made from the real references' fine signatures, with the real references hidden
// among them, and the real-music set's queries run through nolk_audio_search and through the
// full scan (NOLK_AUDIO_SEARCH_EXHAUSTIVE) side by side.
//
//   nolk_bench_scale RUN_DIR N [--seed S] [--threads T] [--answer-sample K] [--full-sample K]
//                    [--search-sample K] [--records FILE] [--duplicates K]
//
// RUN_DIR is an output folder of `nolk_music_evaluate --fine` (refs.tsv, queries.tsv and
// fine/refs.fine, fine/queries.fine). A made reference is three minutes of pieces of 5 to 40 s
// of random real references, each piece moved by 2 to 4 bands up or down (its bins by 8 a band;
// peaks leaving bands 0 to 58 dropped) and half of them played backwards (frames mirrored within
// the piece), so that no made reference repeats real material the way the real recordings have
// it: a query meets only its own real reference. (One band is too little: the upper bands of a
// query played 3 % fast then meet a copy of their source moved by one band, and the full scan
// accepts it.) Everything follows from the seed.
//
// The queries are taken in a fixed shuffle. The answers of the first K of them (--answer-sample,
// default all; on T threads, default 4) are compared: the top record (id, offset, votes,
// accepted) and every record the search gives against the full scan's record of the same
// reference. The times are measured on one thread, search and full scan of each query one after
// the other (order alternating), on the first queries of the shuffle (--full-sample for both,
// --search-sample for the search alone; default all). --records writes every answered query's
// outcome as TSV.
//
// --duplicates K measures the duplicates search instead: the same N references in a collection,
// the first K real references each searched against all the others through the candidate index
// (nolk_audio_duplicates_search) and in full (nolk_audio_duplicates_of), one after the other on
// one thread (order alternating), at the default 10 s; the times and whether the pairs agree.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one record of a fine file: the streams kept byte for byte, so they can be handed to the
// library unchanged, and the decoded peaks with their bins, where bins[i] belongs to peaks[i].
struct Fine {
    std::uint32_t frames = 0;
    std::vector<NolkAudioPeak> peaks;
    std::vector<std::uint16_t> bins;
    std::vector<std::uint8_t> sig, bin_stream;  // as read
};

// The fine file's record framing is little-endian, whereas the streams that streams_of writes are
// big-endian.
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The records of a packed fine file, by id.
bool read_fine(const std::string &path, std::vector<Fine> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // The whole file is read into memory at once, and `at` walks through it.
    const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    // A block is a 32-bit length followed by that many bytes. It fails when fewer than 4 bytes
    // remain or the length runs past the end; since `at` never passes all.size(), the subtractions
    // cannot wrap.
    const auto take = [&](std::vector<std::uint8_t> &v) {
        if (all.size() - at < 4) return false;
        const std::uint32_t n = le32(all.data() + at);
        at += 4;
        if (all.size() - at < n) return false;
        v.assign(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
        at += n;
        return true;
    };
    // Each record is a 32-bit id, a signature block and a bins block. An empty file yields no
    // records and returns true.
    while (at < all.size()) {
        if (all.size() - at < 4) return false;
        const std::uint32_t id = le32(all.data() + at);
        at += 4;
        Fine x;
        if (!take(x.sig) || !take(x.bin_stream)) return false;
        NolkAudioSignatureStream s;
        NolkAudioBinsStream b;
        // Both streams must parse and must count the same peaks, or the whole file is refused.
        if (nolk_audio_read_signature_stream(x.sig.data(), x.sig.size(), &s) != 0 ||
            nolk_audio_read_bins_stream(x.bin_stream.data(), x.bin_stream.size(), &b) != 0 || b.peak_count != s.peak_count)
            return false;
        x.frames = s.frame_count;
        for (std::uint32_t i = 0; i < s.peak_count; ++i)
            x.peaks.push_back(nolk_audio_signature_peak(&s, i)), x.bins.push_back(nolk_audio_bin(&b, i));
        // Ids must run 0, 1, 2, ... in file order, so out[id] is the record with that id; any gap
        // or reordering fails.
        if (id != out.size()) return false;
        out.push_back(std::move(x));
    }
    return true;
}

void put_be32(std::vector<std::uint8_t> &v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(std::uint8_t(x >> s));
}
void put_be16(std::vector<std::uint8_t> &v, std::uint16_t x) { v.push_back(std::uint8_t(x >> 8)), v.push_back(std::uint8_t(x)); }

// The signature and bins streams of peaks sorted by (frame, band), one peak per pair.
void streams_of(std::uint32_t frames, const std::vector<NolkAudioPeak> &peaks, const std::vector<std::uint16_t> &bins,
                std::vector<std::uint8_t> &sig, std::vector<std::uint8_t> &bin_stream) {
    sig.clear(), bin_stream.clear();
    // Since peaks come sorted by frame and band, each frame sets the bit of its lowest band; band
    // % 64 keeps the shift below 64.
    std::uint64_t mask = 0;
    std::uint32_t previous = UINT32_MAX;
    for (const NolkAudioPeak &p : peaks) {
        if (p.frame != previous) mask |= std::uint64_t{1} << (p.band % 64);
        previous = p.frame;
    }
    // The layout is frame count, peak count and mask (high word, then low), then a 32-bit frame
    // and a 16-bit band per peak; the bins stream is its count, then one 16-bit bin per entry.
    put_be32(sig, frames), put_be32(sig, std::uint32_t(peaks.size()));
    put_be32(sig, std::uint32_t(mask >> 32)), put_be32(sig, std::uint32_t(mask));
    for (const NolkAudioPeak &p : peaks) put_be32(sig, p.frame), put_be16(sig, p.band);
    put_be32(bin_stream, std::uint32_t(bins.size()));
    for (const std::uint16_t b : bins) put_be16(bin_stream, b);
}

// A shifted bin is kept only inside this range; a peak moved below 3 or above 464 is dropped.
constexpr std::uint32_t kFirstBin = 3, kLastBin = 464;
// Converts piece lengths in seconds to frames.
constexpr double kFramesPerSecond = double(NOLK_AUDIO_SAMPLE_RATE) / NOLK_AUDIO_HOP;

// Made reference `index`: three minutes spliced from pieces of the real references.
struct Maker {
    const std::vector<Fine> &real;
    std::uint64_t seed;
    // 180 seconds of samples divided by the hop, rounded up.
    static constexpr std::uint32_t frames = (180 * NOLK_AUDIO_SAMPLE_RATE + NOLK_AUDIO_HOP - 1) / NOLK_AUDIO_HOP;
    struct Peak {
        std::uint32_t frame;
        std::uint16_t band, bin;
    };
    // Scratch space reused between calls. peaks and bins hold the output of the last make() and
    // change on the next call.
    std::vector<Peak> work;
    std::vector<NolkAudioPeak> peaks;
    std::vector<std::uint16_t> bins;

    void make(std::uint64_t index) {
        // The generator depends only on the seed and the reference's index, so a given index gives
        // the same reference whenever it is made and in whatever order.
        std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
        work.clear();
        std::uint32_t at = 0;
        while (at < frames) {
            const Fine &src = real[rng() % real.size()];
            // 5 + (0..3500) / 100 seconds gives 5.00 to 40.00 s in steps of 0.01 s, truncated to
            // frames.
            auto length = std::uint32_t((5 + double(rng() % 3501) / 100.0) * kFramesPerSecond);
            // The piece is cut to the source's length and to what remains of the 180 s, so the
            // last piece can be shorter than 5 s.
            length = std::min({length, src.frames, frames - at});
            // The start is uniform over every position where the piece fits. When the piece was
            // cut to the source's length, it starts at frame 0.
            const std::uint32_t from = src.frames > length ? std::uint32_t(rng() % (src.frames - length + 1)) : 0;
            // Shifts are ±2, ±3 or ±4 bands, each sign with equal chance.
            const int shift = int(rng() % 3 + 2) * (rng() % 2 ? 1 : -1);
            const bool reversed = rng() % 2;
            // The source's peaks must be sorted by frame for lower_bound to find the first one at
            // or after `from`.
            const auto first = std::lower_bound(src.peaks.begin(), src.peaks.end(), from,
                                                [](const NolkAudioPeak &p, std::uint32_t f) { return p.frame < f; });
            for (auto it = first; it != src.peaks.end() && it->frame < from + length; ++it) {
                // The shift moves the bin by 8 per band: bin 100 shifted by -3 becomes 76, which
                // lies in band 9.
                const auto bin = std::int32_t(src.bins[std::size_t(it - src.peaks.begin())]) + 8 * shift;
                if (bin < std::int32_t(kFirstBin) || bin > std::int32_t(kLastBin)) continue;
                const std::uint32_t f = it->frame - from;
                // The band is recomputed from the shifted bin. A reversed piece maps frame f to
                // length - 1 - f, so with length 100, frame 0 lands on 99.
                work.push_back({at + (reversed ? length - 1 - f : f), std::uint16_t(bin / 8), std::uint16_t(bin)});
            }
            at += length;
        }
        // Reversed pieces add frames in falling order, so the peaks are sorted back into (frame,
        // band) order before deduplication.
        std::sort(work.begin(), work.end(), [](const Peak &a, const Peak &b) { return a.frame != b.frame ? a.frame < b.frame : a.band < b.band; });
        // Only one peak per (frame, band) survives. std::sort is not stable, so among peaks
        // sharing both, the bin kept is whichever the sort placed first.
        work.erase(std::unique(work.begin(), work.end(), [](const Peak &a, const Peak &b) { return a.frame == b.frame && a.band == b.band; }),
                   work.end());
        peaks.clear(), bins.clear();
        for (const Peak &p : work) peaks.push_back({p.frame, p.band}), bins.push_back(p.bin);
    }
};

// Reads the second field of /proc/self/statm (resident pages) and multiplies it by the page size.
// It gives 0 when the file cannot be opened or parsed.
std::size_t rss_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
}

// One line of queries.tsv. expect is the offset the full scan's top record must lie within 3 of
// for the query to count as right.
struct QueryRow {
    int number;
    std::string kind;
    int source;  // real reference, -1 for a negative
    double expect;
};

// The first record of an identify stream; any stays false when the stream has no records.
struct Top {
    bool any = false;
    std::uint32_t id = 0, votes = 0, accepted = 0;
    std::int64_t offset = 0;
};

// The result for one query, filled by answer(). When ok is false, a call or a stream read failed
// and the other fields are not meaningful.
struct Outcome {
    Top full, fast;
    NolkAudioSearchInfo info{};
    std::uint32_t full_records = 0, fast_records = 0;
    std::uint32_t differing_records = 0;  // search records unequal to the full scan's of that reference
    std::uint32_t missing_records = 0;    // search records of references without one in the full scan
    bool ok = false;
};

// Owns a buffer returned by the library and hands it to nolk_audio_free when it leaves scope,
// early returns included.
struct Answer {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    ~Answer() { nolk_audio_free(p, n); }
};

// Every field must match. The doubles are compared bit for bit, so 0.0 and -0.0 differ and
// identical NaNs match.
bool same(const NolkAudioIdentifyRecord &a, const NolkAudioIdentifyRecord &b) {
    return a.id == b.id && a.votes == b.votes && a.offset == b.offset && a.total_votes == b.total_votes &&
           a.frames == b.frames && a.peaks == b.peaks && a.accepted == b.accepted &&
           std::memcmp(&a.confidence, &b.confidence, sizeof(double)) == 0 &&
           std::memcmp(&a.speed, &b.speed, sizeof(double)) == 0 && a.runner_up == b.runner_up;
}

Top top_of(const NolkAudioIdentifyStream &s) {
    Top t;
    if (s.record_count == 0) return t;
    // Record 0, the stream's first, is taken as the top.
    const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&s, 0);
    t.any = true, t.id = r.id, t.votes = r.votes, t.offset = r.offset, t.accepted = r.accepted;
    return t;
}

Outcome answer(const NolkAudioQuery *q, const NolkAudioIndex *index) {
    Outcome o;
    Answer full, fast;
    NolkAudioSearchInfo full_info{};
    // The full scan runs first, then the search, with the same query and index. Only the search's
    // info is kept, and a failing status leaves ok false.
    if (nolk_audio_search(q, index, nullptr, 0, NOLK_AUDIO_SEARCH_EXHAUSTIVE, &full_info, &full.p, &full.n) != NOLK_AUDIO_OK ||
        nolk_audio_search(q, index, nullptr, 0, 0, &o.info, &fast.p, &fast.n) != NOLK_AUDIO_OK)
        return o;
    NolkAudioIdentifyStream a, b;
    if (nolk_audio_read_identify_stream(full.p, full.n, &a) != 0 || nolk_audio_read_identify_stream(fast.p, fast.n, &b) != 0)
        return o;
    o.full = top_of(a), o.fast = top_of(b);
    o.full_records = a.record_count, o.fast_records = b.record_count;
    // If an id appears twice in the full scan, emplace keeps its first record.
    std::map<std::uint32_t, NolkAudioIdentifyRecord> by_id;
    for (std::uint32_t i = 0; i < a.record_count; ++i) {
        const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&a, i);
        by_id.emplace(r.id, r);
    }
    // Only the search's records are checked. A full-scan record that the search omits raises
    // neither count.
    for (std::uint32_t i = 0; i < b.record_count; ++i) {
        const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&b, i);
        const auto it = by_id.find(r.id);
        if (it == by_id.end())
            ++o.missing_records;
        else if (!same(it->second, r))
            ++o.differing_records;
    }
    o.ok = true;
    return o;
}

double seconds_of(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One search of q, timed; false on a failed call.
bool timed(const NolkAudioQuery *q, const NolkAudioIndex *index, std::uint32_t flags, double *seconds) {
    Answer out;
    const auto start = Clock::now();
    const std::int32_t st = nolk_audio_search(q, index, nullptr, 0, flags, nullptr, &out.p, &out.n);
    *seconds = seconds_of(start, Clock::now());
    return st == NOLK_AUDIO_OK;
}

// Takes a copy and sorts it; an even count averages the two middle values, so {1, 4, 2, 3} gives
// 2.5. Empty input gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    // Empty input gives 0 rather than dividing by zero.
    return v.empty() ? 0 : s / double(v.size());
}

}  // namespace

// Every reference of the catalogue, real or made, in id order, through add(signature, bins)
// (a status); the made ones' peaks and frames counted. False, said, when one is refused.
template <class Add>
bool add_references(const std::vector<Fine> &real, const std::vector<std::int64_t> &real_at, Maker &maker, std::size_t n,
                    const Add &add, std::uint64_t *made_peaks = nullptr, std::uint64_t *made_frames = nullptr) {
    std::vector<std::uint8_t> sig, bin_stream;
    for (std::size_t id = 0; id < n; ++id) {
        std::int32_t st;
        // A real reference is added from its streams exactly as read. Every other id is made from
        // the id itself, so the index and the collection receive identical made references for the
        // same seed.
        if (real_at[id] >= 0) {
            const Fine &r = real[std::size_t(real_at[id])];
            st = add(r.sig, r.bin_stream);
        } else {
            maker.make(id);
            streams_of(maker.frames, maker.peaks, maker.bins, sig, bin_stream);
            // Only made references are counted, and made_frames is written whenever made_peaks is
            // given, so the two pointers must be passed together.
            if (made_peaks) *made_peaks += maker.peaks.size(), *made_frames += maker.frames;
            st = add(sig, bin_stream);
        }
        // The first refused reference stops the whole run and is reported with its id and status.
        if (st != NOLK_AUDIO_OK) return std::fprintf(stderr, "reference %zu refused: %d\n", id, st), false;
    }
    return true;
}

// --duplicates: the collection of the N references, the first `k` real ones searched both ways.
int duplicates_at_scale(const std::vector<Fine> &real, const std::vector<std::int64_t> &real_at,
                        const std::vector<std::uint32_t> &id_of_real, Maker &maker, std::size_t n, std::size_t k) {
    NolkAudioCollection *c = nolk_audio_collection_new();
    const bool added = add_references(real, real_at, maker, n, [&](const std::vector<std::uint8_t> &sig, const std::vector<std::uint8_t> &bins) {
        return nolk_audio_collection_add_fine_signature(c, sig.data(), sig.size(), bins.data(), bins.size());
    });
    if (!added) return 1;
    constexpr std::uint64_t kMinFrames = 216;  // 10 s
    // The reference count is narrowed to 32 bits and passed as the id range searched.
    const auto count = static_cast<std::uint32_t>(n);
    std::printf("== duplicates: %zu references, %zu real ones searched against all the others\n", n, k);
    double fast_s = 0, full_s = 0, layout_s = 0;
    std::size_t fast_pairs = 0, full_pairs = 0, same = 0, unequal_streams = 0;
    std::uint64_t voted = 0, postings = 0;
    for (std::size_t r = 0; r < k; ++r) {
        const std::uint32_t q = id_of_real[r];
        Answer fast, full;
        NolkAudioSearchInfo info{};
        double t[2];
        for (int pass = 0; pass < 2; ++pass) {
            // Even r runs the search first and odd r the full scan first, so neither call always
            // comes first.
            const bool search_now = (pass == 0) == (r % 2 == 0);
            const auto start = Clock::now();
            const std::int32_t st = search_now ? nolk_audio_duplicates_search(c, q, 0, count, kMinFrames, 0, 0, &info, &fast.p, &fast.n)
                                               : nolk_audio_duplicates_of(c, q, 0, count, kMinFrames, 0, &full.p, &full.n);
            if (st != NOLK_AUDIO_OK) return std::fprintf(stderr, "duplicates of %u: %d\n", q, st), 1;
            t[search_now ? 0 : 1] = seconds_of(start, Clock::now());
        }
        // The first search lays out the candidate index: counted apart.
        if (r == 0) layout_s = t[0];
        else fast_s += t[0], full_s += t[1];
        voted += info.voted, postings += info.postings;
        NolkAudioDuplicatesStream a{}, b{};
        if (nolk_audio_read_duplicates_stream(fast.p, fast.n, &a) != 0 || nolk_audio_read_duplicates_stream(full.p, full.n, &b) != 0)
            return 1;
        fast_pairs += a.pair_count, full_pairs += b.pair_count;
        // Each search pair is compared with every full-scan pair and each equal one counted, so a
        // pair repeated in the full answer is counted more than once.
        for (std::uint32_t i = 0; i < a.pair_count; ++i) {
            const NolkAudioDuplicatePair x = nolk_audio_duplicates_pair(&a, i);
            for (std::uint32_t j = 0; j < b.pair_count; ++j) {
                const NolkAudioDuplicatePair y = nolk_audio_duplicates_pair(&b, j);
                same += std::tie(x.a, x.b, x.a_start, x.a_end, x.b_start, x.b_end, x.confidence, x.speed, x.whole, x.votes) ==
                        std::tie(y.a, y.b, y.a_start, y.a_end, y.b_start, y.b_end, y.confidence, y.speed, y.whole, y.votes);
            }
        }
        // Lengths are compared first, so memcmp runs only when both buffers have the same size.
        unequal_streams += fast.n != full.n || std::memcmp(fast.p, full.p, fast.n) != 0;
        std::printf("  real %zu (id %u): search %.3f s, full %.3f s, pairs %u / %u, voted %u, candidates %u\n", r, q, t[0], t[1],
                    a.pair_count, b.pair_count, info.voted, info.candidates);
        std::fflush(stdout);
    }
    // The divisor is the number of timed references, k - 1. With k = 1 it is 1 and the sums are 0;
    // with k = 5 it is 4.
    const double timed = double(std::max<std::size_t>(k, 2) - 1);
    std::printf("first search (lays out the candidate index): %.2f s\n", layout_s);
    std::printf("time per reference, one thread: full %.1f ms, search %.1f ms: ratio %.1f\n", 1000 * full_s / timed,
                1000 * fast_s / timed, full_s / std::max(fast_s, 1e-9));
    std::printf("pairs: full %zu, search %zu, the same %zu; answers unequal %zu of %zu; voted %.1f a reference, postings %.0f\n",
                full_pairs, fast_pairs, same, unequal_streams, k, double(voted) / double(k), double(postings) / double(k));
    // A tab-separated line with a fixed prefix, for collecting results across N.
    std::printf("DUPTABLE\t%zu\t%.1f\t%.1f\t%.1f\t%zu\t%zu\t%zu\n", n, 1000 * full_s / timed, 1000 * fast_s / timed,
                full_s / std::max(fast_s, 1e-9), full_pairs, fast_pairs, same);
    nolk_audio_collection_free(c);
    return 0;
}

int main(int argc, char **argv) {
    std::vector<std::string> args;
    std::uint64_t seed = 1;
    unsigned threads = 4;
    // SIZE_MAX stands for every query.
    std::size_t full_sample = SIZE_MAX, search_sample = SIZE_MAX, answer_sample = SIZE_MAX;
    std::string records_path;
    std::size_t duplicates = 0;
    // A value option is taken only when another argument follows. Any other argument starting with
    // '-', including a value option given last, clears the positional arguments so the usage
    // message is printed.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seed" && more)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--threads" && more)
            threads = std::max(1u, unsigned(std::strtoul(argv[++i], nullptr, 10)));
        else if (a == "--full-sample" && more)
            full_sample = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--answer-sample" && more)
            answer_sample = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--search-sample" && more)
            search_sample = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--records" && more)
            records_path = argv[++i];
        else if (a == "--duplicates" && more)
            duplicates = std::strtoull(argv[++i], nullptr, 10);
        else if (!a.empty() && a[0] == '-') {
            args.clear();
            break;
        } else
            args.push_back(a);
    }
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "usage: %s RUN_DIR N [--seed S] [--threads T] [--answer-sample K] [--full-sample K] [--search-sample K] "
                     "[--records FILE] [--duplicates K]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = args[0];
    // A non-numeric N parses as 0 and is then refused as below the real count.
    const auto n = std::size_t(std::strtoull(args[1].c_str(), nullptr, 10));
    std::vector<Fine> real, queries;
    // real must not be empty, because Maker picks a source with rng() % real.size().
    if (!read_fine(dir + "/fine/refs.fine", real) || !read_fine(dir + "/fine/queries.fine", queries) || real.empty()) {
        std::fprintf(stderr, "%s/fine: missing or unreadable (run nolk_music_evaluate --fine)\n", dir.c_str());
        return 1;
    }
    std::vector<QueryRow> rows;
    {
        std::ifstream f(dir + "/queries.tsv");
        std::string line;
        // The header line is skipped. Each further line is split into 7 tab fields, and std::stoi
        // or std::stod throw on a missing or non-numeric field.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::stringstream ss(line);
            std::string c[7];
            for (auto &x : c) std::getline(ss, x, '\t');
            rows.push_back({std::stoi(c[0]), c[1], std::stoi(c[3]), std::stod(c[4])});
        }
    }
    // Rows are matched to the fine queries by position, so the two files must list the same
    // queries in the same order.
    if (rows.size() != queries.size()) {
        std::fprintf(stderr, "queries.tsv lists %zu queries, fine/queries.fine %zu\n", rows.size(), queries.size());
        return 1;
    }
    // Each real reference needs an id of its own among the N.
    if (n < real.size()) {
        std::fprintf(stderr, "N = %zu is below the %zu real references\n", n, real.size());
        return 1;
    }
    // The real references' places among the made ones.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = std::uint32_t(i);
    std::mt19937_64 rng(seed);
    // The ids 0..N-1 are shuffled by the seed, and the first entries go to the real references.
    // For example, with order {3, 0, 4, 1, 2} and two real references, real 0 gets id 3 and real 1
    // gets id 0, and the rest are made.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::int64_t> real_at(n, -1);  // id -> real reference
    std::vector<std::uint32_t> id_of_real(real.size());
    for (std::size_t r = 0; r < real.size(); ++r) real_at[order[r]] = std::int64_t(r), id_of_real[r] = order[r];

    std::vector<NolkAudioQuery *> qs(queries.size(), nullptr);
    for (std::size_t i = 0; i < queries.size(); ++i)
        if (nolk_audio_query_fine_signature(queries[i].sig.data(), queries[i].sig.size(), queries[i].bin_stream.data(),
                                            queries[i].bin_stream.size(), &qs[i]) != NOLK_AUDIO_OK) {
            std::fprintf(stderr, "query %zu refused\n", i);
            return 1;
        }

    std::uint64_t real_peaks = 0, real_frames = 0, made_peaks = 0, made_frames = 0;
    for (const Fine &r : real) real_peaks += r.peaks.size(), real_frames += r.frames;
    // The Maker uses the same seed as the id shuffle but its own generators, starting with empty
    // scratch vectors.
    Maker maker{real, seed, {}, {}, {}};
    // This mode returns before the index is built, with k capped at the number of real references.
    if (duplicates > 0) return duplicates_at_scale(real, real_at, id_of_real, maker, n, std::min(duplicates, real.size()));
    NolkAudioIndex *index = nolk_audio_index_new();
    // Differences between the three RSS readings give the memory of the added data and of the
    // laid-out candidate index, each divided by N.
    const std::size_t rss_before = rss_bytes();
    const auto add_start = Clock::now();
    const bool added = add_references(real, real_at, maker, n, [&](const std::vector<std::uint8_t> &sig, const std::vector<std::uint8_t> &bins) {
        return nolk_audio_index_add_fine_signature(index, sig.data(), sig.size(), bins.data(), bins.size());
    }, &made_peaks, &made_frames);
    if (!added) return 1;
    const double add_seconds = seconds_of(add_start, Clock::now());
    const std::size_t rss_added = rss_bytes();
    // The first search lays out the candidate index.
    double layout_seconds = 0;
    NolkAudioSearchInfo first{};
    {
        Answer out;
        const auto start = Clock::now();
        // This uses the first query in file order, not in the shuffle, and its time includes the
        // layout.
        if (nolk_audio_search(qs[0], index, nullptr, 0, 0, &first, &out.p, &out.n) != NOLK_AUDIO_OK) return 1;
        layout_seconds = seconds_of(start, Clock::now());
    }
    const std::size_t rss_laid = rss_bytes();

    std::printf("== %zu references (%zu real, hidden; seed %" PRIu64 ")\n", n, real.size(), seed);
    // The max(..., 1) guards avoid division by zero when there are no frames.
    std::printf("peaks per frame: real %.3f, made %.3f\n", double(real_peaks) / double(std::max<std::uint64_t>(real_frames, 1)),
                double(made_peaks) / double(std::max<std::uint64_t>(made_frames, 1)));
    std::printf("frames: real %.1f a reference, made %u\n", double(real_frames) / double(real.size()), maker.frames);
    std::printf("adding: %.2f s; first search (lays out the candidate index): %.2f s, exhaustive %u reason %u\n", add_seconds,
                layout_seconds, first.exhaustive, first.reason);
    std::printf("memory per reference: exact data %.1f KiB, candidate index %.1f KiB (RSS %.1f -> %.1f -> %.1f MiB)\n",
                double(rss_added - rss_before) / double(n) / 1024, double(rss_laid - rss_added) / double(n) / 1024,
                double(rss_before) / 1048576, double(rss_added) / 1048576, double(rss_laid) / 1048576);
    std::fflush(stdout);

    // The queries in a fixed shuffle.
    std::vector<std::size_t> sample(qs.size());
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = i;
    // seed + 1 gives the query shuffle a generator apart from the id shuffle's.
    std::mt19937_64 srng(seed + 1);
    std::shuffle(sample.begin(), sample.end(), srng);
    const std::size_t answered = std::min(answer_sample, sample.size());

    // The answers, on several threads.
    std::vector<Outcome> outcomes(qs.size());
    std::vector<char> asked(qs.size(), 0);
    {
        std::atomic<std::size_t> next{0}, done{0};
        std::vector<std::thread> pool;
        const auto start = Clock::now();
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // The atomic post-increment gives every thread a distinct k; a thread stops once k
                // reaches `answered`.
                for (std::size_t k; (k = next++) < answered;) {
                    outcomes[sample[k]] = answer(qs[sample[k]], index);
                    // The shared counter reports progress to stderr every 100 answers, from
                    // whichever thread reaches that count.
                    const std::size_t d = ++done;
                    if (d % 100 == 0)
                        std::fprintf(stderr, "  %zu of %zu answered, %.0f s\n", d, answered, seconds_of(start, Clock::now()));
                }
            });
        for (auto &t : pool) t.join();
        for (std::size_t k = 0; k < answered; ++k) asked[sample[k]] = 1;
        std::printf("answers: %zu queries of %zu on %u threads, %.1f s\n", answered, qs.size(), threads,
                    seconds_of(start, Clock::now()));
        std::fflush(stdout);
    }
    // Agreement, by kind.
    struct Tally {
        std::size_t queries = 0, right = 0, same = 0, same_top_id = 0, fallback = 0;
        double postings = 0, voted = 0, candidates = 0;
    };
    std::map<std::string, Tally> by_kind;
    Tally all, negatives, noisy, positives;
    std::size_t failed = 0, differing = 0, missing = 0, differing_queries = 0, top_differs_accepted = 0, neg_accept_full = 0,
                neg_accept_fast = 0;
    for (std::size_t i = 0; i < qs.size(); ++i) {
        const Outcome &o = outcomes[i];
        const QueryRow &row = rows[i];
        if (!asked[i]) continue;
        if (!o.ok) {
            ++failed;
            continue;
        }
        differing += o.differing_records, missing += o.missing_records;
        if (o.differing_records || o.missing_records) ++differing_queries;
        const bool negative = row.source < 0;
        // want is the catalogue id of the query's real reference, or -1 for a negative.
        const std::int64_t want = negative ? -1 : std::int64_t(id_of_real[std::size_t(row.source)]);
        // The offset tolerance is 3: with expect 120.4, an offset of 123 is right and 124 is not.
        const bool right = !negative && o.full.any && o.full.accepted && std::int64_t(o.full.id) == want &&
                           std::fabs(double(o.full.offset) - row.expect) <= 3.0;
        // agree ignores whether the search accepted its top; that is counted in
        // top_differs_accepted instead.
        const bool agree = o.fast.any && o.fast.id == o.full.id && o.fast.offset == o.full.offset && o.fast.votes == o.full.votes;
        const bool fallback = o.info.exhaustive != 0;
        // This counts full-scan accepted tops that the search does not give accepted on top: no
        // top, another id, or not accepted.
        if (o.full.any && o.full.accepted && (!o.fast.any || o.fast.id != o.full.id || !o.fast.accepted)) ++top_differs_accepted;
        if (negative) neg_accept_full += o.full.any && o.full.accepted, neg_accept_fast += o.fast.any && o.fast.accepted;
        // Each query counts once in its kind, once in all, and once in either negatives or
        // positives.
        for (Tally *t : {&by_kind[row.kind], &all, negative ? &negatives : &positives}) {
            ++t->queries;
            t->right += right, t->same += right && agree, t->same_top_id += right && o.fast.any && o.fast.id == o.full.id;
            t->fallback += fallback;
            t->postings += double(o.info.postings), t->voted += o.info.voted, t->candidates += o.info.candidates;
        }
        // A kind starting with "noise" also counts in noisy, which tracks only queries and
        // fallback.
        if (row.kind.rfind("noise", 0) == 0) ++noisy.queries, noisy.fallback += fallback;
    }
    // A zero denominator gives 0 %.
    const auto pct = [](std::size_t a, std::size_t b) { return b ? 100.0 * double(a) / double(b) : 0.0; };
    std::printf("postings read per query: %.0f (all queries); references voted per query: %.1f, candidates %.1f\n",
                all.postings / double(std::max<std::size_t>(all.queries, 1)), all.voted / double(std::max<std::size_t>(all.queries, 1)),
                all.candidates / double(std::max<std::size_t>(all.queries, 1)));
    std::printf("agreement (full scan right and accepted -> search same top id, offset, votes):\n");
    std::printf("  %-24s %7s %7s %9s %9s %9s %10s\n", "kind", "queries", "right", "same", "same id", "fallback", "postings");
    for (const auto &[kind, t] : by_kind)
        std::printf("  %-24s %7zu %7zu %8.1f%% %8.1f%% %8.1f%% %10.0f\n", kind.c_str(), t.queries, t.right, pct(t.same, t.right),
                    pct(t.same_top_id, t.right), pct(t.fallback, t.queries), t.postings / double(std::max<std::size_t>(t.queries, 1)));
    // This row prints the positives tally, the queries whose source is a real reference.
    std::printf("  %-24s %7zu %7zu %8.1f%% %8.1f%% %8.1f%% %10.0f\n", "all catalogue queries", positives.queries, positives.right,
                pct(positives.same, positives.right), pct(positives.same_top_id, positives.right),
                pct(positives.fallback, positives.queries), positives.postings / double(std::max<std::size_t>(positives.queries, 1)));
    std::printf("fallback (info.exhaustive): negatives %.1f%% of %zu, noisy queries %.1f%% of %zu, all %.1f%% of %zu\n",
                pct(negatives.fallback, negatives.queries), negatives.queries, pct(noisy.fallback, noisy.queries), noisy.queries,
                pct(all.fallback, all.queries), all.queries);
    std::printf("negatives accepted: full scan %zu, search %zu\n", neg_accept_full, neg_accept_fast);
    std::printf("queries whose accepted full-scan top the search does not give accepted on top: %zu\n", top_differs_accepted);
    std::printf("search records unequal to the full scan's of the same reference: %zu (%zu without one in the full scan), in "
                "%zu queries; failed calls %zu\n",
                differing, missing, differing_queries, failed);
    std::fflush(stdout);

    // The times, on one thread: the first queries of the shuffle, timed both ways.
    std::vector<double> t_full, t_pair_fast, t_fast;
    std::vector<double> q_full(qs.size(), -1), q_fast(qs.size(), -1);
    // The loop runs to the larger of the two sample sizes, SIZE_MAX meaning all. With
    // --full-sample 10 and --search-sample 100, it times 100 queries, the first 10 of them both
    // ways.
    for (std::size_t k = 0; k < sample.size() && k < std::max(full_sample == SIZE_MAX ? sample.size() : full_sample,
                                                              search_sample == SIZE_MAX ? sample.size() : search_sample);
         ++k) {
        const std::size_t i = sample[k];
        // with_fast holds whenever with_full does, so every full-scan time has a search time on
        // the same query.
        const bool with_full = k < full_sample, with_fast = k < search_sample || with_full;
        double a = 0, b = 0;
        bool ok = true;
        // Even k times the search first and odd k the full scan first.
        if (k % 2 == 0) {
            if (with_fast) ok &= timed(qs[i], index, 0, &b);
            if (with_full) ok &= timed(qs[i], index, NOLK_AUDIO_SEARCH_EXHAUSTIVE, &a);
        } else {
            if (with_full) ok &= timed(qs[i], index, NOLK_AUDIO_SEARCH_EXHAUSTIVE, &a);
            if (with_fast) ok &= timed(qs[i], index, 0, &b);
        }
        if (!ok) return 1;
        // t_pair_fast holds only search times of queries also timed in full, so the ratio compares
        // the same queries; q_full and q_fast keep -1 for queries not timed.
        if (with_full) t_full.push_back(a), t_pair_fast.push_back(b), q_full[i] = a;
        if (with_fast) t_fast.push_back(b), q_fast[i] = b;
        if ((k + 1) % 50 == 0) std::fprintf(stderr, "  %zu timed\n", k + 1);
    }
    std::printf("time per query, one thread: full scan %.3f ms (median %.3f, %zu queries); search on those %.3f ms "
                "(median %.3f): ratio %.1f; search on %zu queries %.3f ms (median %.3f)\n",
                1e3 * mean(t_full), 1e3 * median(t_full), t_full.size(), 1e3 * mean(t_pair_fast), 1e3 * median(t_pair_fast),
                mean(t_pair_fast) > 0 ? mean(t_full) / mean(t_pair_fast) : 0.0, t_fast.size(), 1e3 * mean(t_fast),
                1e3 * median(t_fast));
    // If the file cannot be opened, no records are written and the run goes on.
    std::FILE *rec = records_path.empty() ? nullptr : std::fopen(records_path.c_str(), "w");
    if (rec)
        std::fprintf(rec, "query\tkind\tsource_id\tfull_id\tfull_offset\tfull_votes\tfull_accepted\tsearch_id\tsearch_offset\t"
                          "search_votes\tsearch_accepted\texhaustive\treason\tvoted\tcandidates\tpostings\tdiffering_records\t"
                          "full_ms\tsearch_ms\n");
    // Only answered queries with ok outcomes are written, and an untimed side is written as
    // -1.000.
    for (std::size_t i = 0; rec && i < qs.size(); ++i) {
        const Outcome &o = outcomes[i];
        const QueryRow &row = rows[i];
        if (!asked[i] || !o.ok) continue;
        const std::int64_t want = row.source < 0 ? -1 : std::int64_t(id_of_real[std::size_t(row.source)]);
        if (rec)
            std::fprintf(rec, "%d\t%s\t%lld\t%u\t%lld\t%u\t%u\t%u\t%lld\t%u\t%u\t%u\t%u\t%u\t%u\t%llu\t%u\t%.3f\t%.3f\n",
                         row.number, row.kind.c_str(), static_cast<long long>(want), o.full.id,
                         static_cast<long long>(o.full.offset), o.full.votes, o.full.accepted, o.fast.id,
                         static_cast<long long>(o.fast.offset), o.fast.votes, o.fast.accepted, o.info.exhaustive,
                         o.info.reason, o.info.voted, o.info.candidates, static_cast<unsigned long long>(o.info.postings),
                         o.differing_records + o.missing_records, q_full[i] < 0 ? -1.0 : 1e3 * q_full[i],
                         q_fast[i] < 0 ? -1.0 : 1e3 * q_fast[i]);
    }
    if (rec) std::fclose(rec);
    // A tab-separated line with a fixed prefix, for collecting results across N.
    std::printf("TABLE\t%zu\t%.4f\t%.4f\t%.1f\t%.0f\t%.1f\t%.1f\t%.2f\t%.2f\t%.2f\t%.2f\n", n, 1e3 * mean(t_full),
                1e3 * mean(t_pair_fast), mean(t_pair_fast) > 0 ? mean(t_full) / mean(t_pair_fast) : 0.0,
                all.postings / double(std::max<std::size_t>(all.queries, 1)), double(rss_added - rss_before) / double(n) / 1024,
                double(rss_laid - rss_added) / double(n) / 1024, pct(positives.same, positives.right),
                pct(negatives.fallback, negatives.queries), pct(noisy.fallback, noisy.queries), 1e3 * mean(t_fast));
    for (auto *q : qs) nolk_audio_query_free(q);
    nolk_audio_index_free(index);
    // Exit status 3 marks a failed call or any search record that was unequal or missing in the
    // full scan.
    return failed || differing || missing ? 3 : 0;
}
