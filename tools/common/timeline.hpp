// What plays when in a stream of PCM: the engine's timeline (nolk_audio_engine.h) fed block by
// block as the blocks arrive, its segments passed on as soon as it decides them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "common.hpp"
#include "nolk_audio_streams.h"
#include "streams.hpp"

namespace cli {

// A timeline's settings in seconds, with the defaults `monitor` and the server's timeline share.
struct TimelineSeconds {
    double window = 10, hop = 5;  // seconds
    double min_gap = 5;           // shortest unknown stretch reported, in seconds
};

// Window k of the stream starts at analysis frame k * hop and holds `window` frames.
struct WindowPlan {
    std::uint64_t window = 1, hop = 1;
};

// A stretch of the stream: a catalogue reference (its builder id), or unknown audio.
struct Segment {
    bool known = false;
    std::size_t ref = 0;
    std::uint64_t start = 0, end = 0;  // analysis frames of the stream, end exclusive
    std::int64_t anchor = 0;           // the stream frame where the reference's frame 0 falls
    double confidence = 0;             // the highest of its windows
    std::size_t windows = 0;
};

struct TimelineRun {
    std::size_t windows = 0;
    std::uint64_t frames = 0;  // analysis frames of the whole stream
    std::size_t segments = 0;  // of references
    std::uint64_t known_frames = 0, unknown_frames = 0;
    double match_seconds = 0;  // in the engine (analysis and matching)
    std::string error;         // why the stream stopped early, when it did
};

struct TimelineDeleter {
    void operator()(NolkAudioTimeline *t) const { nolk_audio_timeline_free(t); }
};

// Runs a stream through the timeline over `index` (its windows searched through the candidate
// index of a large catalogue, or with `exhaustive` voted against every reference): next(block,
// error) fills the emptied `block`
// with the next PCM bytes (any amount, any split) and returns false once no more will come, with
// `error` set when the input broke off. Segments go to emit as soon as they are decided; what
// arrived before an error is analysed to its end and its segments given too.
template <class Next, class Emit>
TimelineRun run_timeline(const NolkAudioIndex *index, std::uint32_t channels, const WindowPlan &plan, std::uint64_t min_gap,
                         bool exhaustive, Next next, Emit emit_segment) {
    TimelineRun run;
    NolkAudioTimeline *handle = nullptr;
    if (const std::int32_t st = nolk_audio_timeline_new(index, channels, plan.window, plan.hop, min_gap, &handle); st != NOLK_AUDIO_OK)
        return run.error = refused(st), run;
    const std::unique_ptr<NolkAudioTimeline, TimelineDeleter> timeline(handle);
    if (const std::int32_t st = nolk_audio_timeline_search(handle, exhaustive ? NOLK_AUDIO_SEARCH_EXHAUSTIVE : 0u); st != NOLK_AUDIO_OK)
        return run.error = refused(st), run;
    // The segments of one answer of the engine; its status and counts.
    NolkAudioSegmentStream last{};
    const auto take_answer = [&](auto call) {
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t st;
        const Output out = take(&st, call);
        run.match_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != NOLK_AUDIO_OK || nolk_audio_read_segment_stream(out.data(), out.size(), &last) != 0) {
            if (run.error.empty()) run.error = refused(st == NOLK_AUDIO_OK ? NOLK_AUDIO_FAILED : st);
            return false;
        }
        run.windows = static_cast<std::size_t>(last.windows), run.frames = last.frames;
        for (std::uint32_t i = 0; i < last.segment_count; ++i) {
            const NolkAudioSegment g = nolk_audio_segment(&last, i);
            const Segment s{g.known != 0, g.id, g.start, g.end, g.anchor, g.confidence, static_cast<std::size_t>(g.windows)};
            if (s.known)
                ++run.segments, run.known_frames += s.end - s.start;
            else
                run.unknown_frames += s.end - s.start;
            emit_segment(s);
        }
        return true;
    };
    std::vector<std::uint8_t> block;
    for (bool more = true; more && run.error.empty();) {
        block.clear();
        more = next(block, run.error);
        if (!take_answer([&](auto p, auto n) { return nolk_audio_timeline_feed(timeline.get(), input(block), block.size(), p, n); }))
            break;
        if (last.status != NOLK_AUDIO_OK) break;
    }
    const bool stopped = last.status != NOLK_AUDIO_OK;
    if (!take_answer([&](auto p, auto n) { return nolk_audio_timeline_finish(timeline.get(), p, n); })) return run;
    // The stream's end: a partial sample frame is reported, the frames before it analysed.
    if (run.error.empty() && stopped) run.error = refused(last.status);
    if (run.error.empty() && last.partial_bytes)
        run.error = std::to_string(last.partial_bytes) + " bytes after the last whole sample frame";
    if (run.error.empty() && last.status != NOLK_AUDIO_OK) run.error = refused(last.status);
    return run;
}

inline double frame_seconds(std::uint64_t frames) { return double(frames) * kSecondsPerFrame; }

// Windows and hops in seconds as analysis frames (at least one).
inline WindowPlan window_plan(double window, double hop) {
    return {std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(window / kSecondsPerFrame))),
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(hop / kSecondsPerFrame)))};
}
inline std::uint64_t gap_frames(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds / kSecondsPerFrame)); }

// Where in its reference a segment starts, in seconds.
inline double segment_position(const Segment &s) {
    return (static_cast<double>(s.start) - static_cast<double>(s.anchor)) * kSecondsPerFrame;
}

}  // namespace cli
