// Every JSON answer the tool prints and the server sends, in one place, so that the same audio
// gives the same numbers through every interface.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streams.hpp"
#include "timeline.hpp"

namespace cli {

// One ranked match list (`match --json`, the server's identify answer): frames, peaks, verdict,
// confidence, match_seconds, and matches: one entry per name, the k-th name being that of
// r.records[k] (the list is cut to names.size()).
nlohmann::ordered_json ranking_json(const Identified &r, const std::vector<std::string> &names, double seconds);

// The same for a query matched at several speeds, with the tolerance, the number of speeds tried,
// the threshold they raise, the best record's speed, and per match its speed and the stretched
// query's frames and peaks.
nlohmann::ordered_json speed_ranking_json(const Identified &r, double tolerance, const std::vector<std::string> &names,
                                          double seconds);

// One segment as `monitor --json` prints it and the server answers it: seconds of the input;
// a reference's segment also says where in the reference it starts, and how sure the best of its
// windows was; an unknown stretch has a null reference.
nlohmann::ordered_json segment_json(const Segment &s, const std::string &name);

// The closing summary of a run, as `monitor --json` prints it and the server answers it.
nlohmann::ordered_json summary_json(const TimelineRun &run, std::size_t references, double seconds);

}  // namespace cli
