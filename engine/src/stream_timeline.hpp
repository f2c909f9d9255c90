// What plays when: a stream of PCM analysed once, as it arrives, cut into windows that are
// matched against a builder, and the windows' verdicts merged into a timeline of segments.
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

#include <cstdint>
#include <deque>
#include <list>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "ffi.hpp"
#include "nolk_audio.h"
#include "nolk_audio_streams.h"

namespace engine {

// Frames a peak looks at on each side: the margin a chunk carries.
inline constexpr std::uint64_t kPeakNeighbourhood = 4;

// ---- the stream's peaks -------------------------------------------------------------------

struct PeakStream {
    std::uint32_t channels = 1;
    std::uint64_t chunk_frames = 128;  // frames analysed at once, beside the two margins
    std::vector<std::uint8_t> pcm;     // 32-bit little-endian sample frames from `base` on
    std::uint64_t base = 0;            // sample frame of pcm[0], a multiple of the hop
    std::uint64_t final_frames = 0;    // analysis frames whose peaks are known
    std::uint64_t wanted = 0;          // known peaks wanted now (the next window's), chunk or not
    std::deque<NolkAudioPeak> peaks;   // the known peaks not yet trimmed, ascending
    std::deque<std::uint16_t> bins;    // their bins, one per peak
    bool ended = false;                // no more samples will come
};

// Analysis frames of `sample_frames` sample frames.
std::uint64_t analysis_frames(std::uint64_t sample_frames);

// The signature stream of `frames` analysis frames holding `peaks` (ascending by frame, then
// band), with the band mask the library gives them.
std::vector<std::uint8_t> signature_stream_of(std::uint64_t frames, std::span<const NolkAudioPeak> peaks);

// Analysis frames of the stream so far (all of them once it has ended).
std::uint64_t stream_frames(const PeakStream &s);

// Makes the peaks final that can be: every frame with 4 frames after it, in chunks of at least
// chunk_frames, or as soon as `wanted` can be reached; after the stream's end, all of them.
std::int32_t advance(PeakStream &s);

// Forgets the samples and peaks before analysis frame `frame`, but keeps the samples that the
// next chunk's margin needs.
void trim(PeakStream &s, std::uint64_t frame);

// ---- windows ------------------------------------------------------------------------------

// The known peaks a window needs: its last 4 frames come from its own samples.
std::uint64_t window_needs(std::uint64_t start, std::uint64_t frames);

// Whether the window of `frames` analysis frames from `start` can be put together now: as soon
// as its last sample has arrived.
bool window_ready(const PeakStream &s, std::uint64_t start, std::uint64_t frames);

// The signature stream of the window: byte for byte what nolk_audio_signature_pcm gives for the
// sample frames [start * hop, (start + frames - 1) * hop + frame length).
// With `bins`, the bins of its peaks (as nolk_audio_fine_signature_pcm gives them) too.
std::vector<std::uint8_t> window_signature(const PeakStream &s, std::uint64_t start, std::uint64_t frames, std::int32_t *status,
                                           std::vector<std::uint16_t> *bins = nullptr);

// ---- segments -----------------------------------------------------------------------------

// What one window's match said.
struct WindowVerdict {
    std::uint64_t start = 0, frames = 0;  // analysis frames of the stream
    bool identified = false;
    std::uint32_t ref = 0;      // the best reference (builder id), when identified
    std::int64_t anchor = 0;    // the stream frame where that reference's frame 0 falls
    double confidence = 0;
    // Where in the window the reference is heard, when identified (see heard_span); the whole
    // window when not known.
    std::uint64_t heard_from = 0, heard_to = 0;
};

// A stretch of the stream: a reference, or unknown audio.
struct Segment {
    bool known = false;
    std::uint32_t ref = 0;
    std::uint64_t start = 0, end = 0;  // analysis frames of the stream, end exclusive
    std::int64_t anchor = 0;
    double confidence = 0;             // the highest of its windows
    std::uint64_t windows = 0;
};

// Windows in, segments out, each as soon as it is decided. A segment is the run of identified
// windows of one reference whose anchors agree within a frame (its position advancing with the
// stream); it ends where the reference changes, the position jumps or a window is not identified.
// A segment spans its windows, cut to where its reference begins and ends; the stretches between
// segments of at least min_gap frames are unknown segments.
struct Segments {
    std::uint64_t min_gap = 0;
    Segment open;               // the segment still growing, when open.known
    std::uint64_t decided = 0;  // the end of the last segment given out
    std::vector<Segment> out;   // decided, not yet handed out
};

// Window k of the stream starts at frame k * hop and holds `window` frames, cut at the stream's
// end; windows after the first one that reaches the end are left out, as they hold nothing new.
struct WindowPlan {
    std::uint64_t window = 1, hop = 1;
};
inline std::uint64_t window_start(const WindowPlan &p, std::uint64_t k) { return k * p.hop; }

// One window's verdict into the segments (ref_frames: each reference's length in analysis
// frames); the stream's end after `frames` analysis frames.
void add_window(Segments &t, std::span<const std::uint32_t> ref_frames, const WindowVerdict &w);
void end_segments(Segments &t, std::uint64_t frames);

// The object behind a timeline handle (NolkAudioTimeline *).
struct Timeline {
    const NolkAudioIndex *handle = nullptr;
    const ffi::IndexBuilder *builder = nullptr;
    WindowPlan plan;
    PeakStream stream;
    Segments segments;
    // The peak keys of the references looked at lately, the latest first: a few at a time (the
    // open segment's, the candidate's, a window's best), so that a long stream does not end up
    // holding the keys of every reference that was ever a window's best.
    std::list<std::pair<std::uint32_t, std::vector<std::uint64_t>>> keys;
    std::uint64_t next_window = 0;
    bool exhaustive = false;  // every window votes every reference (NOLK_AUDIO_SEARCH_EXHAUSTIVE)
    WindowVerdict candidate;  // the last window, when it may open a segment with the next
    std::uint64_t windows = 0;
    std::int32_t status = NOLK_AUDIO_OK;  // where the analysis stopped, when it did
    std::uint32_t partial_bytes = 0;
    bool finished = false;
};

Timeline make_timeline(const NolkAudioIndex *builder, std::uint32_t channels, WindowPlan plan, std::uint64_t min_gap);

// The next bytes of the stream; the segments decided go to t.segments.out.
void feed(Timeline &t, std::span<const std::uint8_t> bytes);

// The stream's end: what is left analysed, the last segments decided.
void finish(Timeline &t);

// The segment stream of the segments decided so far, which leave t.segments.out.
bytes::Buffer take_segments(Timeline &t);

// A reference's peaks as sorted keys frame * 64 + band, read back from its layout.
std::vector<std::uint64_t> reference_keys(const table::Reference &r);

}  // namespace engine
