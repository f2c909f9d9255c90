// The engine's timeline: its stream analysis against the library's single call, byte for byte
// (the stream's peaks fed in pieces of any size, and every window put together from them against
// the signature of the window's own samples); then its merging rules on a table of window
// verdicts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streams.hpp"
#include "support.hpp"
#include "stream_timeline.hpp"
#include "table.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Received bytes onto the stream, as the timeline's feed puts them.
void push(engine::PeakStream &s, std::span<const std::uint8_t> bytes) { s.pcm.insert(s.pcm.end(), bytes.begin(), bytes.end()); }

Bytes signature(std::span<const std::uint8_t> pcm, std::uint32_t channels) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_signature_pcm(nolk_audio_input(pcm.data()), pcm.size(), channels, &p, &n), NOLK_AUDIO_OK);
    Bytes out(p, p + n);
    nolk_audio_free(p, n);
    return out;
}

struct Source {
    const char *name;
    Bytes pcm;
    std::uint32_t channels;
};

std::vector<Source> sources() {
    const std::size_t n = 400 * NOLK_AUDIO_HOP + 1234;  // 398 analysis frames and a bit
    const std::vector<std::int32_t> voices = cli::voices_samples(21, n);
    std::vector<std::int32_t> stereo = support::noise(2 * n, 1 << 27, 3);
    for (std::size_t i = 0; i < n; ++i) stereo[2 * i] = voices[i];
    std::vector<std::int32_t> gappy = voices;  // silence in the middle: frames without peaks
    std::fill(gappy.begin() + 100 * NOLK_AUDIO_HOP, gappy.begin() + 160 * NOLK_AUDIO_HOP, 0);
    return {{"voices", cli::pcm_bytes(voices), 1}, {"stereo", cli::pcm_bytes(stereo), 2}, {"silence inside", cli::pcm_bytes(gappy), 1}};
}

// Feeds the source in random pieces, as a pipe delivers it; `each` runs after every piece.
template <class Each>
void feed_in_pieces(engine::PeakStream &s, const Source &src, std::uint64_t seed, std::size_t largest, Each each) {
    std::mt19937_64 rng(seed);
    for (std::size_t at = 0; at < src.pcm.size();) {
        const std::size_t n = std::min<std::size_t>(src.pcm.size() - at, 1 + rng() % largest);
        push(s, std::span(src.pcm).subspan(at, n));
        at += n;
        ASSERT_EQ(engine::advance(s), NOLK_AUDIO_OK);
        each();
    }
    s.ended = true;
    ASSERT_EQ(engine::advance(s), NOLK_AUDIO_OK);
    each();
}

TEST(Timeline, StreamPeaksEqualTheWholeInputInAnyPieces) {
    for (const Source &src : sources())
        for (std::uint64_t chunk : {1u, 7u, 128u})
            for (std::size_t largest : {std::size_t{3}, std::size_t{5000}, std::size_t{1} << 20}) {
                if (largest == 3 && chunk != 7) continue;  // byte by byte is slow; once is enough
                const std::span<const std::uint8_t> pcm =
                    largest == 3 ? std::span(src.pcm).first(40 * NOLK_AUDIO_HOP * 4 * src.channels) : std::span(src.pcm);
                const Source part{src.name, Bytes(pcm.begin(), pcm.end()), src.channels};
                engine::PeakStream s;
                s.channels = src.channels, s.chunk_frames = chunk;
                feed_in_pieces(s, part, chunk + largest, largest, [] {});
                const Bytes expect = signature(part.pcm, src.channels);
                const std::vector<NolkAudioPeak> got(s.peaks.begin(), s.peaks.end());
                EXPECT_EQ(engine::signature_stream_of(engine::stream_frames(s), got), expect)
                    << src.name << ", chunks of " << chunk << ", pieces up to " << largest;
            }
}

// Every window the monitor would match, put together from the stream while it arrives and the
// stream trimmed behind it, equals the signature of the window's samples; windows of every
// length, edges included, and the short windows at the stream's end.
TEST(Timeline, WindowsEqualTheSignatureOfTheirSamples) {
    std::size_t compared = 0, with_peaks = 0;
    for (const Source &src : sources())
        for (const auto &[window, hop] : {std::pair{1, 1}, {9, 4}, {16, 16}, {17, 5}, {18, 18}, {108, 54}, {215, 107}}) {
            engine::PeakStream s;
            s.channels = src.channels, s.chunk_frames = std::max(32, hop);
            const engine::WindowPlan plan{std::uint64_t(window), std::uint64_t(hop)};
            std::uint64_t next = 0;
            const auto check = [&](std::uint64_t start, std::uint64_t frames) {
                std::int32_t status;
                const Bytes got = engine::window_signature(s, start, frames, &status);
                ASSERT_EQ(status, NOLK_AUDIO_OK);
                const std::size_t fb = 4 * src.channels;
                const Bytes expect = signature(std::span(src.pcm).subspan(start * NOLK_AUDIO_HOP * fb,
                                                                            ((frames - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH) * fb),
                                               src.channels);
                EXPECT_EQ(got, expect) << src.name << ": window of " << frames << " frames from " << start;
                ++compared, with_peaks += expect.size() > NOLK_AUDIO_SIGNATURE_HEADER_SIZE;
            };
            feed_in_pieces(s, src, window, 70000, [&] {
                if (s.ended) return;
                for (;;) {
                    s.wanted = engine::window_needs(engine::window_start(plan, next), plan.window);
                    ASSERT_EQ(engine::advance(s), NOLK_AUDIO_OK);
                    if (!engine::window_ready(s, engine::window_start(plan, next), plan.window)) break;
                    check(engine::window_start(plan, next), plan.window);
                    ++next;
                    engine::trim(s, engine::window_start(plan, next));
                }
            });
            const std::uint64_t frames = engine::stream_frames(s);
            for (; engine::window_start(plan, next) < frames; ++next) {
                const std::uint64_t start = engine::window_start(plan, next);
                check(start, std::min(plan.window, frames - start));
                if (start + plan.window >= frames) break;
            }
            EXPECT_GE(engine::window_start(plan, next) + plan.window, frames) << "the stream's end was covered";
        }
    EXPECT_GT(with_peaks, compared / 2);
}

// However long the stream, the monitor holds about one window of samples and of peaks.
TEST(Timeline, MemoryStaysBoundedOverALongStream) {
    const std::vector<std::int32_t> minute = support::noise(60 * NOLK_AUDIO_SAMPLE_RATE, 1 << 28, 5);
    const Bytes piece = cli::pcm_bytes(minute);
    engine::PeakStream s;
    s.chunk_frames = 108;
    const engine::WindowPlan plan{215, 108};
    std::uint64_t next = 0;
    std::size_t most_pcm = 0, most_capacity = 0, most_peaks[2] = {0, 0};  // the peaks held in the first and the last ten minutes
    for (int m = 0; m < 20; ++m)  // 20 minutes, in one-second pieces
        for (std::size_t at = 0; at < piece.size(); at += 4 * NOLK_AUDIO_SAMPLE_RATE) {
            push(s, std::span(piece).subspan(at, 4 * NOLK_AUDIO_SAMPLE_RATE));
            ASSERT_EQ(engine::advance(s), NOLK_AUDIO_OK);
            while (engine::window_ready(s, engine::window_start(plan, next), plan.window)) {
                ++next;
                engine::trim(s, engine::window_start(plan, next));
            }
            most_pcm = std::max(most_pcm, s.pcm.size());
            most_capacity = std::max(most_capacity, s.pcm.capacity());
            most_peaks[m / 10] = std::max(most_peaks[m / 10], s.peaks.size());
        }
    EXPECT_GT(next, 20u * 60 * 21 / 108 - 3);  // every window of the 20 minutes was ready in time
    // A window, a chunk, the margins and a piece of samples: well under 16 s of mono.
    EXPECT_LE(most_pcm, 4u * 16 * NOLK_AUDIO_SAMPLE_RATE);
    EXPECT_LE(most_capacity, 2 * 4u * 16 * NOLK_AUDIO_SAMPLE_RATE);
    EXPECT_GT(most_peaks[0], 0u);
    EXPECT_LE(most_peaks[1], most_peaks[0] + most_peaks[0] / 4) << "the peaks held grow with the stream";
}

// The timeline reads each reference's peaks back from the builder's layout: the bitset form of a
// dense reference and the frame lists of a sparse or wide one give the peaks the signature has.
TEST(Timeline, ReferencePeaksReadBackFromEitherLayout) {
    const auto keys_of = [](const peaks::Signature &s) {
        std::vector<std::uint64_t> k;
        for (const peaks::Peak &p : s.peaks) k.push_back(std::uint64_t{p.frame} * 64 + p.band);
        return k;
    };
    struct Case {
        const char *name;
        peaks::Signature sig;
        bool bitsets;
    };
    std::vector<Case> cases;
    cases.push_back({"voices", *peaks::signature(cli::voices_samples(5, 30 * NOLK_AUDIO_SAMPLE_RATE), 1), true});
    cases.push_back({"noise", *peaks::signature(support::noise(20 * NOLK_AUDIO_SAMPLE_RATE, 1 << 28, 8), 1), true});
    cases.push_back({"sparse", peaks::Signature{{{0, 3}, {0, 58}, {700, 0}, {5000, 12}, {5000, 13}}, 5001}, false});
    cases.push_back({"far frames", peaks::Signature{{{0, 3}, {4294967290u, 0}, {4294967294u, 58}}, 4294967295u}, false});
    cases.push_back({"no peaks", peaks::Signature{{}, 40}, false});
    for (const Case &c : cases) {
        const table::Reference r = table::lay_out(c.sig);
        EXPECT_EQ(r.words != 0, c.bitsets) << c.name << ": the layout this case is meant to reach";
        EXPECT_EQ(engine::reference_keys(r), keys_of(c.sig)) << c.name;
    }
}

// ---- merging windows into segments ----

struct W {
    std::uint64_t start;
    bool identified;
    std::size_t ref;
    std::int64_t anchor;
};
struct S {
    bool known;
    std::size_t ref;
    std::uint64_t start, end;
    std::size_t windows;
    bool operator==(const S &) const = default;
};
std::ostream &operator<<(std::ostream &o, const S &s) {
    return o << (s.known ? "ref " + std::to_string(s.ref) : std::string("unknown")) << " [" << s.start << ", " << s.end << ") "
             << s.windows << " windows";
}

TEST(Timeline, WindowsMergeIntoSegments) {
    // Windows of 100 frames every 50; references 0 and 1 are 1,000 frames long, 2 is 120.
    struct Case {
        const char *name;
        std::vector<W> windows;
        std::uint64_t frames;
        std::vector<S> expect;
    };
    const std::vector<Case> cases = {
        {"one reference throughout, positions within a frame",
         {{0, true, 0, 0}, {50, true, 0, 1}, {100, true, 0, 0}, {150, true, 0, -1}},
         250, {{true, 0, 0, 250, 4}}},
        {"a reference that starts inside its first window",
         {{0, false, 0, 0}, {50, true, 0, 70}, {100, true, 0, 70}},
         200, {{false, 0, 0, 70, 0}, {true, 0, 70, 200, 2}}},
        {"a short reference ends where it ends, then unknown",
         {{0, true, 2, 0}, {50, true, 2, 0}, {100, false, 0, 0}, {150, false, 0, 0}},
         250, {{true, 2, 0, 120, 2}, {false, 0, 120, 250, 0}}},
        {"a jump in position (a repeat) starts a new segment",
         {{0, true, 0, 0}, {50, true, 0, 0}, {100, true, 0, 100}, {150, true, 0, 100}},
         250, {{true, 0, 0, 150, 2}, {true, 0, 150, 250, 2}}},
        {"another reference takes over",
         {{0, true, 0, -500}, {50, true, 0, -500}, {100, true, 1, 120}, {150, true, 1, 120}},
         250, {{true, 0, 0, 150, 2}, {true, 1, 150, 250, 2}}},
        {"a window that fails ends the segment; a gap below the minimum is not reported",
         {{0, true, 0, 0}, {50, true, 0, 0}, {100, false, 0, 0}, {150, true, 0, 0}},
         250, {{true, 0, 0, 150, 2}, {true, 0, 150, 250, 1}}},
        {"nothing known", {{0, false, 0, 0}, {50, false, 0, 0}}, 150, {{false, 0, 0, 150, 0}}},
        {"an empty stream", {}, 0, {}},
    };
    for (const Case &c : cases) {
        engine::Segments t;
        t.min_gap = 20;
        const std::vector<std::uint32_t> ref_frames = {1000, 1000, 120};
        for (const W &w : c.windows) {
            engine::WindowVerdict v;
            v.start = w.start, v.frames = std::min<std::uint64_t>(100, c.frames - w.start), v.identified = w.identified;
            v.ref = static_cast<std::uint32_t>(w.ref), v.anchor = w.anchor, v.confidence = 10;
            v.heard_from = v.start, v.heard_to = v.start + v.frames;
            engine::add_window(t, ref_frames, v);
        }
        engine::end_segments(t, c.frames);
        std::vector<S> got;
        for (const engine::Segment &s : t.out) got.push_back({s.known, s.ref, s.start, s.end, s.windows});
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

}  // namespace
