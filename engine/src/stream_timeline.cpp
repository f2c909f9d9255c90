#include "stream_timeline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <tuple>

#include "confidence.hpp"
#include "identify.hpp"
#include "search.hpp"
#include "reference.hpp"
#include "table.hpp"

namespace engine {

// ---- the stream's peaks -------------------------------------------------------------------

// Analysis frames of `sample_frames` sample frames.
std::uint64_t analysis_frames(std::uint64_t sample_frames) {
    return sample_frames < NOLK_AUDIO_FRAME_LENGTH ? 0 : (sample_frames - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1;
}

// The signature stream of `frames` analysis frames holding `peaks` (ascending by frame, then
// band), with the band mask the library gives them: the band (mod 64) of the first peak of
// every frame.
std::vector<std::uint8_t> signature_stream_of(std::uint64_t frames, std::span<const NolkAudioPeak> peaks) {
    std::vector<std::uint8_t> stream(NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * peaks.size());
    std::uint8_t *w = stream.data();
    nolk_audio_put_be32(w, static_cast<std::uint32_t>(frames));
    nolk_audio_put_be32(w + 4, static_cast<std::uint32_t>(peaks.size()));
    std::uint64_t mask = 0;
    std::uint8_t *r = w + NOLK_AUDIO_SIGNATURE_HEADER_SIZE;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const NolkAudioPeak &peak = peaks[i];
        if (i == 0 || peak.frame != peaks[i - 1].frame) mask |= std::uint64_t{1} << (peak.band % 64);
        nolk_audio_put_be32(r, peak.frame);
        r[4] = static_cast<std::uint8_t>(peak.band >> 8), r[5] = static_cast<std::uint8_t>(peak.band);
        r += NOLK_AUDIO_SIGNATURE_PEAK_SIZE;
    }
    nolk_audio_put_be32(w + 8, static_cast<std::uint32_t>(mask >> 32));
    nolk_audio_put_be32(w + 12, static_cast<std::uint32_t>(mask));
    return stream;
}

std::size_t frame_bytes(const PeakStream &s) { return std::size_t{NOLK_AUDIO_SAMPLE_SIZE} * s.channels; }

// Whole sample frames received so far, counted from the stream's start.
std::uint64_t received_frames(const PeakStream &s) { return s.base + s.pcm.size() / frame_bytes(s); }

// Analysis frames of the stream so far (all of them once it has ended).
std::uint64_t stream_frames(const PeakStream &s) { return analysis_frames(received_frames(s)); }

// The signature stream of the sample frames [from, to) held by the stream, or the library's
// status in *status.
// With `bins`, the bins of its peaks in their order.
std::vector<std::uint8_t> held_signature(const PeakStream &s, std::uint64_t from, std::uint64_t to, std::int32_t *status,
                                         std::vector<std::uint16_t> *bins = nullptr) {
    const std::size_t fb = frame_bytes(s);
    std::uint8_t *p = nullptr, *b = nullptr;
    std::size_t n = 0, bn = 0;
    const std::uint8_t *pcm = nolk_audio_input(s.pcm.data() + (from - s.base) * fb);
    *status = bins ? nolk_audio_fine_signature_pcm(pcm, (to - from) * fb, s.channels, &p, &n, &b, &bn)
                   : nolk_audio_signature_pcm(pcm, (to - from) * fb, s.channels, &p, &n);
    std::vector<std::uint8_t> out;
    if (*status != NOLK_AUDIO_OK) return out;
    out.assign(p, p + n), nolk_audio_free(p, n);
    if (bins) {
        NolkAudioBinsStream v{};
        if (nolk_audio_read_bins_stream(b, bn, &v) == 0)
            for (std::uint32_t i = 0; i < v.peak_count; ++i) bins->push_back(nolk_audio_bin(&v, i));
        nolk_audio_free(b, bn);
    }
    return out;
}

// The peaks of analysis frames [first, end) (held in the stream), with frames counted from the
// stream's start, that fall in [keep_from, keep_to).
// With `bins`, their bins too.
std::int32_t analyse_frames(const PeakStream &s, std::uint64_t first, std::uint64_t end, std::uint64_t keep_from,
                            std::uint64_t keep_to, std::vector<NolkAudioPeak> &out, std::vector<std::uint16_t> *bins) {
    std::int32_t status;
    std::vector<std::uint16_t> all_bins;
    const std::vector<std::uint8_t> sig = held_signature(s, first * NOLK_AUDIO_HOP, (end - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH,
                                                         &status, bins ? &all_bins : nullptr);
    if (status != NOLK_AUDIO_OK) return status;
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(sig.data(), sig.size(), &v) != 0) return NOLK_AUDIO_FAILED;
    if (bins && all_bins.size() != v.peak_count) return NOLK_AUDIO_FAILED;
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        NolkAudioPeak peak = nolk_audio_signature_peak(&v, i);
        peak.frame += static_cast<std::uint32_t>(first);
        if (peak.frame < keep_from || peak.frame >= keep_to) continue;
        out.push_back(peak);
        if (bins) bins->push_back(all_bins[i]);
    }
    return NOLK_AUDIO_OK;
}

// Makes the peaks final that can be: every frame with 4 frames after it, in chunks of at least
// chunk_frames, or as soon as `wanted` can be reached; after the stream's end, all of them.
std::int32_t advance(PeakStream &s) {
    const std::uint64_t frames = stream_frames(s);
    const std::uint64_t target = s.ended ? frames : (frames > kPeakNeighbourhood ? frames - kPeakNeighbourhood : 0);
    const bool reaches_wanted = s.final_frames < s.wanted && target >= s.wanted;
    if (target <= s.final_frames || (!s.ended && target - s.final_frames < s.chunk_frames && !reaches_wanted))
        return NOLK_AUDIO_OK;
    const std::uint64_t first = s.final_frames >= kPeakNeighbourhood ? s.final_frames - kPeakNeighbourhood : 0;
    const std::uint64_t end = s.ended ? frames : target + kPeakNeighbourhood;
    std::vector<NolkAudioPeak> found;
    std::vector<std::uint16_t> bins;
    if (const std::int32_t st = analyse_frames(s, first, end, s.final_frames, target, found, &bins); st != NOLK_AUDIO_OK) return st;
    s.peaks.insert(s.peaks.end(), found.begin(), found.end());
    s.bins.insert(s.bins.end(), bins.begin(), bins.end());
    s.final_frames = target;
    return NOLK_AUDIO_OK;
}

// Forgets the samples and peaks before analysis frame `frame`, but keeps the samples that the
// next chunk's margin needs.
void trim(PeakStream &s, std::uint64_t frame) {
    while (!s.peaks.empty() && s.peaks.front().frame < frame) s.peaks.pop_front(), s.bins.pop_front();
    const std::uint64_t margin = s.final_frames >= kPeakNeighbourhood ? s.final_frames - kPeakNeighbourhood : 0;
    const std::uint64_t keep = std::min(frame, margin) * NOLK_AUDIO_HOP;
    if (keep <= s.base) return;
    const std::uint64_t drop = std::min<std::uint64_t>(keep - s.base, s.pcm.size() / frame_bytes(s));
    s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(drop * frame_bytes(s)));
    s.base += drop;
}

// ---- windows ------------------------------------------------------------------------------

// Frames at each edge of a window that a separate analysis sees differently from the stream,
// and the frames analysed to get them exactly.
constexpr std::uint64_t kEdgeFrames = kPeakNeighbourhood, kEdgePiece = 2 * kPeakNeighbourhood;

// The known peaks a window needs: its last 4 frames come from its own samples.
std::uint64_t window_needs(std::uint64_t start, std::uint64_t frames) { return start + frames - std::min(frames, kEdgeFrames); }

// Whether the window of `frames` analysis frames from `start` can be put together now: as soon
// as its last sample has arrived.
bool window_ready(const PeakStream &s, std::uint64_t start, std::uint64_t frames) {
    return stream_frames(s) >= start + frames && s.final_frames >= window_needs(start, frames) && start * NOLK_AUDIO_HOP >= s.base;
}

// The signature stream of the window: byte for byte what nolk_audio_signature_pcm gives for the
// sample frames [start * hop, (start + frames - 1) * hop + frame length).
std::vector<std::uint8_t> window_signature(const PeakStream &s, std::uint64_t start, std::uint64_t frames, std::int32_t *status,
                                           std::vector<std::uint16_t> *bins) {
    *status = NOLK_AUDIO_OK;
    if (frames == 0) return signature_stream_of(0, {});
    const std::uint64_t end = start + frames;
    if (frames <= 2 * kEdgePiece)
        return held_signature(s, start * NOLK_AUDIO_HOP, (end - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH, status, bins);
    std::vector<NolkAudioPeak> peaks;
    if ((*status = analyse_frames(s, start, start + kEdgePiece, start, start + kEdgeFrames, peaks, bins)) != NOLK_AUDIO_OK) return {};
    const auto inner = std::lower_bound(s.peaks.begin(), s.peaks.end(), start + kEdgeFrames,
                                        [](const NolkAudioPeak &p, std::uint64_t f) { return p.frame < f; });
    for (auto it = inner; it != s.peaks.end() && it->frame < end - kEdgeFrames; ++it) {
        peaks.push_back(*it);
        if (bins) bins->push_back(s.bins[static_cast<std::size_t>(it - s.peaks.begin())]);
    }
    if ((*status = analyse_frames(s, end - kEdgePiece, end, end - kEdgeFrames, end, peaks, bins)) != NOLK_AUDIO_OK) return {};
    for (NolkAudioPeak &p : peaks) p.frame -= static_cast<std::uint32_t>(start);
    return signature_stream_of(frames, peaks);
}

namespace {

// ---- where a reference is heard -----------------------------------------------------------

std::uint64_t peak_key(std::int64_t frame, std::uint32_t band) { return static_cast<std::uint64_t>(frame) * 64 + band; }

// A window peak is heard in the reference when the reference has a peak of its band within a
// frame of where the anchor puts it. heard[f] and peaks[f] count them by frame of the window.
struct Heard {
    std::vector<double> heard, peaks;
    std::size_t total_heard = 0, total_peaks = 0;
};
Heard heard_peaks(const NolkAudioSignatureStream &v, std::uint64_t start, std::span<const std::uint64_t> ref_keys, std::int64_t anchor) {
    Heard h;
    h.heard.assign(v.frame_count, 0.0), h.peaks.assign(v.frame_count, 0.0);
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        const NolkAudioPeak p = nolk_audio_signature_peak(&v, i);
        const std::int64_t r = static_cast<std::int64_t>(start + p.frame) - anchor;  // the reference's frame
        bool hit = false;
        for (std::int64_t d = -1; d <= 1 && !hit; ++d)
            hit = r + d >= 0 && std::binary_search(ref_keys.begin(), ref_keys.end(), peak_key(r + d, p.band));
        h.peaks[p.frame] += 1, h.heard[p.frame] += hit, h.total_heard += hit, ++h.total_peaks;
    }
    return h;
}

// How many of the window's peaks are heard in the reference at `anchor`; only those of stream
// frames `from` and after, when `from` is past the window's start.
std::size_t heard_count(std::span<const std::uint8_t> window_sig, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
                        std::int64_t anchor, std::uint64_t from = 0) {
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(window_sig.data(), window_sig.size(), &v) != 0) return 0;
    const Heard h = heard_peaks(v, start, ref_keys, anchor);
    if (from <= start) return h.total_heard;
    std::size_t n = 0;
    for (std::uint64_t f = from - start; f < h.heard.size(); ++f) n += static_cast<std::size_t>(h.heard[f]);
    return n;
}

// The stretch of an identified window that its reference fills: [from, to) in stream frames.
// Where the reference plays, most peaks are heard; elsewhere (another recording, foreign audio)
// only the few that chance gives. The stretch is where the count of heard peaks rises above its
// expectation at half the window's own rate: from the start that maximises the sum of
// (heard - rate / 2) after it, to the end that maximises the sum before it: silence at a window's
// edge is not counted as the reference.
std::pair<std::uint64_t, std::uint64_t> heard_span(std::span<const std::uint8_t> window_sig, std::uint64_t start,
                                                   std::span<const std::uint64_t> ref_keys, std::int64_t anchor) {
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(window_sig.data(), window_sig.size(), &v) != 0 || v.peak_count == 0)
        return {start, start + v.frame_count};
    const Heard h = heard_peaks(v, start, ref_keys, anchor);
    const double half_rate = 0.5 * double(h.total_heard) / double(h.total_peaks);
    std::uint32_t from = 0, to = v.frame_count;
    double sum = 0, best = 0;  // sums over frames [f, end), best at `from`
    for (std::uint32_t f = v.frame_count; f-- > 0;) {
        sum += h.heard[f] - half_rate * h.peaks[f];
        if (sum >= best) best = sum, from = f;
    }
    sum = 0, best = 0;  // sums over frames [from, e)
    for (std::uint32_t e = from; e < v.frame_count; ++e) {
        sum += h.heard[e] - half_rate * h.peaks[e];
        if (sum > best) best = sum, to = e + 1;
    }
    return {start + from, start + to};
}

// The share of the best position's heard peaks at which a window still continues the open
// segment's position (bench/music/timeline.py).
constexpr double kRepeatShare = 0.8;
// The local scores at which a window that is not identified may open a segment with the next
// window (a candidate), and at which the next window's fresh peaks confirm it
// (bench/music/timeline.py, its foreign programmes among them).
constexpr double kCandidateAt = 3.0;
constexpr double kConfirmAt = 2.5;

// Whether a window goes on with a segment already open at `anchor`: its heard peaks there
// against those at eight positions beside it (their mean m), at least kMinimumVotes and more
// than m + 5 sqrt(m + 1). The positions beside are not multiples of one another, so that a
// recording that repeats itself at one of them does not lift them all. Looser than the local
// score of stands_out(), which it need not be: the segment was opened on that evidence, and
// noise that thins a recording's peaks for a while should not cut it.
constexpr std::int64_t kBeside[] = {-311, -131, -57, -23, 23, 57, 131, 311};
bool goes_on(std::span<const std::uint8_t> window_sig, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
             std::int64_t anchor) {
    const double h = double(heard_count(window_sig, start, ref_keys, anchor));
    if (h < kMinimumVotes) return false;
    double m = 0;
    for (const std::int64_t d : kBeside) m += double(heard_count(window_sig, start, ref_keys, anchor + d));
    m /= double(std::size(kBeside));
    return h > m + 5.0 * std::sqrt(m + 1.0);
}

// Whether a window is heard at `anchor` far above the positions beside it, by the evidence of
// identify's local score: the window's votes at that position (counted as the vote kernel counts
// them, one per pair of peaks of a band, over the position and its two neighbours) against the
// highest such window 5 to 300 positions beside it; at least kMinimumVotes and a local score of
// at least `at`. Only the window's peaks of stream frames `from` and after are counted.
bool stands_out(std::span<const std::uint8_t> window_sig, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
                std::int64_t anchor, std::uint64_t from, double at) {
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(window_sig.data(), window_sig.size(), &v) != 0) return false;
    // Cell kNear + e counts the votes for position anchor + e.
    constexpr std::int64_t kRange = table::kNearRange, kNear = kRange + 2;
    std::array<std::uint32_t, 2 * kNear + 1> c{};
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        const NolkAudioPeak p = nolk_audio_signature_peak(&v, i);
        const std::int64_t s = static_cast<std::int64_t>(start + p.frame);
        if (static_cast<std::uint64_t>(s) < from) continue;
        // Reference frames r = s - anchor - e for e within kNear.
        const std::int64_t lo = std::max<std::int64_t>(s - anchor - kNear, 0), hi = s - anchor + kNear;
        if (hi < 0) continue;
        const auto end = std::lower_bound(ref_keys.begin(), ref_keys.end(), peak_key(hi + 1, 0));
        for (auto k = std::lower_bound(ref_keys.begin(), ref_keys.end(), peak_key(lo, 0)); k != end; ++k)
            if (*k % 64 == p.band) ++c[static_cast<std::size_t>(s - anchor - static_cast<std::int64_t>(*k / 64) + kNear)];
    }
    const auto window = [&](std::int64_t e) { return c[e - 1 + kNear] + c[e + kNear] + c[e + 1 + kNear]; };
    const std::uint32_t votes = window(0);
    if (votes < kMinimumVotes) return false;
    std::uint32_t runner_up = 0;
    for (std::int64_t e = table::kNearExcluded; e <= kRange; ++e) runner_up = std::max({runner_up, window(e), window(-e)});
    return local_score(votes, runner_up) >= at;
}

}  // namespace

// ---- segments -----------------------------------------------------------------------------

namespace {
void emit(Segments &t, const Segment &s) { t.out.push_back(s); }
}  // namespace

void close_open(Segments &t) {
    if (!t.open.known) return;
    emit(t, t.open);
    t.decided = t.open.end;
    t.open = {};
}

void emit_gap(Segments &t, std::uint64_t until) {
    if (until > t.decided && until - t.decided >= std::max<std::uint64_t>(t.min_gap, 1)) {
        Segment g;
        g.start = t.decided, g.end = until;
        emit(t, g);
    }
    t.decided = std::max(t.decided, until);
}

void add_window(Segments &t, std::span<const std::uint32_t> ref_frames, const WindowVerdict &w) {
    if (!w.identified) return close_open(t);
    const std::int64_t ref_end = w.anchor + static_cast<std::int64_t>(ref_frames[w.ref]);
    const auto clip = [](std::int64_t v, std::uint64_t lo, std::uint64_t hi) {
        return static_cast<std::uint64_t>(std::clamp<std::int64_t>(v, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)));
    };
    const std::uint64_t end = std::min(clip(ref_end, w.start, w.start + w.frames), std::max(w.heard_to, w.start));
    if (t.open.known && t.open.ref == w.ref && std::llabs(t.open.anchor - w.anchor) <= 1) {
        t.open.end = std::max(t.open.end, end);
        t.open.confidence = std::max(t.open.confidence, w.confidence);
        ++t.open.windows;
        return;
    }
    close_open(t);
    Segment s;
    s.known = true, s.ref = w.ref, s.anchor = w.anchor, s.confidence = w.confidence, s.windows = 1;
    s.start = std::max({t.decided, clip(w.anchor, w.start, w.start + w.frames), w.heard_from});
    s.end = std::max(s.start, end);
    emit_gap(t, s.start);
    t.open = s;
}

void end_segments(Segments &t, std::uint64_t frames) {
    close_open(t);
    emit_gap(t, frames);
}

namespace {

// ---- a whole run ----------------------------------------------------------------------------

const std::vector<std::uint64_t> &keys_of(Timeline &t, std::uint32_t ref) {
    constexpr std::size_t kKeysKept = 16;
    auto it = std::find_if(t.keys.begin(), t.keys.end(), [&](const auto &k) { return k.first == ref; });
    if (it != t.keys.end()) {
        t.keys.splice(t.keys.begin(), t.keys, it);
    } else {
        t.keys.emplace_front(ref, reference_keys(t.builder->references.at(ref)));
        if (t.keys.size() > kKeysKept) t.keys.pop_back();
    }
    return t.keys.begin()->second;
}

struct Ranked {
    std::uint32_t query_peaks = 0;
    bool any = false;
    table::Match best{};  // with its local runner-up
    // The verdict identify gives, and the part of it that chance alone is measured against.
    bool identified() const { return any && accepted(query_peaks, best.votes, best.runner_up, 1); }
    bool by_confidence() const { return any && accepted(query_peaks, best.votes, 1); }
    double confidence() const { return any ? engine::confidence(query_peaks, best.votes) : 0.0; }
};

// Matches the window and feeds its verdict; false with t.status set when the library refused.
bool match_window(Timeline &t, std::uint64_t start, std::uint64_t frames) {
    std::int32_t status;
    // A large catalogue is searched through its candidate index, as nolk_audio_search does, with
    // the open segment's and the candidate's references voted besides: the window's best record
    // is then the full scan's whenever the candidates hold it.
    const ffi::IndexBuilder &b = *t.builder;
    const std::shared_ptr<const search::Index> index =
        !t.exhaustive && b.with_bins() >= kSearchFrom ? ffi::candidate_index(b) : nullptr;
    std::vector<std::uint16_t> bins;
    const std::vector<std::uint8_t> sig = window_signature(t.stream, start, frames, &status, index ? &bins : nullptr);
    if (status != NOLK_AUDIO_OK) return t.status = status, false;
    // Matched as identify matches a query: every record with its local runner-up, judged by the
    // same verdict.
    const std::optional<peaks::Signature> parsed = reference::parse_signature_stream(sig);
    if (!parsed) return t.status = NOLK_AUDIO_FAILED, false;
    Ranked r;
    r.query_peaks = static_cast<std::uint32_t>(parsed->peaks.size());
    std::vector<table::Match> ranked;
    if (index) {
        std::vector<std::uint32_t> also;
        if (t.segments.open.known) also.push_back(t.segments.open.ref);
        if (t.candidate.identified) also.push_back(t.candidate.ref);
        const std::vector<std::uint32_t> voted =
            voted_references(b, search::candidates(*index, parsed->peaks, bins, kCandidates).ids, also);
        ranked = table::match_some(*parsed, b.references, voted, table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local);
    } else {
        ranked = table::match_references(*parsed, b.references, table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local);
    }
    r.any = !ranked.empty();
    if (r.any) r.best = ranked.front();
    // A window whose best record is accepted by its confidence is identified. One accepted by
    // its local score alone goes on with an open segment at its position, and otherwise opens a
    // segment only with the next window (the candidate below): a stream of many windows gives a
    // foreign recording that shares a passage with a catalogue piece (an arrangement of the same
    // tune, its opening bars the same) many tries at the local score, and a shared passage
    // seldom goes on into the next window's fresh peaks.
    const std::int64_t best_anchor = r.any ? static_cast<std::int64_t>(start) + r.best.offset : 0;
    const bool locally = r.identified() && !r.by_confidence();
    const bool on_open = t.segments.open.known && t.segments.open.ref == r.best.id && std::llabs(t.segments.open.anchor - best_anchor) <= 1;
    WindowVerdict w;
    w.start = start, w.frames = frames, w.identified = r.by_confidence() || (locally && on_open), w.confidence = r.confidence();
    w.heard_from = start, w.heard_to = start + frames;
    Segments &segs = t.segments;
    // The window taken as heard at `anchor` in `ref` though not identified on its own: its
    // confidence is that of the peaks heard there.
    const auto heard_at = [&](std::uint32_t ref, std::int64_t anchor) {
        w.identified = true, w.ref = ref, w.anchor = anchor;
        w.confidence = confidence(r.query_peaks, static_cast<std::uint32_t>(heard_count(sig, start, keys_of(t, ref), anchor)));
        std::tie(w.heard_from, w.heard_to) = heard_span(sig, start, keys_of(t, ref), anchor);
    };
    if (!w.identified && segs.open.known) {
        // It goes on with the open segment when far more of its peaks are heard at the
        // position that segment has reached than at positions a little beside it, where only
        // chance puts them (goes_on()).
        if (goes_on(sig, start, keys_of(t, segs.open.ref), segs.open.anchor)) heard_at(segs.open.ref, segs.open.anchor);
    } else if (w.identified) {
        w.ref = r.best.id, w.anchor = static_cast<std::int64_t>(start) + r.best.offset;
        const auto &ref_keys = keys_of(t, w.ref);
        // Music repeats itself (choruses, loops): where the window is heard almost as well at
        // the position the open segment has reached, it goes on from there rather than jump.
        const Segment &open = segs.open;
        if (open.known && open.ref == w.ref && std::llabs(open.anchor - w.anchor) > 1 &&
            (kRepeatShare * double(heard_count(sig, start, ref_keys, w.anchor)) <= double(heard_count(sig, start, ref_keys, open.anchor)) ||
             goes_on(sig, start, ref_keys, open.anchor)))
            w.anchor = open.anchor;
        std::tie(w.heard_from, w.heard_to) = heard_span(sig, start, ref_keys, w.anchor);
    }
    // Outside a segment, a window that is not identified but whose best record stands out
    // (local score kCandidateAt, below the verdict's) is a candidate: when the next window is
    // accepted at the same position in the same reference, or its fresh peaks stand out there
    // (kConfirmAt), both open the segment. Noise raises every reference's
    // votes, so that few noisy windows reach the confidence; their position still stands out.
    // The best record of a window is the most extreme of many, so the next window's hearing is
    // judged on its peaks after the candidate's window alone: chance that lifted the
    // candidate's peaks cannot lift those too.
    WindowVerdict &candidate = t.candidate;
    if (!segs.open.known && candidate.identified) {
        const bool here = r.identified() && r.best.id == candidate.ref && std::llabs(best_anchor - candidate.anchor) <= 1;
        const bool agrees = here || (!w.identified && stands_out(sig, start, keys_of(t, candidate.ref), candidate.anchor,
                                                                 candidate.start + candidate.frames, kConfirmAt));
        if (agrees) {
            add_window(segs, t.builder->frame_counts, candidate);
            if (!w.identified) heard_at(candidate.ref, candidate.anchor);
        }
    }
    candidate = {};
    if (!w.identified && r.any && r.best.votes >= kMinimumVotes && local_score(r.best.votes, r.best.runner_up) >= kCandidateAt) {
        candidate.start = start, candidate.frames = frames, candidate.identified = true, candidate.ref = r.best.id;
        candidate.anchor = best_anchor, candidate.confidence = r.confidence();
        std::tie(candidate.heard_from, candidate.heard_to) = heard_span(sig, start, keys_of(t, candidate.ref), candidate.anchor);
    }
    ++t.windows;
    add_window(segs, t.builder->frame_counts, w);
    return true;
}

// Every full window whose samples have all arrived.
bool match_ready(Timeline &t) {
    for (;;) {
        const std::uint64_t start = window_start(t.plan, t.next_window);
        t.stream.wanted = window_needs(start, t.plan.window);
        if (const std::int32_t st = advance(t.stream); st != NOLK_AUDIO_OK) return t.status = st, false;
        if (!window_ready(t.stream, start, t.plan.window)) return true;
        if (!match_window(t, start, t.plan.window)) return false;
        ++t.next_window;
        trim(t.stream, window_start(t.plan, t.next_window));
    }
}

}  // namespace

std::vector<std::uint64_t> reference_keys(const table::Reference &r) {
    // The two layouts of table.hpp: run or band heads are band | count << 9.
    constexpr std::uint32_t kBandMask = (1u << 9) - 1;
    std::vector<std::uint64_t> keys;
    if (r.words != 0) {
        const std::uint32_t hi = r.data[0];
        const std::uint32_t *rows = r.data.data() + 1 + r.groups;
        for (std::uint32_t j = 0; j < r.groups; ++j) {
            const std::uint32_t band = r.data[1 + j] & kBandMask;
            for (std::uint64_t w = 0; w < 2 * std::uint64_t{r.words}; ++w)
                for (std::uint32_t bits = rows[2 * std::uint64_t{j} * r.words + w]; bits != 0; bits &= bits - 1) {
                    const std::uint64_t i = 32 * w + static_cast<std::uint64_t>(std::countr_zero(bits));
                    keys.push_back(peak_key(static_cast<std::int64_t>(hi - i), band));
                }
        }
    } else {
        const std::uint32_t *frames = r.data.data() + r.groups;
        for (std::uint32_t j = 0; j < r.groups; ++j) {
            const std::uint32_t band = r.data[j] & kBandMask, len = r.data[j] >> 9;
            for (std::uint32_t k = 0; k < len; ++k) keys.push_back(peak_key(frames[k], band));
            frames += len;
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Timeline make_timeline(const NolkAudioIndex *builder, std::uint32_t channels, WindowPlan plan, std::uint64_t min_gap) {
    Timeline t;
    t.handle = builder;
    t.builder = reinterpret_cast<const ffi::IndexBuilder *>(builder);
    t.plan = plan;
    t.segments.min_gap = min_gap;
    t.stream.channels = channels;
    t.stream.chunk_frames = std::max<std::uint64_t>(32, plan.hop);
    return t;
}

void feed(Timeline &t, std::span<const std::uint8_t> bytes) {
    // After a refusal the stream takes nothing more; its end still analyses what came before.
    if (t.status != NOLK_AUDIO_OK) return;
    t.stream.pcm.insert(t.stream.pcm.end(), bytes.begin(), bytes.end());
    match_ready(t);
}

void finish(Timeline &t) {
    PeakStream &s = t.stream;
    const std::size_t partial = s.pcm.size() % frame_bytes(s);
    t.partial_bytes = static_cast<std::uint32_t>(partial);
    s.pcm.erase(s.pcm.end() - static_cast<std::ptrdiff_t>(partial), s.pcm.end());
    s.ended = true;
    if (const std::int32_t st = advance(s); st != NOLK_AUDIO_OK && t.status == NOLK_AUDIO_OK) t.status = st;
    const std::uint64_t frames = stream_frames(s);
    if (s.final_frames == frames)
        for (std::uint64_t &k = t.next_window; window_start(t.plan, k) < frames; ++k) {
            const std::uint64_t start = window_start(t.plan, k);
            if (start * NOLK_AUDIO_HOP < s.base || !match_window(t, start, std::min(t.plan.window, frames - start))) break;
            if (start + t.plan.window >= frames) break;
        }
    end_segments(t.segments, frames);
    t.finished = true;
}

bytes::Buffer take_segments(Timeline &t) {
    const std::vector<Segment> &out = t.segments.out;
    bytes::Buffer b = bytes::allocate(NOLK_AUDIO_SEGMENTS_HEADER_SIZE + NOLK_AUDIO_SEGMENTS_RECORD_SIZE * out.size());
    bytes::Writer w(b.data.get());
    w.be32(NOLK_AUDIO_SEGMENTS_VERSION), w.be32(NOLK_AUDIO_SEGMENTS_HEADER_SIZE), w.be32(NOLK_AUDIO_SEGMENTS_RECORD_SIZE);
    w.be32(static_cast<std::uint32_t>(t.status)), w.be64(t.windows), w.be64(stream_frames(t.stream));
    w.be32(t.partial_bytes), w.be32(static_cast<std::uint32_t>(out.size()));
    for (const Segment &s : out) {
        w.be32(s.known), w.be32(s.known ? s.ref : 0), w.be64(s.start), w.be64(s.end);
        w.be64(static_cast<std::uint64_t>(s.anchor)), w.be64(std::bit_cast<std::uint64_t>(s.confidence)), w.be64(s.windows);
    }
    t.segments.out.clear();
    return b;
}

}  // namespace engine
