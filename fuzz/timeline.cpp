// The timeline on arbitrary streams: byte 0 the channel count (1 or 2), bytes 1 to 3 the window,
// hop and minimum gap in analysis frames, byte 4 the seed of the piece sizes, the rest PCM fed
// in pieces. Every answer reads; the segments are in order, never overlap, end by the stream's
// end and name references the builder holds; pieces of any size give the segments the whole
// stream gives at once.
#include <random>

#include "checks.hpp"
#include "nolk_audio_engine.h"

namespace {

// Three one-second mono references from seeds 40 to 42 get builder ids 0 to 2, which is why a
// known segment's id must be below 3.
const NolkAudioIndex *catalogue() {
    static NolkAudioIndex *b = [] {
        NolkAudioIndex *x = nolk_audio_index_new();
        for (std::uint64_t r = 0; r < 3; ++r) {
            const fuzz::Bytes pcm = fuzz::call([&](auto p, auto n) { return nolk_audio_voices_pcm(40 + r, NOLK_AUDIO_SAMPLE_RATE, p, n); }).bytes;
            fuzz::require(nolk_audio_index_add(x, pcm.data(), pcm.size(), 1) == 0, "reference added");
        }
        return x;
    }();
    return b;
}

// The segments gathered over every block of one run, with the counters of the latest stream, so
// ordering is checked across block boundaries.
struct Seen {
    std::vector<NolkAudioSegment> segments;
    std::uint64_t frames = 0, windows = 0;
    std::uint32_t partial = 0;
};

void take(const fuzz::Out &o, Seen &seen) {
    using fuzz::require;
    require(o.status == 0, "the timeline takes a block");
    NolkAudioSegmentStream v{};
    require(nolk_audio_read_segment_stream(o.bytes.data(), o.bytes.size(), &v) == 0, "segment stream length agrees with its count");
    // Each block's stream reports running totals, so they may never drop below the previous
    // block's.
    require(v.windows >= seen.windows && v.frames >= seen.frames, "windows and frames only grow");
    seen.windows = v.windows, seen.frames = v.frames, seen.partial = v.partial_bytes;
    for (std::uint32_t i = 0; i < v.segment_count; ++i) {
        const NolkAudioSegment s = nolk_audio_segment(&v, i);
        require(s.start < s.end, "a segment is not empty");
        require(seen.segments.empty() || seen.segments.back().end <= s.start, "segments in order, not overlapping");
        // A known segment names one of the three references and rests on at least one window;
        // unknown audio has id 0 and no windows.
        require(s.known ? s.id < 3 && s.windows >= 1 : s.id == 0 && s.windows == 0, "a reference's segment names it");
        seen.segments.push_back(s);
    }
}

// Seed 0 feeds the whole stream in one call; any other seed feeds random pieces of 1 to 5000
// bytes.
Seen run(const std::uint8_t *pcm, std::size_t size, std::uint32_t channels, std::uint64_t window, std::uint64_t hop,
         std::uint64_t gap, std::uint32_t seed) {
    NolkAudioTimeline *t = nullptr;
    fuzz::require(nolk_audio_timeline_new(catalogue(), channels, window, hop, gap, &t) == 0, "a timeline");
    Seen seen;
    std::mt19937 rng(seed);
    // The `at == 0` term gives an empty stream one feed of 0 bytes, and the n == 0 break then ends
    // the loop.
    for (std::size_t at = 0; at < size || at == 0;) {
        // A piece is capped at the bytes left. For example, 300 bytes left and a draw of 4000
        // gives a final piece of 300.
        const std::size_t n = seed == 0 ? size : std::min<std::size_t>(size - at, 1 + rng() % 5000);
        take(fuzz::call([&](auto p, auto len) { return nolk_audio_timeline_feed(t, nolk_audio_input(pcm + at), n, p, len); }), seen);
        at += n;
        if (n == 0) break;
    }
    take(fuzz::call([&](auto p, auto len) { return nolk_audio_timeline_finish(t, p, len); }), seen);
    nolk_audio_timeline_free(t);
    fuzz::require(seen.segments.empty() || seen.segments.back().end <= seen.frames, "segments end by the stream's end");
    // A sample frame is 4 * channels bytes, so 13 bytes in 2 channels leave 13 % 8 = 5 partial
    // bytes.
    fuzz::require(seen.partial == size % (4 * channels), "the partial sample frame is counted");
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 5) return 0;
    const std::uint32_t channels = 1 + data[0] % 2;
    // The window is 1 to 64 frames, the hop is 1 to the window, and the gap is 0 to 31. For
    // example, bytes 10 and 20 give window 11 and hop 1 + 20 % 11 = 10.
    const std::uint64_t window = 1 + data[1] % 64, hop = 1 + data[2] % window, gap = data[3] % 32;
    const Seen whole = run(data + 5, size - 5, channels, window, hop, gap, 0);
    // 1 + data[4] is 1 to 256, so the second run always feeds in pieces.
    const Seen pieces = run(data + 5, size - 5, channels, window, hop, gap, 1 + data[4]);
    require(whole.segments.size() == pieces.segments.size() && whole.windows == pieces.windows, "pieces give the same timeline");
    for (std::size_t i = 0; i < whole.segments.size(); ++i) {
        const NolkAudioSegment &a = whole.segments[i], &b = pieces.segments[i];
        require(a.known == b.known && a.id == b.id && a.start == b.start && a.end == b.end && a.anchor == b.anchor &&
                    a.confidence == b.confidence && a.windows == b.windows,
                "pieces give the same segments");
    }
    return 0;
}
