// match: which references each query holds, with the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct MatchOptions {
    std::vector<std::string> refs, catalogues, queries;
    std::uint64_t top = 5, jobs = 0;  // jobs 0: one per core
    double speed_tolerance = 0;  // percent; 0 matches the query as given only
    bool exhaustive = false;  // vote every reference, not only the candidate index's
    bool search = false;      // use the candidate index however few the queries (kSearchQueries)
    bool json = false;
};
int cmd_match(const MatchOptions &o);

}  // namespace cli
