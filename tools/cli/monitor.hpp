// monitor: from when to when each catalogue recording plays in a long input or a live stream.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "streams.hpp"
#include "timeline.hpp"

namespace cli {

struct MonitorOptions {
    std::string catalogue, input;  // input "-": standard input
    double window = 10, hop = 5;   // seconds
    double min_gap = 5;            // shortest unknown stretch reported, in seconds
    std::uint64_t raw_channels = 0;  // 0: the input is an audio file or a WAV stream
    bool json = false;
};

int cmd_monitor(const MonitorOptions &o);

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

// One segment as `monitor --json` prints it and the server answers it: seconds of the input;
// a reference's segment also says where in the reference it starts, and how sure the best of its
// windows was; an unknown stretch has a null reference.
inline nlohmann::ordered_json segment_json(const Segment &s, const std::string &name) {
    nlohmann::ordered_json j = {{"start", frame_seconds(s.start)}, {"end", frame_seconds(s.end)}};
    if (!s.known) return j["reference"] = nullptr, j;
    j["reference"] = name;
    j["from"] = segment_position(s);
    j["confidence"] = s.confidence;
    j["windows"] = s.windows;
    return j;
}

// The closing summary of a run, as `monitor --json` prints it and the server answers it.
inline nlohmann::ordered_json summary_json(const TimelineRun &run, std::size_t references, double seconds) {
    return {{"segments", run.segments},
            {"identified_seconds", frame_seconds(run.known_frames)},
            {"unknown_seconds", frame_seconds(run.unknown_frames)},
            {"input_seconds", frame_seconds(run.frames)},
            {"windows", run.windows},
            {"references", references},
            {"seconds", seconds},
            {"match_seconds", run.match_seconds}};
}

}  // namespace cli
