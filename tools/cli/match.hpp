// The JSON of one ranked match list, shared by `match --json` and the server's identify answer
// so that both give the same numbers for the same audio.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streams.hpp"

namespace cli {

// frames, peaks, verdict, confidence, match_seconds, and matches: one entry per name, the k-th
// name being that of r.matches[k] (the list is cut to names.size()).
nlohmann::ordered_json ranking_json(const MatchResult &r, const std::vector<std::string> &names, double seconds);

}  // namespace cli
