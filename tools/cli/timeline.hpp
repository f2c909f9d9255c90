// What plays when: a stream of PCM analysed once, as it arrives, cut into windows that are
// matched against a catalogue, and the windows' verdicts merged into a timeline of segments.
//
// The stream's peaks are final as soon as the 4 frames after them have arrived (a frame's band
// powers depend only on its own samples, a peak only on the frames within 4 of it), so the
// stream is analysed in chunks carrying 4 frames of margin on each side, exactly as the whole
// input would be. A window's signature is then put together from those peaks without analysing
// the window again: its inner frames hold the stream's peaks, and only its first and last 4
// frames, where a separate analysis of the window sees fewer neighbours than the stream does,
// come from analysing 8 frames at each edge. The result is byte for byte the signature of the
// window's own samples, so matching a window is an ordinary exact match.
//
// Memory stays bounded however long the stream runs: the samples and the peaks of the oldest
// window not yet matched, and no more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <list>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"
#include "parallel.hpp"
#include "streams.hpp"
#include "verdict.hpp"

namespace cli {

// ---- the stream's peaks -------------------------------------------------------------------

struct PeakStream {
    std::uint32_t channels = 1;
    std::uint64_t chunk_frames = 128;  // frames analysed at once, beside the two margins
    std::vector<std::uint8_t> pcm;     // 32-bit little-endian sample frames from `base` on
    std::uint64_t base = 0;            // sample frame of pcm[0], a multiple of the hop
    std::uint64_t final_frames = 0;    // analysis frames whose peaks are known
    std::uint64_t wanted = 0;          // known peaks wanted now (the next window's), chunk or not
    std::deque<NolkAudioPeak> peaks;   // the known peaks not yet trimmed, ascending
    bool ended = false;                // no more samples will come
};

inline std::size_t frame_bytes(const PeakStream &s) { return std::size_t{NOLK_AUDIO_SAMPLE_SIZE} * s.channels; }

// Whole sample frames received so far, counted from the stream's start.
inline std::uint64_t received_frames(const PeakStream &s) { return s.base + s.pcm.size() / frame_bytes(s); }

// Analysis frames of the stream so far (all of them once it has ended).
inline std::uint64_t stream_frames(const PeakStream &s) { return analysis_frames(received_frames(s)); }

// The signature stream of the sample frames [from, to) held by the stream, or the library's
// status in *status.
inline std::vector<std::uint8_t> held_signature(const PeakStream &s, std::uint64_t from, std::uint64_t to,
                                                std::int32_t *status) {
    const std::size_t fb = frame_bytes(s);
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    *status = nolk_audio_signature_pcm(nolk_audio_input(s.pcm.data() + (from - s.base) * fb), (to - from) * fb, s.channels, &p, &n);
    std::vector<std::uint8_t> out;
    if (*status == NOLK_AUDIO_OK) out.assign(p, p + n), nolk_audio_free(p, n);
    return out;
}

// The peaks of analysis frames [first, end) (held in the stream), with frames counted from the
// stream's start, that fall in [keep_from, keep_to).
inline std::int32_t analyse_frames(const PeakStream &s, std::uint64_t first, std::uint64_t end, std::uint64_t keep_from,
                                   std::uint64_t keep_to, std::vector<NolkAudioPeak> &out) {
    std::int32_t status;
    const std::vector<std::uint8_t> sig =
        held_signature(s, first * NOLK_AUDIO_HOP, (end - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH, &status);
    if (status != NOLK_AUDIO_OK) return status;
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(sig.data(), sig.size(), &v) != 0) return NOLK_AUDIO_FAILED;
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        NolkAudioPeak peak = nolk_audio_signature_peak(&v, i);
        peak.frame += static_cast<std::uint32_t>(first);
        if (peak.frame >= keep_from && peak.frame < keep_to) out.push_back(peak);
    }
    return NOLK_AUDIO_OK;
}

// Appends received bytes (any split: a partial sample frame waits for the rest).
inline void push(PeakStream &s, std::span<const std::uint8_t> bytes) { s.pcm.insert(s.pcm.end(), bytes.begin(), bytes.end()); }

// Makes the peaks final that can be: every frame with 4 frames after it, in chunks of at least
// chunk_frames, or as soon as `wanted` can be reached; after the stream's end, all of them.
inline std::int32_t advance(PeakStream &s) {
    const std::uint64_t frames = stream_frames(s);
    const std::uint64_t target = s.ended ? frames : (frames > kPeakNeighbourhood ? frames - kPeakNeighbourhood : 0);
    const bool reaches_wanted = s.final_frames < s.wanted && target >= s.wanted;
    if (target <= s.final_frames || (!s.ended && target - s.final_frames < s.chunk_frames && !reaches_wanted))
        return NOLK_AUDIO_OK;
    const std::uint64_t first = s.final_frames >= kPeakNeighbourhood ? s.final_frames - kPeakNeighbourhood : 0;
    const std::uint64_t end = s.ended ? frames : target + kPeakNeighbourhood;
    std::vector<NolkAudioPeak> found;
    if (const std::int32_t st = analyse_frames(s, first, end, s.final_frames, target, found); st != NOLK_AUDIO_OK) return st;
    s.peaks.insert(s.peaks.end(), found.begin(), found.end());
    s.final_frames = target;
    return NOLK_AUDIO_OK;
}

// Forgets the samples and peaks before analysis frame `frame`, but keeps the samples that the
// next chunk's margin needs.
inline void trim(PeakStream &s, std::uint64_t frame) {
    while (!s.peaks.empty() && s.peaks.front().frame < frame) s.peaks.pop_front();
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
inline constexpr std::uint64_t kEdgeFrames = kPeakNeighbourhood, kEdgePiece = 2 * kPeakNeighbourhood;

// The known peaks a window needs: its last 4 frames come from its own samples.
inline std::uint64_t window_needs(std::uint64_t start, std::uint64_t frames) {
    return start + frames - std::min(frames, kEdgeFrames);
}

// Whether the window of `frames` analysis frames from `start` can be put together now: as soon
// as its last sample has arrived.
inline bool window_ready(const PeakStream &s, std::uint64_t start, std::uint64_t frames) {
    return stream_frames(s) >= start + frames && s.final_frames >= window_needs(start, frames) && start * NOLK_AUDIO_HOP >= s.base;
}

// The signature stream of the window: byte for byte what nolk_audio_signature_pcm gives for the
// sample frames [start * hop, (start + frames - 1) * hop + frame length).
inline std::vector<std::uint8_t> window_signature(const PeakStream &s, std::uint64_t start, std::uint64_t frames,
                                                  std::int32_t *status) {
    *status = NOLK_AUDIO_OK;
    if (frames == 0) return signature_stream_of(0, {});
    const std::uint64_t end = start + frames;
    if (frames <= 2 * kEdgePiece)
        return held_signature(s, start * NOLK_AUDIO_HOP, (end - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH, status);
    std::vector<NolkAudioPeak> peaks;
    if ((*status = analyse_frames(s, start, start + kEdgePiece, start, start + kEdgeFrames, peaks)) != NOLK_AUDIO_OK) return {};
    const auto inner = std::lower_bound(s.peaks.begin(), s.peaks.end(), start + kEdgeFrames,
                                        [](const NolkAudioPeak &p, std::uint64_t f) { return p.frame < f; });
    for (auto it = inner; it != s.peaks.end() && it->frame < end - kEdgeFrames; ++it) peaks.push_back(*it);
    if ((*status = analyse_frames(s, end - kEdgePiece, end, end - kEdgeFrames, end, peaks)) != NOLK_AUDIO_OK) return {};
    for (NolkAudioPeak &p : peaks) p.frame -= static_cast<std::uint32_t>(start);
    return signature_stream_of(frames, peaks);
}

// ---- segments -----------------------------------------------------------------------------

// What one window's match said.
struct WindowVerdict {
    std::uint64_t start = 0, frames = 0;  // analysis frames of the stream
    bool identified = false;
    std::size_t ref = 0;        // the best reference (catalogue position), when identified
    std::int64_t anchor = 0;    // the stream frame where that reference's frame 0 falls
    double confidence = 0;
    // Where in the window the reference is heard, when identified (see heard_span); the whole
    // window when not known.
    std::uint64_t heard_from = 0, heard_to = 0;
};

// A reference's peaks as sorted keys, for looking up single peaks.
inline std::uint64_t peak_key(std::int64_t frame, std::uint32_t band) { return static_cast<std::uint64_t>(frame) * 64 + band; }
inline std::vector<std::uint64_t> peak_keys(std::span<const std::uint8_t> signature) {
    NolkAudioSignatureStream v{};
    std::vector<std::uint64_t> keys;
    if (nolk_audio_read_signature_stream(signature.data(), signature.size(), &v) != 0) return keys;
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        const NolkAudioPeak p = nolk_audio_signature_peak(&v, i);
        keys.push_back(peak_key(p.frame, p.band));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A window peak is heard in the reference when the reference has a peak of its band within a
// frame of where the anchor puts it. heard[f] and peaks[f] count them by frame of the window.
struct Heard {
    std::vector<double> heard, peaks;
    std::size_t total_heard = 0, total_peaks = 0;
};
inline Heard heard_peaks(const NolkAudioSignatureStream &v, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
                         std::int64_t anchor) {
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
inline std::size_t heard_count(std::span<const std::uint8_t> window_sig, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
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
inline std::pair<std::uint64_t, std::uint64_t> heard_span(std::span<const std::uint8_t> window_sig, std::uint64_t start,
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

// A stretch of the stream: a catalogue reference, or unknown audio.
struct Segment {
    bool known = false;
    std::size_t ref = 0;
    std::uint64_t start = 0, end = 0;  // analysis frames of the stream, end exclusive
    std::int64_t anchor = 0;
    double confidence = 0;             // the highest of its windows
    std::size_t windows = 0;
};

// Windows in, segments out, each as soon as it is decided. A segment is the run of identified
// windows of one reference whose anchors agree within a frame (its position advancing with the
// stream); it ends where the reference changes, the position jumps or a window is not identified.
// A segment spans its windows, cut to where its reference begins and ends; the stretches between
// segments of at least min_gap frames are unknown segments.
struct Timeline {
    std::uint64_t min_gap = 0;
    std::vector<std::uint64_t> ref_frames;  // each reference's length in analysis frames
    Segment open;  // the segment still growing, when open.known
    std::uint64_t decided = 0;  // the end of the last segment given out
};

template <class Emit>
void close_open(Timeline &t, Emit emit) {
    if (!t.open.known) return;
    emit(t.open);
    t.decided = t.open.end;
    t.open = {};
}

template <class Emit>
void emit_gap(Timeline &t, std::uint64_t until, Emit emit) {
    if (until > t.decided && until - t.decided >= std::max<std::uint64_t>(t.min_gap, 1)) {
        Segment g;
        g.start = t.decided, g.end = until;
        emit(g);
    }
    t.decided = std::max(t.decided, until);
}

template <class Emit>
void feed(Timeline &t, const WindowVerdict &w, Emit emit) {
    if (!w.identified) return close_open(t, emit);
    const std::int64_t ref_end = w.anchor + static_cast<std::int64_t>(t.ref_frames.at(w.ref));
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
    close_open(t, emit);
    Segment s;
    s.known = true, s.ref = w.ref, s.anchor = w.anchor, s.confidence = w.confidence, s.windows = 1;
    s.start = std::max({t.decided, clip(w.anchor, w.start, w.start + w.frames), w.heard_from});
    s.end = std::max(s.start, end);
    emit_gap(t, s.start, emit);
    t.open = s;
}

// The stream has ended after `frames` analysis frames.
template <class Emit>
void finish(Timeline &t, std::uint64_t frames, Emit emit) {
    close_open(t, emit);
    emit_gap(t, frames, emit);
}

// Window k of the stream starts at frame k * hop and holds `window` frames, cut at the stream's
// end; windows after the first one that reaches the end are left out, as they hold nothing new.
struct WindowPlan {
    std::uint64_t window = 1, hop = 1;
};
inline std::uint64_t window_start(const WindowPlan &p, std::uint64_t k) { return k * p.hop; }

// ---- a whole run ----------------------------------------------------------------------------

// The share of the best position's heard peaks at which a window still continues the open
// segment's position (bench/music/timeline.py).
inline constexpr double kRepeatShare = 0.8;
// The confidence at which a window that is not identified may still open a segment with the
// window after it (bench/music/timeline.py).
inline constexpr double kCandidateAt = 2.0;

// Whether a window is heard at `anchor` beyond what chance gives: its heard peaks there against
// those at eight positions beside it (their mean m), at least kMinimumVotes and more than
// m + 5 sqrt(m + 1). The positions beside are not multiples of one another, so that a recording
// that repeats itself at one of them does not lift them all. With `from`, only the window's peaks
// of stream frames `from` and after are counted.
inline constexpr std::int64_t kBeside[] = {-311, -131, -57, -23, 23, 57, 131, 311};
inline bool continued(std::span<const std::uint8_t> window_sig, std::uint64_t start, std::span<const std::uint64_t> ref_keys,
                      std::int64_t anchor, std::uint64_t from = 0) {
    const double h = double(heard_count(window_sig, start, ref_keys, anchor, from));
    if (h < kMinimumVotes) return false;
    double m = 0;
    for (const std::int64_t d : kBeside) m += double(heard_count(window_sig, start, ref_keys, anchor + d, from));
    m /= double(std::size(kBeside));
    return h > m + 5.0 * std::sqrt(m + 1.0);
}

// The references a stream is matched against: the builder, and the stored signature of each of
// its ids (for their lengths, and for where a reference is heard in a window).
struct TimelineRefs {
    const NolkAudioIndex *index = nullptr;
    std::vector<std::span<const std::uint8_t>> signatures;
};

struct TimelineRun {
    std::size_t windows = 0;
    std::uint64_t frames = 0;  // analysis frames of the whole stream
    std::size_t segments = 0;  // of references
    std::uint64_t known_frames = 0, unknown_frames = 0;
    double match_seconds = 0;
    std::string error;         // why the stream stopped early, when it did
};

// Runs a stream through the windows: next(block, error) fills the emptied `block` with the next PCM bytes
// (any amount, any split) and returns false once no more will come, with `error` set when the
// input broke off. Segments go to emit as soon as they are decided; what arrived before an
// error is analysed to its end and its segments given too.
template <class Next, class Emit>
TimelineRun run_timeline(const TimelineRefs &refs, std::uint32_t channels, const WindowPlan &plan, std::uint64_t min_gap,
                         Next next, Emit emit_segment) {
    TimelineRun run;
    const auto emit = [&](const Segment &s) {
        if (s.known)
            ++run.segments, run.known_frames += s.end - s.start;
        else
            run.unknown_frames += s.end - s.start;
        emit_segment(s);
    };
    Timeline timeline;
    timeline.min_gap = min_gap;
    for (const auto &sig : refs.signatures) {
        NolkAudioSignatureStream v{};
        timeline.ref_frames.push_back(nolk_audio_read_signature_stream(sig.data(), sig.size(), &v) == 0 ? v.frame_count : 0);
    }
    // The peak keys of the references looked at lately, the latest first: a few at a time (the
    // open segment's, the candidate's, a window's best), so that a long stream does not end up
    // holding the keys of every reference that was ever a window's best.
    constexpr std::size_t kKeysKept = 16;
    std::list<std::pair<std::size_t, std::vector<std::uint64_t>>> keys;
    PeakStream stream;
    stream.channels = channels;
    stream.chunk_frames = std::max<std::uint64_t>(32, plan.hop);
    std::uint64_t k = 0;  // the next window
    WindowVerdict candidate;  // the last window, when it may open a segment with the next
    const auto refused = [](std::int32_t st) { return "the library refused the audio (status " + std::to_string(st) + ")"; };
    const auto keys_of = [&](std::size_t ref) -> const std::vector<std::uint64_t> & {
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto &k) { return k.first == ref; });
        if (it != keys.end()) {
            keys.splice(keys.begin(), keys, it);
        } else {
            keys.emplace_front(ref, peak_keys(refs.signatures.at(ref)));
            if (keys.size() > kKeysKept) keys.pop_back();
        }
        it = keys.begin();
        return it->second;
    };

    const auto match_window = [&](std::uint64_t start, std::uint64_t frames) -> bool {
        std::int32_t status;
        const std::vector<std::uint8_t> sig = window_signature(stream, start, frames, &status);
        if (status != NOLK_AUDIO_OK) return run.error = refused(status), false;
        const auto t0 = std::chrono::steady_clock::now();
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        status = nolk_audio_match_signature(refs.index, nolk_audio_input(sig.data()), sig.size(), &p, &n);
        run.match_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (status != NOLK_AUDIO_OK) return run.error = refused(status), false;
        const Output m(p, n);
        const MatchResult r = match_result(m);
        WindowVerdict w;
        w.start = start, w.frames = frames, w.identified = identified(r), w.confidence = confidence(r);
        w.heard_from = start, w.heard_to = start + frames;
        // The window taken as heard at `anchor` in `ref` though not identified on its own: its
        // confidence is that of the peaks heard there.
        const auto heard_at = [&](std::size_t ref, std::int64_t anchor) {
            w.identified = true, w.ref = ref, w.anchor = anchor;
            w.confidence = record_confidence(r.query_peaks, static_cast<std::uint32_t>(heard_count(sig, start, keys_of(ref), anchor)));
            std::tie(w.heard_from, w.heard_to) = heard_span(sig, start, keys_of(ref), anchor);
        };
        if (!w.identified && timeline.open.known) {
            // It goes on with the open segment when far more of its peaks are heard at the
            // position that segment has reached than at positions a little beside it, where only
            // chance puts them (continued()).
            if (continued(sig, start, keys_of(timeline.open.ref), timeline.open.anchor)) heard_at(timeline.open.ref, timeline.open.anchor);
        } else if (w.identified) {
            w.ref = r.matches[0].id, w.anchor = static_cast<std::int64_t>(start) + r.matches[0].offset;
            const auto &ref_keys = keys_of(w.ref);
            // Music repeats itself (choruses, loops): where the window is heard almost as well at
            // the position the open segment has reached, it goes on from there rather than jump.
            const Segment &open = timeline.open;
            if (open.known && open.ref == w.ref && std::llabs(open.anchor - w.anchor) > 1 &&
                (kRepeatShare * double(heard_count(sig, start, ref_keys, w.anchor)) <= double(heard_count(sig, start, ref_keys, open.anchor)) ||
                 continued(sig, start, ref_keys, open.anchor)))
                w.anchor = open.anchor;
            std::tie(w.heard_from, w.heard_to) = heard_span(sig, start, ref_keys, w.anchor);
        }
        // Outside a segment, a window that is not identified but whose best record stands out
        // (kCandidateAt, or heard at its position far above the positions beside it) is a
        // candidate: when the next window is heard at the same position in the same reference,
        // both open the segment, since chance seldom agrees with itself. Noise raises every
        // reference's votes, so that few noisy windows reach the verdict; their position still
        // stands out. The best record of a window is the most extreme of many, so the next
        // window's agreement is judged on its peaks after the candidate's window alone: chance
        // that lifted the candidate's peaks cannot lift those too.
        if (!timeline.open.known && candidate.identified) {
            const bool agrees = w.identified ? w.ref == candidate.ref && std::llabs(w.anchor - candidate.anchor) <= 1
                                             : continued(sig, start, keys_of(candidate.ref), candidate.anchor,
                                                         candidate.start + candidate.frames);
            if (agrees) {
                feed(timeline, candidate, emit);
                if (!w.identified) heard_at(candidate.ref, candidate.anchor);
            }
        }
        candidate = {};
        if (!w.identified && !r.matches.empty() && r.matches[0].votes >= kMinimumVotes &&
            (confidence(r) >= kCandidateAt ||
             continued(sig, start, keys_of(r.matches[0].id), static_cast<std::int64_t>(start) + r.matches[0].offset))) {
            candidate.start = start, candidate.frames = frames, candidate.identified = true, candidate.ref = r.matches[0].id;
            candidate.anchor = static_cast<std::int64_t>(start) + r.matches[0].offset, candidate.confidence = confidence(r);
            std::tie(candidate.heard_from, candidate.heard_to) = heard_span(sig, start, keys_of(candidate.ref), candidate.anchor);
        }
        ++run.windows;
        feed(timeline, w, emit);
        return true;
    };
    // Every full window whose samples have all arrived.
    const auto match_ready = [&]() -> bool {
        for (;;) {
            stream.wanted = window_needs(window_start(plan, k), plan.window);
            if (const std::int32_t st = advance(stream); st != NOLK_AUDIO_OK) return run.error = refused(st), false;
            if (!window_ready(stream, window_start(plan, k), plan.window)) return true;
            if (!match_window(window_start(plan, k), plan.window)) return false;
            ++k;
            trim(stream, window_start(plan, k));
        }
    };

    std::vector<std::uint8_t> block;
    for (bool more = true; more && run.error.empty();) {
        block.clear();
        more = next(block, run.error);
        push(stream, block);
        if (!match_ready()) break;
    }
    // The stream's end: a partial sample frame is reported, the frames before it analysed.
    const std::size_t partial = stream.pcm.size() % frame_bytes(stream);
    if (run.error.empty() && partial) run.error = std::to_string(partial) + " bytes after the last whole sample frame";
    stream.pcm.erase(stream.pcm.end() - static_cast<std::ptrdiff_t>(partial), stream.pcm.end());
    stream.ended = true;
    if (const std::int32_t st = advance(stream); st != NOLK_AUDIO_OK && run.error.empty()) run.error = refused(st);
    run.frames = stream_frames(stream);
    if (stream.final_frames == run.frames)
        for (; window_start(plan, k) < run.frames; ++k) {
            const std::uint64_t start = window_start(plan, k);
            if (start * NOLK_AUDIO_HOP < stream.base || !match_window(start, std::min(plan.window, run.frames - start))) break;
            if (start + plan.window >= run.frames) break;
        }
    finish(timeline, run.frames, emit);
    return run;
}

}  // namespace cli
