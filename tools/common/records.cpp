// Every JSON answer of the tool and the server (records.hpp).
#include "records.hpp"

namespace cli {

using Json = nlohmann::ordered_json;

namespace {
// A missing value becomes JSON null, so the key is still written and readers always find it.
Json optional_json(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }
// The local score of the best-ranked record; null both when nothing was ranked and when that
// record has no local score.
Json first_local(const Identified &r) { return r.records.empty() ? Json(nullptr) : optional_json(local_score(r.records[0])); }
}  // namespace

// The same fields as ranking_json, in the same order, plus the speed search: the best record's
// speed (null without records), the tolerance given, the speeds tried and the library's
// nolk_audio_local_at for that count.
Json speed_ranking_json(const Identified &r, double tolerance, const std::vector<std::string> &names, double seconds) {
    // ordered_json keeps keys in the order written here, so the printed JSON has this field order.
    Json j = {{"frames", r.frames},
              {"peaks", r.peaks},
              {"verdict", r.identified ? "identified" : "no match"},
              {"confidence", r.confidence},
              {"local_score", first_local(r)},
              {"speed", r.records.empty() ? Json(nullptr) : Json(r.records[0].speed)},
              {"speed_tolerance", tolerance},
              {"speeds_tried", r.tries},
              {"identified_at", r.identified_at},
              {"local_at", nolk_audio_local_at(r.tries)},
              {"match_seconds", seconds},
              {"matches", Json::array()}};
    // names[k] names records[k]; the loop stops at the shorter list, so a record without a name is
    // left out of "matches". Rank counts from 1.
    for (std::size_t k = 0; k < names.size() && k < r.records.size(); ++k) {
        const IdentifyRecord &s = r.records[k];
        j["matches"].push_back({{"rank", k + 1},
                                {"reference", names[k]},
                                {"offset_frames", s.offset},
                                {"offset_seconds", s.offset * kSecondsPerFrame},
                                {"votes", s.votes},
                                {"total_votes", s.total_votes},
                                {"confidence", s.confidence},
                                {"runner_up", s.runner_up},
                                {"local_score", optional_json(local_score(s))},
                                {"accepted", s.accepted != 0},
                                {"speed", s.speed},
                                {"frames", s.frames},
                                {"peaks", s.peaks}});
    }
    return j;
}

// Unlike speed_ranking_json, neither the top level nor any match carries speed, frames or peaks
// fields.
Json ranking_json(const Identified &r, const std::vector<std::string> &names, double seconds) {
    Json j = {{"frames", r.frames},
              {"peaks", r.peaks},
              {"verdict", r.identified ? "identified" : "no match"},
              {"confidence", r.confidence},
              {"local_score", first_local(r)},
              {"match_seconds", seconds},
              {"matches", Json::array()}};
    for (std::size_t k = 0; k < names.size() && k < r.records.size(); ++k) {
        const IdentifyRecord &m = r.records[k];
        j["matches"].push_back({{"rank", k + 1},
                                {"reference", names[k]},
                                {"offset_frames", m.offset},
                                {"offset_seconds", m.offset * kSecondsPerFrame},
                                {"votes", m.votes},
                                {"total_votes", m.total_votes},
                                {"confidence", m.confidence},
                                {"runner_up", m.runner_up},
                                {"local_score", optional_json(local_score(m))},
                                {"accepted", m.accepted != 0}});
    }
    return j;
}


// One segment as `monitor --json` prints it and the server answers it: seconds of the input;
// a reference's segment also says where in the reference it starts, and how sure the best of its
// windows was; an unknown stretch has a null reference.
Json segment_json(const Segment &s, const std::string &name) {
    Json j = {{"start", frame_seconds(s.start)}, {"end", frame_seconds(s.end)}};
    // The comma expression sets the null reference and then returns. An unknown stretch gets no
    // from, confidence or windows keys.
    if (!s.known) return j["reference"] = nullptr, j;
    j["reference"] = name;
    j["from"] = segment_position(s);
    j["confidence"] = s.confidence;
    j["windows"] = s.windows;
    return j;
}

// The closing summary of a run, as `monitor --json` prints it and the server answers it.
Json summary_json(const TimelineRun &run, std::size_t references, double seconds) {
    // Frame counts are reported as seconds through frame_seconds. `seconds` comes from the caller
    // and is separate from the run's own match_seconds.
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
