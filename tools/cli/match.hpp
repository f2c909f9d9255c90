// The JSON of one ranked match list, shared by `match --json` and the server's identify answer
// so that both give the same numbers for the same audio.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streams.hpp"

namespace cli {

// frames, peaks, verdict, confidence, match_seconds, and matches: one entry per name, the k-th
// name being that of r.records[k] (the list is cut to names.size()).
nlohmann::ordered_json ranking_json(const Identified &r, const std::vector<std::string> &names, double seconds);

// The same for a query matched at several speeds, with the tolerance, the number of speeds tried,
// the threshold they raise, the best record's speed, and per match its speed and the stretched
// query's frames and peaks.
nlohmann::ordered_json speed_ranking_json(const Identified &r, double tolerance, const std::vector<std::string> &names,
                                          double seconds);

}  // namespace cli
